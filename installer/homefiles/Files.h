// The building blocks of the file operations: installed modes, the guard
// that opens nothing but a regular file, moving bytes, and replacing a
// file whole through a temporary beside it.

#ifndef INSTALLER_HOMEFILES_FILES_H
#define INSTALLER_HOMEFILES_FILES_H

#include "installer/homefiles/Failure.h"

#include <cstddef>
#include <functional>
#include <string>

#include <sys/stat.h>

namespace homefiles {

// The process's umask, read by setting it and back (the program's only
// other thread, LockRenewal.h's, creates no file between the two calls).
mode_t currentUmask();
// The mode a copied file gets: the source's permission bits, never
// set-user-ID, set-group-ID or sticky, less `mask`.
mode_t installedFileMode(mode_t source, mode_t mask);
// The mode a copied directory gets: as a file's, plus read, write and
// search for its owner, so that the next run can replace it.
mode_t installedDirectoryMode(mode_t source, mode_t mask);

bool sameFile(const struct stat &a, const struct stat &b);

// Bytes that follow a file's content: in a copy (copyFile) or in its
// fingerprint.  Null data with length 0 is no trailer.
struct Trailer {
    const unsigned char *data = nullptr;
    std::size_t length = 0;
};

// How openRegularFile looks at a file before it opens it.
struct RegularFileCheck {
    bool sameFile = true;     // what is opened must be what was looked at
    long long limit = -1;     // a larger file is refused before it is opened
};

// openRegular --
//     Opens `name` in the open directory `dir` for reading, links
//     followed, with O_NONBLOCK and O_NOCTTY, and refuses it unless it is
//     a regular file; `info` is the open file's status.  Without a look
//     first: for entries the directory itself said were files.
// Results:
//     0, or an errno value with Failure (step opening) naming `name`:
//     notRegularFile, or the errno value of openat or fstat.
int openRegular(int dir, const std::string &name, Descriptor &fd, struct stat &info,
                Failure &failure);

// openRegularFile --
//     Looks at `name` in the open directory `dir`, a link not followed,
//     refuses anything but a regular file before opening it, so that no
//     named pipe, device or socket is ever opened, and opens it for
//     reading with O_NOFOLLOW, O_NONBLOCK (a named pipe swapped in since
//     the look does not hang the open) and O_NOCTTY.  `info` is the open
//     file's status.
// Results:
//     0, or an errno value with Failure naming `name`: looking (the system
//     refused the look), notRegularFile (at looking or opening: something
//     else stands there, or stood there when it was opened), tooLarge
//     (looking), opening (the system refused the open).
int openRegularFile(int dir, const std::string &name, const RegularFileCheck &check,
                    Descriptor &fd, struct stat &info, Failure &failure);

// openRegularPath --
//     Opens the regular file `path` as openRegularFile does, in the
//     directory and under the name that Directories.h's resolvePath gives,
//     a link at the last name followed by its rule with `followLast`.
// Results:
//     as openRegularFile, naming `path`; looking with the errno value of
//     resolvePath (ENOENT, ELOOP ...).
int openRegularPath(const std::string &path, bool followLast, const RegularFileCheck &check,
                    Descriptor &fd, struct stat &info, Failure &failure);

// readRetrying --
//     read(), called again when a signal interrupted it.
// Results:
//     as read's: the bytes read, 0 at the end, or -1 with errno set.
ssize_t readRetrying(int fd, void *buffer, std::size_t length);

// writeAll --
//     Writes `length` bytes of `data` to `to`, again after EINTR.
// Results:
//     0, or write's errno value (ENOSPC, EDQUOT, EIO ...).
int writeAll(int to, const char *data, std::size_t length);

// copyContent --
//     Copies from the current offsets of `from` to `to`, in the kernel
//     where it can (copy_file_range), else through a buffer; to the end of
//     `from`, or, given the size `from` had when it was opened, up to that
//     size.  The data starts on its way to the disk as it is copied
//     (Durability.h's startWriteback, a piece at a time), for the sync
//     that every copy gets once whole.
// Results:
//     0, or the errno value of the copy, read or write (ENOSPC, EIO ...).
int copyContent(int from, int to, off_t size = -1);

// fillCopy --
//     The content and times of `source` (open as `from`) into the new,
//     empty file `to`, which gets the permission bits `mode`; the times
//     last, since writing would move the modification time again.
// Results:
//     0, or the errno value of the copy, fchmod or futimens.
int fillCopy(int from, const struct stat &source, int to, mode_t mode);

// fillInstalledCopy --
//     The copy of `source` (open as `from`) that copyfile installs, into
//     the new, empty file `to`, with the permission bits `mode`: without
//     a trailer as fillCopy makes it; with one, the source's content
//     followed by the trailer, and the file's own times.
// Results:
//     0, or the errno value of the copy, write, fchmod or futimens.
int fillInstalledCopy(int from, const struct stat &source, int to, const Trailer &trailer,
                      mode_t mode);

// copyToNewFile --
//     Copies the open regular file `from` to the new file `name` in `dir`,
//     which must not exist, not even as a link, and which nobody else can
//     enter yet (a tree being built): so the file is made with `mode` at
//     once (a default ACL of the directory can only narrow it) and keeps
//     the source's times.  The tree it belongs to is synced once it is
//     whole (Durability.h's syncTree).  Nothing is left behind on
//     failure.
// Results:
//     0, or the errno value of openat (EEXIST ...), the copy, futimens or
//     close.
int copyToNewFile(int from, const struct stat &source, int dir, const char *name,
                  mode_t mode);

// replaceFile --
//     Replaces whatever non-directory is at `target` (a link is replaced,
//     not followed) by a new file that fill(fd) writes: in the directory
//     holding `target`, the temporaries killed runs left of it are swept
//     (Temporaries.h: the caller holds the installation lock), a new
//     temporary file is made, filled, closed, and only then renamed over
//     the target, so a failure or a killed run leaves the target as it
//     was and at most a temporary beside it, which the failure removes.
//     With `noReplace`, the file takes only a free name.  The temporary
//     is synced before the rename and the directory after it
//     (Durability.h), so that a power cut too leaves the old file or the
//     new one whole, and success means the new one is on the disk.
//     Where the file system refuses to rename over a file (an SFTP server
//     without POSIX renames gives EPERM), the old file is first set aside
//     under a name of its own ("-old-", Temporaries.h), the directory
//     synced, the new one renamed in, the directory synced again, and the
//     old one removed; a run killed between the two renames leaves the
//     old file aside, which the next replacement of the same target puts
//     back first, and one killed after them leaves it for that
//     replacement to remove.
//     Given `ready`, replaceFile first asks it for a temporary that is
//     already made, filled and synced beside the target (StagedCopies.h),
//     and renames that one; the sweep was made when it was made.
// Results:
//     0, or the errno value of opening the directory, of the sweep
//     (ENOLCK: the installation lock was lost), making the
//     temporary, fill, syncing, close or the rename (EEXIST with
//     `noReplace` when anything is at `target`; EISDIR for a directory
//     there); a failure to sync the directory comes after the rename.
using ReadyFile = std::function<bool(int dir, const std::string &name, std::string &temporary)>;
int replaceFile(const std::string &target, const std::function<int(int)> &fill,
                bool noReplace = false, const ReadyFile &ready = nullptr);

// createFilledTemporary --
//     A new temporary for the entry `name` of the open directory `dir`
//     (Temporaries.h), filled by fill(fd) and left open in `fd`, its name
//     in `temporary`, for the caller to sync, close and rename.  Sweeps
//     nothing: the caller sweeps first.  Nothing is left behind on
//     failure.
// Results:
//     0, or the errno value of making the temporary or of fill.
int createFilledTemporary(int dir, const std::string &name, const std::function<int(int)> &fill,
                          std::string &temporary, int &fd);

// recoverFile --
//     Settles what a run killed while replacing `target` in two steps (see
//     replaceFile) left: where nothing is at `target`, the old file set
//     aside goes back; where something is, the files set aside for it go.
//     Under the installation lock, as replaceFile.  Looks only when the
//     directory holding `target` can be opened; does nothing otherwise.
void recoverFile(const std::string &target);

} // namespace homefiles

#endif
