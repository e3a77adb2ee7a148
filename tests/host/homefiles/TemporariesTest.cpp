// What the replacing commands make beside their targets (Temporaries.h):
// the removal of the temporaries that killed runs left, the names that
// only look like them, the installation lock that removal needs, and the
// random bytes a new name needs.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {

// ---------------------------------------------------------------------------
// Leftovers of killed runs

TEST_F(HomeFiles, StageDirectoryRemovesStaleTemporariesOfItsTarget) {
    makeOutside();
    makeTree(path("tree"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    plantStaleTemporaries("help");
    plantLookAlikes("help");
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    std::string staged = result_;
    EXPECT_EQ(outside, describe(path("outside"), false));
    std::vector<std::string> expected = lookAlikes("help");
    expected.push_back("outside");
    expected.push_back("tree");
    expected.push_back(staged.substr(dir_.size() + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
}

// A name of the temporaries' form that another user made is not one of
// this program's: it stays.
TEST_F(HomeFiles, StaleTemporariesOfAnotherUserStay) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    makeTree(path("tree"));
    const std::string foreign = "help" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12";
    makeDirectory(path(foreign));
    writeFile(path(foreign + "/notes"), "another user's notes\n");
    ASSERT_EQ(0, lchown(path(foreign).c_str(), 65534, 65534));
    ASSERT_EQ(0, lchown(path(foreign + "/notes").c_str(), 65534, 65534));
    std::map<std::string, std::string> before = describe(path(foreign), false);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", result_})) << result_;
    EXPECT_EQ(before, describe(path(foreign), false));
}

// A copy killed half way (here by SIGXFSZ at a file size limit) leaves the
// target as it was and its temporary beside it; the next run of the same
// command removes that temporary and completes.
TEST_F(HomeFiles, AKilledRunLeavesTheTargetAndTheNextRunClearsUp) {
    const std::string big = pattern(1024 * 1024);
    writeFile(path("big"), big, 0644);
    makeDirectory(path("tree"));
    writeFile(path("tree/small"), "small\n");
    writeFile(path("tree/big"), big);
    writeFile(path("file"), "old file\n", 0644);
    writeFile(path("written"), "old written\n", 0644);
    struct Case {
        const char *target;
        std::vector<std::string> command;
        const char *before;  // the target's content, or null for none
    } cases[] = {
        {"file", {"setup copyfile", path("big"), path("file")}, "old file\n"},
        {"copy", {"setup stagedirectory", path("tree"), path("copy")}, nullptr},
        {"written", {"setup writefile", path("written")}, "old written\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        auto runCommand = [&]() {
            std::vector<Tcl_Obj *> words = objectsOf(c.command);
            if (c.command[0] == "setup writefile")
                words.push_back(Tcl_NewByteArrayObj(
                    reinterpret_cast<const unsigned char *>(big.data()),
                    static_cast<int>(big.size())));
            return runObjects(words);
        };
        int status = inChild([&]() {
            struct rlimit limit = {64 * 1024, 64 * 1024};
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            setrlimit(RLIMIT_FSIZE, &limit);
            runCommand();
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        ASSERT_EQ(SIGXFSZ, WTERMSIG(status));
        if (c.before)
            EXPECT_EQ(c.before, readFile(path(c.target)));
        else
            EXPECT_FALSE(exists(path(c.target)));
        ASSERT_EQ(1u, temporaries(dir_).size());
        EXPECT_TRUE(isTemporaryName(temporaries(dir_)[0], c.target)) << temporaries(dir_)[0];

        ASSERT_EQ(TCL_OK, runCommand()) << result_;
        // A staged tree is a temporary until it is put in place.
        if (c.command[0] == "setup stagedirectory") {
            ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", result_, path(c.target)}))
                << result_;
        }
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
        EXPECT_EQ(big, readFile(c.before ? path(c.target) : path("copy/big")));
    }
}

// ---------------------------------------------------------------------------
// The sweep without the installation lock

// Without the lock, another installer's temporary in the making could be
// swept: a command that sweeps without it is the program's own fault, and
// stops the program before the sweep removes anything.  The death tests
// run in the "fast" style: the child is forked at the command, so that it
// works on this test's files, which the test looks at afterwards.
using HomeFilesDeathTest = HomeFiles;

TEST_F(HomeFilesDeathTest, SweepingWithoutTheLockStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "fast");
    withoutTheLock();
    makeOutside();
    writeFile(path("source"), "source\n");
    writeFile(path("file"), "the user's\n");
    makeDirectory(path("tree"));
    makeDirectory(path("help"));
    const std::string staged = path("help" + temporaryMark + "Staged0Staged0Staged0Sta");
    makeDirectory(staged);
    plantStaleTemporaries("file");
    plantStaleTemporaries("help");
    makeDirectory(path("help" + setAsideMark + "Ab12Cd34Ef56Gh78Ij90Kl12"));
    const std::vector<std::vector<std::string>> commands = {
        {"setup copyfile", path("source"), path("file")},
        {"setup writefile", path("file"), "data\n"},
        {"setup savecopy", path("file")},
        {"setup stagedirectory", path("tree"), path("help")},
        // Sweeps the directories set aside once the staged one is in place.
        {"setup replacedirectory", staged, path("help")},
    };
    const std::vector<std::string> before = names(dir_);
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        EXPECT_DEATH(runObjects(objectsOf(command)),
                     "^setup: BUG: Temporaries\\.cpp:[0-9]+: "
                     "temporaries swept without the installation lock\n$");
        EXPECT_EQ(before, names(dir_));
    }
}

// ---------------------------------------------------------------------------
// A kernel without random bytes to give

namespace {

#if defined(__x86_64__)
const unsigned auditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned auditArch = AUDIT_ARCH_AARCH64;
#else
const unsigned auditArch = 0;
#endif

// From here on, getrandom fails in this process with EAGAIN, as it does
// before the kernel has gathered its entropy; every other call is let
// through.  Returns false when the filter could not be installed.
bool refuseRandomBytes() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                                 filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

} // namespace

// Every command that needs a new name beside its target fails with
// getrandom's errno value, told as the system's failures are, and leaves
// the target as it was and no temporary behind.  The commands run in a
// child, which alone cannot draw random bytes, and write what they
// returned to a pipe.
TEST_F(HomeFiles, WithoutRandomBytesNoNameIsMadeAndTheCommandFails) {
    if (auditArch == 0)
        GTEST_SKIP() << "no system call filter written for this architecture";
    writeFile(path("source"), "new\n");
    writeFile(path("file"), "installed\n", 0644);
    makeTree(path("tree"));
    makeDirectory(path("help"));
    writeFile(path("help/index.html"), "installed help\n");
    const std::map<std::string, std::string> before = describe(dir_, false);
    // Each command, and what its message says before the system's text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"setup copyfile", path("source"), path("file")},
         "error copying \"" + path("source") + "\" to \"" + path("file") + "\""},
        {{"setup writefile", path("file"), "new\n"}, "error writing \"" + path("file") + "\""},
        {{"setup savecopy", path("file")}, "error saving \"" + path("file") + "\""},
        {{"setup stagedirectory", path("tree"), path("help")},
         "can't create directory \"" + path("help") + "\""},
        {{"setup removetree", path("help")}, "error deleting \"" + path("help") + "\""},
    };
    int report[2];
    ASSERT_EQ(0, pipe(report));
    int status = inChild([&]() {
        close(report[0]);
        if (!refuseRandomBytes())
            return 2;
        FILE *out = fdopen(report[1], "w");
        for (const auto &c : cases) {
            int code = runObjects(objectsOf(c.first));
            std::fprintf(out, "%d\t%s\t%s\n", code, result_.c_str(), errorCode().c_str());
        }
        std::fclose(out);
        return 0;
    });
    close(report[1]);
    std::string reported;
    char buffer[4096];
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, static_cast<std::size_t>(got));
    close(report[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the filter could not be installed";

    std::string expected;
    for (const auto &c : cases)
        expected += "1\t" + c.second +
                    ": resource temporarily unavailable\tPOSIX EAGAIN "
                    "{resource temporarily unavailable}\n";
    EXPECT_EQ(expected, reported);
    EXPECT_EQ(before, describe(dir_, false));
}

} // namespace homefilesTest
