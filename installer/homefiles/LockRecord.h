// The record of who holds the installation lock, for the runs of other
// machines.
//
// The flock of Lock.h is seen only through one mount: two workstations
// that mount one home (over NFS or SFTP), or two mounts of one directory
// on one machine, each take it.  So the holder also keeps a record in a
// file beside the lock file, `<lock file's name>.holder`, which every
// mount sees alike: it is created with O_CREAT|O_EXCL, which the server
// decides, so that of two runs only one makes it.  It holds text lines
// "key value":
//
//   kivo setup installation lock holder
//   host    the holder's host name
//   boot    the kernel's boot id (/proc/sys/kernel/random/boot_id)
//   pidns   its pid namespace (/proc/self/ns/pid), beside boot: where
//           both are this process's, a pid names the same process here
//   pid     the holder's process id
//   started the process's start, in clock ticks after boot, so that a pid
//           taken again by another process is told apart
//   since   when it took the lock, in seconds since 1970 (its clock)
//   token   random letters, which only this holder's record carries
//
// The rules for a record that is there, which every run keeps:
//   - a holder on this machine (same boot and pidns) whose process no
//     longer runs is gone: its record is taken over at once;
//   - a holder on another machine renews its record every
//     renewalSeconds (LockRenewal.h), by rewriting it, so that the
//     server gives it the server's time; a record whose time is more than
//     staleSeconds away from the server's time now is stale, and taken
//     over.  The server's time is that of the lock file just written (a
//     line of text), and it is asked for only when the local clock says
//     stale too, so that a run that finds a live holder writes nothing.  A record that
//     is no record (empty: its maker is writing it) counts as another
//     machine's;
//   - a record is taken over by renaming it to a temporary name
//     (Temporaries.h) and checking that what was renamed is the record
//     judged stale (else it is put back), removing it, and creating a new
//     one with O_EXCL: of two runs taking over at once, one makes the new
//     record and the other finds it.
//
// A holder that cannot make a record (a home in which the user may not
// create files) holds the flock alone, as before the record existed.

#ifndef INSTALLER_HOMEFILES_LOCKRECORD_H
#define INSTALLER_HOMEFILES_LOCKRECORD_H

#include "installer/homefiles/Failure.h"

#include <string>

#include <time.h>

namespace homefiles {

// How often a holder renews its record, and after how long without a
// renewal another machine's record is taken over, in seconds.
const int renewalSeconds = 5;
const int staleSeconds = 90;
// The largest record read; a larger file is read this far.
const std::size_t recordLimit = 4096;

// What a record says.
struct LockHolder {
    std::string host;
    std::string boot;
    std::string pidNamespace;
    long pid = 0;
    unsigned long long started = 0;
    long long since = 0;
    std::string token;
};

// Who holds the lock, as a run that found it held tells the user.
struct HolderReport {
    // Where the holder runs: unknown without a record of it (a holder of
    // the flock alone, or one still making its record).
    enum Where { unknown, thisMachine, otherMachine } where = unknown;
    bool known = false;        // the record was read: the fields below
    std::string host;          // printable: control characters replaced
    long pid = 0;
    long long since = 0;
    // For another machine's holder: in how many seconds its record is
    // stale, when it is not renewed meanwhile.
    long takenOverIn = 0;
};

// describeThisProcess --
//     This process as a holder, with a new token and `since` now; what
//     cannot be read of it (no /proc) is left empty.
void describeThisProcess(LockHolder &self);

// recordText, parseRecord --
//     A record's text, and the holder it names; parseRecord is false for
//     a text that is no record (empty, or without its first line).
std::string recordText(const LockHolder &holder);
bool parseRecord(const std::string &text, LockHolder &holder);

// Whether a pid of `holder` names a process of this process's machine.
bool onThisMachine(const LockHolder &holder, const LockHolder &self);

// Whether the process `holder` names, of this machine, still runs.
bool holderRuns(const LockHolder &holder);

// The name of the record beside the lock file `lockName`.
std::string recordName(const std::string &lockName);

// takeRecord --
//     Makes `name` in the open directory `dir` the record of `self`,
//     taking over a record of a holder that is gone or stale by the rules
//     above; `clockProbe` is the descriptor whose flock is held, which is
//     written to learn the server's time (where it is open only for
//     reading, no record of another machine is found stale).
//     `made` says whether there is a record of `self` now: false when the
//     user may not create it (EACCES, EPERM, EROFS).
// Results:
//     0, or an errno value with Failure naming `path`, the record's
//     native path: busy (changing) with `holder` saying who holds it;
//     wrongKind (looking, `mode` set) for anything but a regular file
//     there; opening or changing with the system's errno value (a record
//     that cannot be read, written or synced).
int takeRecord(int dir, const std::string &name, const std::string &path, int clockProbe,
               const LockHolder &self, bool &made, HolderReport &holder, Failure &failure);

// describeHolder --
//     Who holds the lock, from the record `name` in `dir`, for a run that
//     found the flock taken: known only for a record of this machine.
void describeHolder(int dir, const std::string &name, const LockHolder &self,
                    HolderReport &holder);

// recordIs --
//     Whether the record `name` in `dir` has exactly `text`: read without
//     allocating (LockRenewal.h calls it on its thread).  `gone` says that
//     the record is not there or is another's; a failure to read it (a
//     network home whose server does not answer) is neither.
// Results:
//     true when it is `text`.
bool recordIs(int dir, const char *name, const std::string &text, bool &gone);

// rewriteRecord --
//     Writes `text` over the record `name` in `dir` and syncs it, when it
//     is still `text`, so that its time is the server's now; `gone` says,
//     as recordIs does, that it is not there or is another's.
// Results:
//     0, or the errno value of openat, the read, write or sync.
//     Allocates nothing.
int rewriteRecord(int dir, const char *name, const std::string &text, bool &gone);

// removeRecord --
//     Removes the record `name` in `dir` when it is `text`, and leaves
//     any other.
void removeRecord(int dir, const std::string &name, const std::string &text);

} // namespace homefiles

#endif
