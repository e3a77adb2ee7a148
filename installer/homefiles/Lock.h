// The installation lock: one installation per home at a time.
//
// The lock is an exclusive flock on a lock file, held from
// lockInstallation until unlockInstallation or the end of the process.
// The file is never deleted: deleting a lock file lets two processes lock
// two different files.  Holding it is what makes the sweep of killed runs'
// temporaries safe (Temporaries.h), which therefore checks it.

#ifndef INSTALLER_HOMEFILES_LOCK_H
#define INSTALLER_HOMEFILES_LOCK_H

#include "installer/homefiles/Failure.h"

#include <string>

namespace homefiles {

// lockInstallation --
//     Takes the lock on `path`, a regular file opened or created (mode
//     0600) in its directory opened as Directories.h's openParent opens
//     it, without following a link and without blocking.  Where the user
//     may not create or write it (a read-only home with writable
//     directories in it), an existing one is locked through a read-only
//     descriptor, and failing that the directory that would hold it:
//     every instance in the same home finds the same situation and so
//     locks the same object.  Holding the lock already, it changes
//     nothing.
// Results:
//     0, or an errno value with Failure naming `path`: wrongKind (looking)
//     when anything but a regular file is at `path`, its `mode` saying
//     what; opening with the errno value of openParent (ELOOP for a link
//     not to be followed on the way ...), open or fstat (the first failure
//     to create, where the directory was not there either); notRegularFile
//     (opening) for what was swapped in meanwhile; busy when another
//     process holds the lock; changing with flock's errno value.
int lockInstallation(const std::string &path, Failure &failure);

// unlockInstallation --
//     Releases the lock; nothing happens when it is not held.
void unlockInstallation();

// Whether the process holds the lock.
bool installationLocked();

} // namespace homefiles

#endif
