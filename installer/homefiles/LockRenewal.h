// Keeping the lock's record fresh while its holder runs (LockRecord.h).
//
// A run's steps are long and synchronous (a help tree of thousands of
// pages is copied in one call), so the record is renewed from a thread of
// its own, every renewalSeconds, for as long as the lock is held.  The
// thread touches nothing but the record: it rewrites it while it is still
// this holder's, through the directory descriptor it was given, and
// allocates no memory, so that a fork meanwhile finds no lock of its
// taken.  When the record is gone or another's (a run elsewhere took it
// over after this one's machine stood still for staleSeconds), it stops
// and says so: the lock is lost.

#ifndef INSTALLER_HOMEFILES_LOCKRENEWAL_H
#define INSTALLER_HOMEFILES_LOCKRENEWAL_H

#include <string>

namespace homefiles {

// startRenewal --
//     Renews the record `name`, whose text is `text`, in the open
//     directory `dir` (duplicated: the caller keeps its own) every
//     renewalSeconds, until stopRenewal.  Renewing already, it changes
//     nothing.
// Results:
//     0, or the errno value of dup or pthread_create.
int startRenewal(int dir, const std::string &name, const std::string &text);

// stopRenewal --
//     Ends the renewals and waits for the thread; nothing happens when
//     none runs.
void stopRenewal();

// Whether the renewals found the record gone or another's.
bool renewalLost();

} // namespace homefiles

#endif
