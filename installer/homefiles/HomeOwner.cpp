/*
 * Works out from the ownership of the directory HOME names whom a privileged run acts as, then
 * gives up root's rights. findHomeOwner comes first, as root where it can, and fills a HomeOwner;
 * actAsHomeOwner reads it to become that user, to drop capabilities alone, or to change nothing.
 * Both ways of dropping rights end in checkRightsGone, so they report success only after the
 * resulting ids and capabilities were looked at.
 */
#include "installer/homefiles/HomeOwner.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Home.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace homefiles {

namespace {

// The group Debian gives to what belongs to no group, and its usual id.
const char noGroupName[] = "nogroup";
const gid_t noGroupId = 65534;

// The saved id counts too, since a process can make it its effective id again. A failed query
// counts as root.
bool anyRootUserId() {
    uid_t real, effective, saved;
    if (getresuid(&real, &effective, &saved) != 0)
        return true;
    return real == 0 || effective == 0 || saved == 0;
}

bool anyAmbientCapability() {
    for (unsigned long cap = 0; cap <= 63; ++cap) {
        int set = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (set < 0)
            break;  // beyond the kernel's last capability
        if (set == 1)
            return true;
    }
    return false;
}

bool anyCapability() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    // Version 3 splits each set into two 32-bit words: capability 33 is bit 1 of the second.
    for (const auto &word : data)
        if (word.effective != 0 || word.permitted != 0)
            return true;
    return anyAmbientCapability();
}

// Keeps root's group from being handed to the user: 0 becomes the id found under noGroupName, or
// noGroupId without such an entry, while 1000 stays 1000.
gid_t notRootsGroup(gid_t group) {
    if (group != 0)
        return group;
    const struct group *entry = getgrnam(noGroupName);
    return entry != nullptr ? entry->gr_gid : noGroupId;
}

// Opens into `dir` the deepest directory on the way to `home`, `home`
// included, that the process can open.
void openDeepestDirectory(std::string home, Descriptor &dir) {
    // For a home /home/u/new that does not exist yet, this tries /home/u next. It ends only on
    // success or at "/", so the caller lets only absolute paths through.
    while (openDirectory(home, dir) != 0 && home != "/")
        home = parentOf(home);
}

// Sets the supplementary groups: the user's, without root's group, or
// the group alone for a user the password database does not know.
int takeGroups(const HomeOwner &owner, Failure &failure) {
    std::vector<gid_t> groups{owner.group};
    errno = 0;
    const struct passwd *entry = getpwuid(owner.user);
    if (entry != nullptr) {
        int count = 64;
        std::vector<gid_t> found(count);
        // With too small an array, getgrouplist returns -1 and leaves the number needed in count:
        // 70 groups fail with room for 64, and the second call has room for 70. A failure that
        // asks for no more room would repeat forever, so it is an error.
        while (getgrouplist(entry->pw_name, owner.group, found.data(), &count) < 0) {
            if (count <= static_cast<int>(found.size()))
                return fail(failure, EINVAL, Failure::changingIdentity, owner.home,
                            "getgrouplist");
            found.resize(count);
        }
        groups.clear();
        for (int i = 0; i < count; ++i)
            if (found[i] != 0)
                groups.push_back(found[i]);
    }
    if (setgroups(groups.size(), groups.data()) != 0)
        return fail(failure, errno, Failure::changingIdentity, owner.home, "setgroups");
    return 0;
}

int clearAmbientCapabilities(const HomeOwner &owner, Failure &failure) {
    // EINVAL is the answer of a kernel without ambient capabilities, where there is nothing to
    // clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return fail(failure, errno, Failure::changingIdentity, owner.home, "prctl");
    return 0;
}

int dropCapabilities(const HomeOwner &owner, Failure &failure) {
    if (int error = clearAmbientCapabilities(owner, failure))
        return error;
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    // The zeroed data empties the effective, permitted and inheritable sets; giving them up needs
    // no privilege.
    if (syscall(SYS_capset, &header, data) != 0)
        return fail(failure, errno, Failure::changingIdentity, owner.home, "capset");
    return 0;
}

bool onlyIds(uid_t user, gid_t group) {
    uid_t real, effective, saved;
    gid_t realGroup, effectiveGroup, savedGroup;
    if (getresuid(&real, &effective, &saved) != 0 ||
        getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0)
        return false;
    return real == user && effective == user && saved == user && realGroup == group &&
           effectiveGroup == group && savedGroup == group;
}

// Checks that nothing of root's rights is left.
int checkRightsGone(const HomeOwner &owner, uid_t user, gid_t group, Failure &failure) {
    if (!onlyIds(user, group))
        return refuse(failure, Failure::identityKept, Failure::changingIdentity, owner.home,
                      "ids");
    if (anyCapability())
        return refuse(failure, Failure::identityKept, Failure::changingIdentity, owner.home,
                      "capabilities");
    // The attempt is itself the test: both callers pass a user other than root, so success would
    // mean that a way back to root was left.
    if (setuid(0) == 0)
        return refuse(failure, Failure::identityKept, Failure::changingIdentity, owner.home,
                      "setuid(0)");
    return 0;
}

int becomeOwner(const HomeOwner &owner, Failure &failure) {
    // The groups first: changing them needs root's rights, which setresuid
    // gives up.
    if (int error = takeGroups(owner, failure))
        return error;
    if (setresgid(owner.group, owner.group, owner.group) != 0)
        return fail(failure, errno, Failure::changingIdentity, owner.home, "setresgid");
    if (setresuid(owner.user, owner.user, owner.user) != 0)
        return fail(failure, errno, Failure::changingIdentity, owner.home, "setresuid");
    if (int error = clearAmbientCapabilities(owner, failure))
        return error;
    return checkRightsGone(owner, owner.user, owner.group, failure);
}

int keepUserWithoutCapabilities(const HomeOwner &owner, Failure &failure) {
    if (int error = dropCapabilities(owner, failure))
        return error;
    // The real ids are the measure: a process whose effective or saved ids differ from them is
    // refused, not adjusted.
    uid_t user = getuid();
    gid_t group = getgid();
    return checkRightsGone(owner, user, group, failure);
}

} // namespace

int findHomeOwner(HomeOwner &owner, Failure &failure) {
    owner = HomeOwner();
    const char *variable = std::getenv("HOME");
    owner.home = variable != nullptr ? variable : "";
    bool rootUserId = anyRootUserId();
    owner.privileged = rootUserId || anyCapability();
    if (!rootUserId || owner.home.empty() || owner.home[0] != '/')
        return 0;
    // A partial identity looks, and opens the display, as root does.
    if (geteuid() != 0 && setresuid(-1, 0, -1) != 0)
        return fail(failure, errno, Failure::changingIdentity, owner.home, "setresuid");
    Descriptor dir;
    openDeepestDirectory(owner.home, dir);
    if (!dir.valid())
        return fail(failure, errno, Failure::changingIdentity, owner.home, "open /");
    gid_t group = 0;
    bool found = false;
    if (int error = findOwner(dir.get(), owner.user, group, found))
        return fail(failure, error, Failure::changingIdentity, owner.home, "finding the owner");
    // Root owns the whole way, so change stays false and the ids are kept.
    if (!found)
        return 0;
    owner.change = true;
    errno = 0;
    const struct passwd *entry = getpwuid(owner.user);
    // The user's primary group goes before the group of the directory found, which serves only
    // when getpwuid gives no entry.
    owner.group = notRootsGroup(entry != nullptr ? entry->pw_gid : group);
    return 0;
}

int actAsHomeOwner(const HomeOwner &owner, Failure &failure) {
    if (!owner.privileged)
        return 0;
    if (owner.change)
        return becomeOwner(owner, failure);
    // Without a change of user, a process holding a root id stays as it is, while another user's
    // process loses its capabilities.
    if (!anyRootUserId())
        return keepUserWithoutCapabilities(owner, failure);
    return 0;
}

} // namespace homefiles
