// Getting what the layer writes onto the disk before a name shows it.
//
// A file system keeps new data in memory for a while and writes it out in
// its own order: a rename can reach the disk before the data of the file
// it names, so that a power cut leaves the new name on an empty file.
// Hence the order every writing operation keeps (HomeFiles.h says which
// syncs each command makes):
//
//   1. the new file or tree is written under its temporary name, and its
//      data and metadata synced (syncFile; a staged tree whole, with
//      syncFileSystem);
//   2. it is renamed into place;
//   3. the directory holding the name is synced (syncDirectory), so that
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

namespace homefiles {

// syncFile --
//     Writes the data and metadata of the open file `fd` to the disk
//     (fsync).
// Results:
//     0, or fsync's errno value (EIO, ENOSPC, EDQUOT ...).
int syncFile(int fd);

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

// syncFileSystem --
//     Writes everything of the file system that holds the open file `fd`
//     to the disk (syncfs), other programs' data too.  The call blocks for
//     as long as the writing takes; it is made on a thread of its own while
//     this one polls `counter`, so that a caller's window stays painted.
//     When the counter asks to stop, the sync still ends before the
//     function returns.
// Results:
//     0, ECANCELED when the counter asked to stop, or syncfs's errno value
//     (EIO, ENOSPC ...).
int syncFileSystem(int fd, Counter *counter = nullptr);

} // namespace homefiles

#endif
