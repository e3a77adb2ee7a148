// The installation lock: one installation per home at a time.
//
// The lock is an exclusive flock on a lock file, held from
// lockInstallation until unlockInstallation or the end of the process,
// and, for the runs of other machines that the flock does not reach, a
// record of its holder beside it, renewed while it is held (LockRecord.h,
// LockRenewal.h).  The lock file is never deleted: deleting a lock file
// lets two processes lock two different files.  Holding the lock is what
// makes the sweep of killed runs' temporaries safe (Temporaries.h), which
// therefore checks it.

#ifndef INSTALLER_HOMEFILES_LOCK_H
#define INSTALLER_HOMEFILES_LOCK_H

#include "installer/homefiles/Failure.h"
#include "installer/homefiles/LockRecord.h"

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
//     locks the same object.  With the flock taken, it takes the record
//     beside it (LockRecord.h's takeRecord) and renews it from then on.
//     Holding the lock already, it changes nothing.
// Results:
//     0, or an errno value with Failure naming `path` or the record's
//     path: wrongKind (looking) when anything but a regular file is at
//     either, its `mode` saying what; opening with the errno value of
//     openParent (ELOOP for a link not to be followed on the way ...),
//     open or fstat (the first failure to create, where the directory was
//     not there either); notRegularFile (opening) for what was swapped in
//     meanwhile; busy when another process holds the flock or the record,
//     `holder` saying who where it can tell; changing with the errno
//     value of flock, or of making, taking over or renewing the record.
int lockInstallation(const std::string &path, Failure &failure, HolderReport &holder);

// unlockInstallation --
//     Releases the lock: the renewals end, the record is removed when it
//     is still this process's, and the flock is released.  Nothing
//     happens when it is not held.
void unlockInstallation();

// Whether the process holds the lock, lost or not.
bool installationLocked();

// installationLockLost --
//     Whether the lock held was lost: its record, read now, is gone or
//     another's, since a run of another machine took it over (this one's
//     machine or its link to the home stood still for staleSeconds).
//     False while the lock is held whole, or not held.
bool installationLockLost();

} // namespace homefiles

#endif
