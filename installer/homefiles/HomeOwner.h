// Root installing for a user acts as that user.
//
// An administrator installs for a user by running the installer as root
// with HOME set to the user's home.  The user owns everything there and may
// change it while the run goes on; root, whom no permission stops, would
// read, write and remove whatever the user's links and renames lead it to.
// So the program first becomes the home's owner, for good: everything it
// then makes belongs to the user, and the kernel refuses whatever the user
// could not do, such as reading a distribution the user may not read.

#ifndef INSTALLER_HOMEFILES_HOMEOWNER_H
#define INSTALLER_HOMEFILES_HOMEOWNER_H

#include "installer/homefiles/Failure.h"

namespace homefiles {

// actAsHomeOwner --
//     When the process's effective user is root and the environment
//     variable HOME is an absolute path, finds the home's owner: of the
//     directories leading to HOME and what HOME names (each looked up with
//     links followed, as far as they can be), the deepest one that a user
//     other than root owns - whoever owns one of them can put anything
//     below it.  When there is such an owner, the process takes on that
//     user's identity:
//     - supplementary groups: the user's groups (initgroups with the
//       password database's name and primary group), or, for an owner the
//       password database does not know, the group of the owner's entry
//       alone;
//     - real, effective and saved group ids: that primary group, or that
//       entry's group;
//     - real, effective and saved user ids: the owner's.
//     It then checks that the change holds: every user and group id is the
//     owner's, no capability is left, and setuid(0) fails.  The kernel
//     makes the process non-dumpable, so the user cannot trace it either.
//     In every other case nothing changes: a process that is not root
//     (the kernel already holds it to the rights of its own user); a home
//     whose entries on the way all belong to root (root's own home, or a
//     home below root's directories that does not exist, where the run
//     fails at its first step as it always did); HOME unset, empty or
//     relative, which the installer's first step reports as it always did.
//     Call once, before the program touches any file of the home or of the
//     distribution, and after what needs root's identity: the X display
//     connection, opened with root's authority file, stays open.
// Results:
//     0 when the process acts as the home's owner or had nothing to
//     change; otherwise an errno value with Failure naming HOME's value
//     in `path` and, in `other`, the call that failed: system
//     (changingIdentity) with the errno value of "initgroups",
//     "setgroups", "setresgid" or "setresuid"; identityKept (EPERM) when
//     "setuid(0)" succeeded, "capabilities" remain or the "ids" are not
//     all the owner's.  The process may then hold part of the new
//     identity; it must not go on.
int actAsHomeOwner(Failure &failure);

} // namespace homefiles

#endif
