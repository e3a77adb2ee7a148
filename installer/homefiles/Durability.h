// Getting what the layer writes onto the disk before a name shows it.
//
// A file system keeps new data in memory for a while and writes it out in
// its own order: a rename can reach the disk before the data of the file
// it names, so that a power cut leaves the new name on an empty file.
// Hence the order every writing operation keeps (HomeFiles.h says which
// syncs each command makes):
//
//   1. the new file or tree is written under its temporary name, and its
//      data and metadata synced (syncFile; a staged tree with syncTree,
//      each file and directory the copy wrote);
//   2. it is renamed into place;
//   3. the directory holding the name is synced (syncName), so that
//      the rename is on the disk before the operation reports success.
//
// A directory made (Directories.h's makeDirectories) has its parent synced
// likewise, and so has the directory a tree was removed from.  Where one
// change takes two renames (DirectoryReplacement.h's fallback, setting the
// old directory aside and moving the new one in), the directory is synced
// after each, and after recovery renames a directory set aside back.

#ifndef INSTALLER_HOMEFILES_DURABILITY_H
#define INSTALLER_HOMEFILES_DURABILITY_H

#include "installer/homefiles/Counter.h"

#include <string>
#include <vector>

#include <sys/types.h>

namespace homefiles {

// syncFile --
//     Writes the data and metadata of the open file `fd` to the disk
//     (fsync).
// Results:
//     0, or fsync's errno value (EIO, ENOSPC, EDQUOT ...).
int syncFile(int fd);

// syncFiles --
//     Writes the data and metadata of each of the open files `fds` to the
//     disk, all at once, each fsync on a thread of its own: the file
//     system commits syncs that come together in one go, where one after
//     another costs one wait on the disk each.
// Results:
//     `errors` gets, for each file in order, 0 or fsync's errno value.
void syncFiles(const std::vector<int> &fds, std::vector<int> &errors);

// syncDirectory --
//     Writes the entries of the open directory `dir` to the disk, so that
//     the names made, renamed or removed in it stay so across a power
//     cut.  A descriptor opened with
//     O_PATH (Directories.h opens the directories on the way so) is
//     reopened for reading first; a directory that its owner may not read
//     cannot be opened so and is left to the file system, as is one on a
//     file system that cannot sync directories (EINVAL).
// Results:
//     0, or fsync's errno value (EIO ...).
int syncDirectory(int dir);

// syncName --
//     Makes the name `name`, just made or renamed in the open directory
//     `dir`, stay across a power cut: syncDirectory of `dir`, and on a
//     FUSE file system also an fsync of the entry itself.  A FUSE server
//     need not implement directory syncs (bindfs does not, and the kernel
//     then reports success), but passes on a file's; on the journalling
//     file system beneath it, that sync commits the rename or mkdir along
//     with the entry's own change of time.  An entry no longer there has
//     nothing to sync.
// Results:
//     0, or fsync's errno value (EIO ...).
int syncName(int dir, const std::string &name);

// startWriteback --
//     Has the file system begin writing `length` bytes of the open file
//     `fd` from `offset` (0: to the end) to the disk, and returns without
//     waiting for them (sync_file_range WRITE): the sync that follows
//     then finds less left to write.  Says nothing of the outcome, which
//     that sync reports.
void startWriteback(int fd, off_t offset = 0, off_t length = 0);

// What a copy wrote below the directory it filled, to be synced: each file
// and directory by its path relative to that directory, listed after
// everything it holds, the directory itself (".") last.
struct WrittenEntry {
    std::string path;
    bool directory;
};
using WrittenTree = std::vector<WrittenEntry>;

// syncTree --
//     Writes each file and directory of `tree`, below the open directory
//     `root`, to the disk: each directory only once everything in it is
//     synced, so the deepest first and `root` last.  An fsync of each reaches every
//     file system, a FUSE server too, and waits for nothing but what it
//     names.  Several syncs are in flight at once, on threads of their own
//     (each opens its entry read-only in `root`, not following a link at
//     its last name), while this thread polls `counter`, so that a
//     caller's window stays painted.  When the counter asks to stop, no
//     further sync starts, and those under way end before the function
//     returns.  A directory on a file system that cannot sync directories
//     (EINVAL) is left to it, as syncDirectory leaves it.  On btrfs,
//     where each fsync of a new file costs a commit of its own log, the
//     files' data is first written out (sync_file_range, on the same
//     threads) and the file system's transaction committed once, which
//     writes out no other program's data; the fsyncs then find little
//     left to do (Durability.cpp says how much that saves).
// Results:
//     0, ECANCELED when the counter asked to stop, or the errno value of
//     the first open, sync_file_range or fsync that failed (EIO, ENOSPC,
//     EDQUOT ...; ELOOP or ENOTDIR where an entry is no longer what the
//     copy made).
int syncTree(int root, const WrittenTree &tree, Counter *counter = nullptr);

} // namespace homefiles

#endif
