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
    // beside it.  A failed sync is not the recovery's to report: step 2's
    // syncfs writes the same directory out and fails the run if it cannot.
    syncDirectory(dir.get());
    return true;
}

namespace {

// Puts the whole staged tree `built` on the disk before anything renames
// it into place: one syncfs of the file system that holds it, rather than
// an fsync of each file and directory, each of which costs a journal
// commit and a flush of the disk's cache.  Measured after copying a
// 5,000-file, 200 MiB tree on ext4: the fsyncs took 2 to 7 s, the one
// syncfs 0.3 to 0.6 s; in a loop-mounted ext4 image 11 to 19 s against
// 0.4 to 1.3 s.  Nor is the writeback started file by file during the
// copy (sync_file_range): Install then took 1.14 to 1.24 times as long
// as cp -r followed by sync -f, against 0.90 to 0.92 without it (bench/),
// the copy being slowed more than the sync gained.
// syncfs also waits for other programs' data on the same file system,
// which `sync -f` after `cp -r` does as well.  It blocks for as long as
// it takes, so the counter is polled meanwhile (Durability.h).
int syncStaged(int built, const std::string &source, const std::string &staged,
               Counter *counter, Failure &failure) {
    int error = syncFileSystem(built, counter);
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
    int error = copyTree(from.get(), info, source, built.get(), staged, mask, counter, failure);
    if (error == 0)
        error = syncStaged(built.get(), source, staged, counter, failure);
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
    int error = copyTree(from.get(), info, target, copy.get(), temporary, currentUmask(),
                         nullptr, ignored);
    if (error == 0)
        error = syncFileSystem(copy.get(), nullptr);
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
        error = syncDirectory(dir.get());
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
