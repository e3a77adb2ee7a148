// Root installing for a user acts as that user: actAsHomeOwner.  Each case
// runs in a child process, since a change of identity cannot be undone, and
// the child reports what it became.  Changing identity needs root; as
// another user the cases are skipped.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "installer/homefiles/HomeOwner.h"

namespace homefilesTest {
namespace {

using homefiles::Failure;

// The user of unprivileged processes, in the password database with its
// own group; and a user and group that are in neither database.
const uid_t nobody = 65534;
const gid_t nogroup = 65534;
const uid_t unknownUser = 4000123;
const gid_t unknownGroup = 4000456;

bool anyCapabilityLeft() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    for (const auto &word : data)
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0)
            return true;
    for (int cap = 0; cap <= CAP_LAST_CAP; ++cap)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
            return true;
    return false;
}

// What the child became: findHomeOwner's or actAsHomeOwner's result and
// Failure, then its real, effective and saved user ids, the same of its
// group, its supplementary groups, and " capabilities" when it holds any.
std::string identityAfter(int result, const Failure &failure) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    gid_t groups[64];
    int count = getgroups(64, groups);
    char text[256];
    std::snprintf(text, sizeof text, "%d %s users %u %u %u groups %u %u %u supplementary",
                  result, result ? failure.other.c_str() : "-", ruid, euid, suid, rgid, egid,
                  sgid);
    std::string identity = text;
    for (int i = 0; i < count; ++i)
        identity += " " + std::to_string(groups[i]);
    if (anyCapabilityLeft())
        identity += " capabilities";
    return identity;
}

// Runs `prepare` and actAsHomeOwner in a child with HOME set to `home`
// (unset when null) and returns what the child became, or a text in angle
// brackets when it could not tell.  A Failure must name HOME; the child
// says otherwise.
std::string runAsHomeOwner(const char *home, std::function<void()> prepare = [] {}) {
    int report[2];
    if (pipe(report) != 0)
        return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        if (home)
            setenv("HOME", home, 1);
        else
            unsetenv("HOME");
        prepare();
        Failure failure;
        homefiles::HomeOwner owner;
        int result = homefiles::findHomeOwner(owner, failure);
        if (result == 0)
            result = homefiles::actAsHomeOwner(owner, failure);
        std::string identity = identityAfter(result, failure);
        if (result != 0 && (failure.path != (home ? home : "") ||
                            failure.step != Failure::changingIdentity))
            identity = "<failure names " + failure.path + ">";
        if (write(report[1], identity.data(), identity.size()) < 0)
            _exit(2);
        _exit(0);
    }
    close(report[1]);
    std::string identity;
    char buffer[256];
    ssize_t length;
    while ((length = read(report[0], buffer, sizeof buffer)) > 0)
        identity.append(buffer, length);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return identity.empty() ? "<the child reported nothing>" : identity;
}

// A directory of the user and group given, in a throwaway directory that
// every user may pass.
class Homes : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "changing identity needs root";
        char pattern[] = "/tmp/homeowner-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base_ = pattern;
        ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    }
    void TearDown() override {
        if (!base_.empty())
            nftw(base_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    static int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
        remove(path);
        return 0;
    }
    std::string directory(const std::string &name, uid_t user, gid_t group) {
        std::string path = base_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        EXPECT_EQ(chown(path.c_str(), user, group), 0) << path;
        return path;
    }
    std::string base_;
};

// Root's own identity, as the test runs with it.
std::string rootNow() {
    return runAsHomeOwner("/");
}

TEST_F(Homes, RootsOwnHomeChangesNothing) {
    std::string before = rootNow();
    EXPECT_EQ(runAsHomeOwner(directory("root", 0, 0).c_str()), before);
}

TEST_F(Homes, NoUsableHomeChangesNothing) {
    std::string before = rootNow();
    directory("user", nobody, nogroup);
    EXPECT_EQ(runAsHomeOwner(nullptr), before);
    EXPECT_EQ(runAsHomeOwner(""), before);
    // Relative, even where it names the user's directory.
    std::string base = base_;
    EXPECT_EQ(runAsHomeOwner("user", [base] {
                  if (chdir(base.c_str()) != 0)
                      _exit(3);
              }),
              before);
    EXPECT_EQ(runAsHomeOwner((base_ + "/missing/home").c_str()), before);
}

TEST_F(Homes, AUsersHomeGivesTheUsersIdentityForGood) {
    std::string home = directory("user", nobody, nogroup);
    EXPECT_EQ(runAsHomeOwner(home.c_str()),
              "0 - users 65534 65534 65534 groups 65534 65534 65534 supplementary 65534");
}

TEST_F(Homes, AnOwnerWithoutPasswordEntryGetsTheHomesGroupAlone) {
    std::string home = directory("unknown", unknownUser, unknownGroup);
    EXPECT_EQ(runAsHomeOwner(home.c_str()),
              "0 - users 4000123 4000123 4000123 groups 4000456 4000456 4000456 "
              "supplementary 4000456");
}

// Whoever owns a directory on the way may put anything below it.
TEST_F(Homes, TheDeepestOwnerOtherThanRootOnTheWayIsTheOwner) {
    std::string user = directory("user", nobody, nogroup);
    std::string expected =
        "0 - users 65534 65534 65534 groups 65534 65534 65534 supplementary 65534";
    EXPECT_EQ(runAsHomeOwner((user + "/not/yet").c_str()), expected);
    ASSERT_EQ(mkdir((user + "/roots").c_str(), 0755), 0);
    EXPECT_EQ(runAsHomeOwner((user + "/roots").c_str()), expected);
    ASSERT_EQ(symlink(user.c_str(), (base_ + "/link").c_str()), 0);
    EXPECT_EQ(runAsHomeOwner((base_ + "/link").c_str()), expected);
    std::string unknown = user + "/unknown";
    ASSERT_EQ(mkdir(unknown.c_str(), 0755), 0);
    ASSERT_EQ(chown(unknown.c_str(), unknownUser, unknownGroup), 0);
    EXPECT_EQ(runAsHomeOwner((unknown + "/home").c_str()),
              "0 - users 4000123 4000123 4000123 groups 4000456 4000456 4000456 "
              "supplementary 4000456");
}

// A group of root's for an owner is never kept: an owner the password
// database does not know, whose home has group 0, runs with "nogroup".
TEST_F(Homes, AnOwnersGroupIsNeverRoots) {
    std::string home = directory("unknown-root-group", unknownUser, 0);
    EXPECT_EQ(runAsHomeOwner(home.c_str()),
              "0 - users 4000123 4000123 4000123 groups 65534 65534 65534 "
              "supplementary 65534");
}

// Root as the real and saved user only, the effective one the user's
// ("setpriv --euid"), with every capability still permitted: all of it is
// given up.
TEST_F(Homes, APartialIdentityIsGivenUpWhole) {
    std::string home = directory("user", nobody, nogroup);
    EXPECT_EQ(runAsHomeOwner(home.c_str(),
                             [] {
                                 if (setresuid(-1, nobody, -1) != 0)
                                     _exit(3);
                             }),
              "0 - users 65534 65534 65534 groups 65534 65534 65534 supplementary 65534");
}

// Another user holding capabilities, ambient ones too (CAP_DAC_OVERRIDE
// would let it write into any home): it stays itself, without them.
TEST_F(Homes, AnotherUsersCapabilitiesAreGivenUp) {
    std::string home = directory("unknown", unknownUser, unknownGroup);
    std::string identity = runAsHomeOwner(home.c_str(), [] {
        gid_t group = nogroup;
        if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setgroups(1, &group) != 0 ||
            setresgid(nogroup, nogroup, nogroup) != 0 ||
            setresuid(nobody, nobody, nobody) != 0)
            _exit(3);
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        data[0].effective = data[0].permitted = data[0].inheritable =
            1u << CAP_DAC_OVERRIDE;
        if (syscall(SYS_capset, &header, data) != 0 ||
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_DAC_OVERRIDE, 0, 0) != 0 ||
            !anyCapabilityLeft())
            _exit(3);
    });
    EXPECT_EQ(identity,
              "0 - users 65534 65534 65534 groups 65534 65534 65534 supplementary 65534");
}

TEST_F(Homes, AProcessOtherThanRootChangesNothing) {
    std::string home = directory("unknown", unknownUser, unknownGroup);
    EXPECT_EQ(runAsHomeOwner(home.c_str(),
                             [] {
                                 gid_t group = nogroup;
                                 if (setgroups(1, &group) != 0 ||
                                     setresgid(nogroup, nogroup, nogroup) != 0 ||
                                     setresuid(nobody, nobody, nobody) != 0)
                                     _exit(3);
                             }),
              "0 - users 65534 65534 65534 groups 65534 65534 65534 supplementary 65534");
}

// Takes a capability out of the process's effective set.
void dropEffective(int capability) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        _exit(3);
    data[capability / 32].effective &= ~(1u << (capability % 32));
    if (syscall(SYS_capset, &header, data) != 0)
        _exit(3);
}

TEST_F(Homes, RootWithoutTheRightToChangeGroupsFailsBeforeChangingUsers) {
    std::string home = directory("user", nobody, nogroup);
    std::string identity = runAsHomeOwner(home.c_str(), [] { dropEffective(CAP_SETGID); });
    EXPECT_EQ(identity.substr(0, identity.find(" groups")),
              std::to_string(EPERM) + " setgroups users 0 0 0");
}

TEST_F(Homes, CapabilitiesKeptAcrossTheChangeAreRootsRightsLeft) {
    std::string home = directory("user", nobody, nogroup);
    std::string identity = runAsHomeOwner(home.c_str(), [] {
        if (prctl(PR_SET_SECUREBITS, 1 << 2 /* SECBIT_NO_SETUID_FIXUP */) != 0)
            _exit(3);
    });
    EXPECT_EQ(identity.substr(0, identity.find(" users")),
              std::to_string(EPERM) + " capabilities");
}

} // namespace
} // namespace homefilesTest
