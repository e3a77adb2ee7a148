// Root installing for a user acts as that user, and no process keeps
// privileges it does not need.
//
// An administrator installs for a user by running the installer as root
// with HOME set to the user's home.  The user owns everything there and may
// change it while the run goes on; root, whom no permission stops, would
// read, write and remove whatever the user's links and renames lead it to.
// So the program becomes the home's owner, for good, before it touches
// anything in the home: everything it then makes belongs to the user, and
// the kernel refuses whatever the user could not do, such as reading a
// distribution the user may not read.
//
// Calling sequence, at start-up:
//     findHomeOwner     who the program is to be; looks at the directories
//                       leading to HOME, never at anything in them
//     (the display is opened, as root only where root's own authority
//     file is to be used: see main.cpp)
//     actAsHomeOwner    takes that identity on, or gives capabilities up
//     openHome          (Home.h) the home, opened as the new identity,
//                       its owner checked against it

#ifndef INSTALLER_HOMEFILES_HOMEOWNER_H
#define INSTALLER_HOMEFILES_HOMEOWNER_H

#include "installer/homefiles/Failure.h"

#include <string>

#include <sys/types.h>

namespace homefiles {

// Who the program is to be.
struct HomeOwner {
    // Some user id of the process (real, effective or saved) is root's, or
    // it holds a capability (permitted, effective or ambient).
    bool privileged = false;
    // Root acting for a user: the process is to become `user`.
    bool change = false;
    uid_t user = 0;
    // The group to run with: the user's primary group from the password
    // database, or, for an owner it does not know, the group of the
    // directory that made the owner; never root's group (0), which is
    // replaced by the group "nogroup".
    gid_t group = 0;
    // HOME's value, for messages.
    std::string home;
};

// findHomeOwner --
//     Decides who the program is to be.  A process that is not privileged
//     stays as it is.  A privileged one with a user id of root's, and HOME
//     an absolute path, first regains root's effective user id where root
//     is the real or saved one only (a partial identity, as "setpriv
//     --euid" leaves it), so that it looks, and then opens the display,
//     as root does; it then looks for the home's owner: it opens, one name at
//     a time as Directories.h opens directories (O_PATH, following only
//     root's links), the deepest directory on the way to HOME, HOME
//     itself included, that it can open, and takes the owner findOwner
//     (Home.h) finds there.  Nothing is opened in those directories, and
//     nothing the user may make there can hold or redirect the look: a
//     link of the user's is not followed (the look stops before it, and
//     the user becomes the owner), a named pipe or a device is no
//     directory.  When root owns the whole way (root's own home, or one
//     not yet made below root's directories), the process stays root; so
//     does it where HOME is unset, empty or relative.
// Results:
//     0 with `owner` filled in; or an errno value with Failure naming HOME
//     (changingIdentity), `other` what failed: "setresuid", "open /", or
//     "finding the owner" (a directory on the way that root may open but
//     not look at, such as a user's FUSE mount: EACCES).
int findHomeOwner(HomeOwner &owner, Failure &failure);

// actAsHomeOwner --
//     Gives up what `owner` says to give up.  With `change`: sets the
//     supplementary groups (the user's groups from the group database,
//     root's group left out, or the group alone for an owner the password
//     database does not know), the real, effective and saved group ids,
//     and the real, effective and saved user ids, and clears the ambient
//     capabilities.  A privileged process without a user id of root's
//     (capabilities given to another user) gives up every capability,
//     keeping its user.  It then checks that nothing is left: every user
//     and group id is the expected one, no capability is permitted,
//     effective or ambient, and setuid(0) fails.  The kernel makes a
//     process that changed its user non-dumpable, so the user cannot trace
//     it either.  Root staying root (change false, a user id of root's)
//     changes nothing.
// Results:
//     0, or an errno value with Failure naming HOME's value in `path` and,
//     in `other`, the call that failed: system (changingIdentity) with the
//     errno value of "setresuid", "getgrouplist", "setgroups",
//     "setresgid", "prctl" or "capset"; identityKept (EPERM) when
//     "setuid(0)" succeeded, "capabilities" remain or the "ids" are not
//     all the expected ones.  The process may then hold part of the new
//     identity; it must not go on.
int actAsHomeOwner(const HomeOwner &owner, Failure &failure);

} // namespace homefiles

#endif
