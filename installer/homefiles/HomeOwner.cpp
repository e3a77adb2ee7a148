#include "installer/homefiles/HomeOwner.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace homefiles {

namespace {

// Who the process is to become: a user and the group it runs with.
struct Owner {
    uid_t user = 0;
    gid_t group = 0;
};

// The deepest of the paths leading to home and home itself that a user
// other than root owns, looked up as far as they exist (see HomeOwner.h).
// False when root owns them all.
bool findOwner(const std::string &home, Owner &owner) {
    bool found = false;
    std::string::size_type end = 0;
    do {
        end = home.find('/', end + 1);
        std::string path = home.substr(0, end);
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
            break;
        if (info.st_uid != 0) {
            owner.user = info.st_uid;
            owner.group = info.st_gid;
            found = true;
        }
    } while (end != std::string::npos);
    return found;
}

// Gives the process the owner's supplementary groups and sets `group` to
// the group it is to run with.
int takeGroups(Owner &owner, const std::string &home, Failure &failure) {
    errno = 0;
    const struct passwd *entry = getpwuid(owner.user);
    if (entry != nullptr) {
        owner.group = entry->pw_gid;
        if (initgroups(entry->pw_name, entry->pw_gid) != 0)
            return fail(failure, errno, Failure::changingIdentity, home, "initgroups");
        return 0;
    }
    if (setgroups(1, &owner.group) != 0)
        return fail(failure, errno, Failure::changingIdentity, home, "setgroups");
    return 0;
}

bool capabilitiesLeft() {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    for (const auto &word : data)
        if (word.effective != 0 || word.permitted != 0)
            return true;
    return false;
}

bool onlyOwnersIds(const Owner &owner) {
    uid_t real, effective, saved;
    gid_t realGroup, effectiveGroup, savedGroup;
    if (getresuid(&real, &effective, &saved) != 0 ||
        getresgid(&realGroup, &effectiveGroup, &savedGroup) != 0)
        return false;
    return real == owner.user && effective == owner.user && saved == owner.user &&
           realGroup == owner.group && effectiveGroup == owner.group &&
           savedGroup == owner.group;
}

// Checks that nothing of root's rights is left.
int checkRootGone(const Owner &owner, const std::string &home, Failure &failure) {
    if (!onlyOwnersIds(owner))
        return refuse(failure, Failure::identityKept, Failure::changingIdentity, home, "ids");
    if (capabilitiesLeft())
        return refuse(failure, Failure::identityKept, Failure::changingIdentity, home,
                      "capabilities");
    if (setuid(0) == 0)
        return refuse(failure, Failure::identityKept, Failure::changingIdentity, home,
                      "setuid(0)");
    return 0;
}

} // namespace

int actAsHomeOwner(Failure &failure) {
    if (geteuid() != 0)
        return 0;
    const char *variable = std::getenv("HOME");
    if (variable == nullptr || variable[0] != '/')
        return 0;
    std::string home = variable;
    Owner owner;
    if (!findOwner(home, owner))
        return 0;
    // The groups first: changing them needs root's rights, which setresuid
    // gives up.
    if (int error = takeGroups(owner, home, failure))
        return error;
    if (setresgid(owner.group, owner.group, owner.group) != 0)
        return fail(failure, errno, Failure::changingIdentity, home, "setresgid");
    if (setresuid(owner.user, owner.user, owner.user) != 0)
        return fail(failure, errno, Failure::changingIdentity, home, "setresuid");
    return checkRootGone(owner, home, failure);
}

} // namespace homefiles
