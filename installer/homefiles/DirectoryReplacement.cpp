#include "installer/homefiles/DirectoryReplacement.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/DirectoryCopy.h"
#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Files.h"
#include "installer/homefiles/Removal.h"
#include "installer/homefiles/Temporaries.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

namespace {

// Puts back the backup of a directory that a run killed while it removed
// that directory in place (placeByCopy below): what is left at the target
// is a part of it.
bool recoverBackup(int dir, const std::string &name) {
    std::string backup;
    if (!findSetAside(dir, name, backup, TemporaryKind::backup))
        return false;
    return removeEntry(dir, name) == 0 && syncDirectory(dir) == 0 &&
           renameNoReplace(dir, backup, name) == 0 && syncDirectory(dir) == 0;
}

} // namespace

bool recoverDirectory(const std::string &target) {
    Descriptor dir;
    std::string name;
    struct stat info;
    std::string aside;
    if (openParent(target, dir, name) != 0)
        return false;
    if (recoverBackup(dir.get(), name))
        return true;
    if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT ||
        !findSetAside(dir.get(), name, aside) || renameNoReplace(dir.get(), aside, name) != 0)
        return false;
    // The directory is back under its name before the run changes anything
    // beside it.  A failed sync is not the recovery's to report: the
    // directory's next sync, after the exchange, fails the run if it
    // cannot write it.
    syncDirectory(dir.get());
    return true;
}

namespace {

// Puts the staged tree `built` on the disk before anything renames it
// into place: an fsync of each file and directory the copy wrote, as
// Durability.h's syncTree makes them, 32 at once, the copy having started
// each file's writeback as it wrote it (Files.h's copyToNewFile).  Not a
// syncfs of the file system: FUSE passes it to no server, and it waits
// for every other program's unwritten data too.  Copy and sync of a tree
// into an ext4 image on a loop device, in seconds:
//
//                                 1,000 files, 40 MiB   5,000 files, 200 MiB
//   syncfs                          0.13-0.16             0.52-1.0
//   fsyncs one at a time            3.5                   -
//   fsyncs, 16 at once              0.34-0.42             1.4-2.1
//   fsyncs, 32 at once              0.24-0.31             1.0-2.1
//   writeback, fsyncs 32 at once    0.17-0.19             0.59-1.25
//   with 1.5 GiB of another program's unwritten data on the file system:
//   syncfs                          5.3-5.9               4.6
//   fsyncs, 32 at once              0.48-0.52             0.88-1.05
//   writeback, fsyncs 32 at once    0.24-0.37             0.57-0.70
int syncStaged(int built, const WrittenTree &written, const std::string &source,
               const std::string &staged, Counter *counter, Failure &failure) {
    int error = syncTree(built, written, counter);
    if (error == ECANCELED)
        return refuse(failure, Failure::stopped, Failure::copying, source);
    return error == 0 ? 0 : fail(failure, error, Failure::copying, source, staged);
}

} // namespace

int stageDirectory(const std::string &source, const std::string &target, Counter *counter,
                   std::string &staged, Failure &failure) {
    mode_t mask = currentUmask();
    Descriptor from(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!from.valid() || fstat(from.get(), &info) != 0)
        return fail(failure, errno, Failure::looking, source);
    if (!S_ISDIR(info.st_mode))
        return refuse(failure, Failure::notDirectory, Failure::looking, source);
    // Like "file mkdir", the copy makes the directories that lead to it.
    Descriptor parent;
    if (int error = makeDirectories(parentOf(target), parent, failure))
        return error;
    std::string name;
    if (int error = openParent(target, parent, name))
        return fail(failure, error, Failure::creatingDirectory, target);
    if (int error = sweepTemporaries(parent.get(), name, counter))
        return error == ECANCELED
                   ? refuse(failure, Failure::stopped, Failure::creatingDirectory, target)
                   : fail(failure, error, Failure::creatingDirectory, target);
    std::string temporary;
    int fd;
    if (int error = createTemporaryDirectory(parent.get(), name, temporary, fd))
        return fail(failure, error, Failure::creatingDirectory, target);
    Descriptor built(fd);
    staged = pathBeside(target, name, temporary);
    WrittenTree written;
    int error = copyTree(from.get(), info, source, built.get(), staged, mask, counter, written,
                         failure);
    if (error == 0)
        error = syncStaged(built.get(), written, source, staged, counter, failure);
    if (error != 0)
        removeEntry(parent.get(), temporary);
    return error;
}

namespace {

// Puts `staged` at `target` where the file system cannot exchange two
// names: what is there is set aside under a name of its own first, and
// comes back when the staged one cannot move in.  The directory is synced
// after each rename, so that a power cut leaves what a kill at the same
// point leaves: the old directory at `target`, or set aside with nothing
// at `target` (which recoverDirectory puts back), or the staged one in
// place; never an order of the two renames chosen by the file system.
// Returns 0 or an errno value (of a rename, or of the sync between them);
// `aside` names where the old one went.  The caller syncs after the
// second rename.
int placeInTwoSteps(int dir, const std::string &staged, const std::string &target,
                    std::string &aside) {
    if (int error = renameToTemporary(dir, target, TemporaryKind::setAside, aside))
        return error;
    int error = syncDirectory(dir);
    if (error == 0)
        error = renameNoReplace(dir, staged, target);
    if (error != 0 && renameNoReplace(dir, aside, target) == 0)
        syncDirectory(dir);
    return error;
}

// Makes `backup` a whole copy of the directory `target` in `dir`, on the
// disk: copied under a tmp name, synced, then given a backup name.
int backUp(int dir, const std::string &target, std::string &backup) {
    Descriptor from(openat(dir, target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                   O_CLOEXEC));
    struct stat info;
    if (!from.valid() || fstat(from.get(), &info) != 0)
        return errno;
    std::string temporary;
    int fd;
    if (int error = createTemporaryDirectory(dir, target, temporary, fd))
        return error;
    Descriptor copy(fd);
    Failure ignored;
    WrittenTree written;
    int error = copyTree(from.get(), info, target, copy.get(), temporary, currentUmask(),
                         nullptr, written, ignored);
    if (error == 0)
        error = syncTree(copy.get(), written);
    if (error == 0)
        error = renameToTemporary(dir, target, TemporaryKind::backup, backup, temporary);
    if (error == 0)
        error = syncDirectory(dir);
    if (error != 0)
        removeEntry(dir, temporary);
    return error;
}

// Puts `staged` at `target` where the directory at `target` can be
// neither exchanged nor renamed (overlayfs gives EXDEV for a directory of
// its lower layer, unless it records renames): a backup of it is made,
// it is removed in place, the backup becomes a directory set aside, and
// the staged one moves in.  A kill during the removal leaves part of the
// old directory and its backup, which recoverDirectory puts back in its
// place; after it, what placeInTwoSteps leaves.  Returns 0 or an errno
// value; `aside` names where the backup went.
int placeByCopy(int dir, const std::string &staged, const std::string &target,
                std::string &aside) {
    std::string backup;
    if (int error = backUp(dir, target, backup))
        return error;
    int error = removeEntry(dir, target);
    if (error == 0)
        error = syncDirectory(dir);
    if (error == 0)
        error = renameToTemporary(dir, target, TemporaryKind::setAside, aside, backup);
    if (error == 0)
        error = syncDirectory(dir);
    if (error == 0)
        error = renameNoReplace(dir, staged, target);
    if (error != 0 && !recoverBackup(dir, target) && !aside.empty())
        renameNoReplace(dir, aside, target);
    return error;
}

} // namespace

int replaceDirectory(const std::string &staged, const std::string &target,
                     std::string &displaced, Failure &failure) {
    if (parentOf(staged) != parentOf(target))
        return refuse(failure, Failure::notBeside, Failure::looking, staged, target);
    Descriptor dir;
    std::string name;
    std::string stagedName = lastNameOf(staged);
    struct stat info;
    if (int error = openParent(target, dir, name))
        return fail(failure, error, Failure::looking, staged);
    if (fstatat(dir.get(), stagedName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(failure, errno, Failure::looking, staged);
    if (!S_ISDIR(info.st_mode))
        return refuse(failure, Failure::notDirectory, Failure::looking, staged);
    std::string moved;  // the name of what stood at the target, now
    int error = 0;
    if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno == ENOENT ? renameNoReplace(dir.get(), stagedName, name) : errno;
    } else if (renameat2(dir.get(), stagedName.c_str(), dir.get(), name.c_str(),
                         RENAME_EXCHANGE) == 0) {
        moved = stagedName;
    } else if (renameFlagUnsupported(errno)) {
        error = placeInTwoSteps(dir.get(), stagedName, name, moved);
        if (error == EXDEV && S_ISDIR(info.st_mode))
            error = placeByCopy(dir.get(), stagedName, name, moved);
    } else if (errno == EXDEV && S_ISDIR(info.st_mode)) {
        error = placeByCopy(dir.get(), stagedName, name, moved);
    } else {
        error = errno;
    }
    if (error == 0)
        error = syncName(dir.get(), name);
    if (error != 0)
        return fail(failure, error, Failure::changing, staged, target);
    sweepSetAside(dir.get(), name, moved);
    displaced = moved.empty() ? std::string() : pathBeside(target, name, moved);
    if (moved == stagedName)
        displaced = staged;
    return 0;
}

int removeTree(const std::string &path, Counter *counter) {
    Descriptor dir;
    std::string name;
    if (int error = openParent(path, dir, name))
        return error == ENOENT ? 0 : error;
    struct stat info;
    if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(info.st_mode)) {
        if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return errno;
        return syncDirectory(dir.get());
    }
    std::string temporary;
    if (int error = renameForRemoval(dir.get(), name, temporary))
        return error;
    if (int error = removeEntry(dir.get(), temporary, counter))
        return error;
    return syncDirectory(dir.get());
}

} // namespace homefiles
