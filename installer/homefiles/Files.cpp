#include "installer/homefiles/Files.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Lock.h"
#include "installer/homefiles/Temporaries.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

mode_t installedFileMode(mode_t source, mode_t mask) {
    return source & (S_IRWXU | S_IRWXG | S_IRWXO) & ~mask;
}

mode_t installedDirectoryMode(mode_t source, mode_t mask) {
    return installedFileMode(source, mask) | S_IRWXU;
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

// openRegular() with more flags.
int openRegularWith(int flags, int dir, const std::string &name, Descriptor &fd,
                    struct stat &info, Failure &failure) {
    fd.reset(openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
    if (!fd.valid())
        return fail(failure, errno, Failure::opening, name);
    if (fstat(fd.get(), &info) != 0) {
        int error = errno;
        fd.reset(-1);
        return fail(failure, error, Failure::opening, name);
    }
    if (!S_ISREG(info.st_mode)) {
        fd.reset(-1);
        return refuse(failure, Failure::notRegularFile, Failure::opening, name);
    }
    return 0;
}

} // namespace

int openRegular(int dir, const std::string &name, Descriptor &fd, struct stat &info,
                Failure &failure) {
    return openRegularWith(0, dir, name, fd, info, failure);
}

int openRegularFile(int dir, const std::string &name, const RegularFileCheck &check,
                    Descriptor &fd, struct stat &info, Failure &failure) {
    struct stat named;
    if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(failure, errno, Failure::looking, name);
    if (!S_ISREG(named.st_mode))
        return refuse(failure, Failure::notRegularFile, Failure::looking, name);
    if (check.limit >= 0 && named.st_size > check.limit)
        return refuse(failure, Failure::tooLarge, Failure::looking, name);
    if (int error = openRegularWith(O_NOFOLLOW, dir, name, fd, info, failure)) {
        // A link swapped in since the look.
        if (error == ELOOP)
            return refuse(failure, Failure::notRegularFile, Failure::opening, name);
        return error;
    }
    if (check.sameFile && !sameFile(named, info)) {
        fd.reset(-1);
        return refuse(failure, Failure::notRegularFile, Failure::opening, name);
    }
    return 0;
}

int openRegularPath(const std::string &path, bool followLast, const RegularFileCheck &check,
                    Descriptor &fd, struct stat &info, Failure &failure) {
    Descriptor dir;
    std::string name;
    if (int error = resolvePath(path, followLast, dir, name))
        return fail(failure, error, Failure::looking, path);
    int error = openRegularFile(dir.get(), name, check, fd, info, failure);
    failure.path = path;
    return error;
}

ssize_t readRetrying(int fd, void *buffer, std::size_t length) {
    ssize_t count;
    while ((count = read(fd, buffer, length)) < 0 && errno == EINTR) {
    }
    return count;
}

int writeAll(int to, const char *data, std::size_t length) {
    while (length > 0) {
        ssize_t written = write(to, data, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return 0;
}

namespace {

const std::size_t bufferSize = 128 * 1024;
// Every copy is synced once whole.  A copy's data starts on its way to the
// disk piece by piece as it is copied, so that a large file's data is
// written while the rest is copied, and the sync finds at most a piece
// left: small enough that its write is short, large enough that the
// calls cost nothing beside the data's.
const off_t writebackPiece = 8 << 20;

// The writeback of a copy that is under way, started a piece at a time
// (Durability.h's startWriteback).
class PieceWriteback {
public:
    explicit PieceWriteback(int to) : to_(to) {}

    // `count` more bytes were written behind those before.
    void copied(off_t count) {
        end_ += count;
        if (end_ - started_ >= writebackPiece)
            startRest();
    }

    // The copy is over: what it wrote since the last piece.
    void finish() {
        if (end_ > started_)
            startRest();
    }

private:
    void startRest() {
        startWriteback(to_, started_, end_ - started_);
        started_ = end_;
    }

    int to_;
    off_t started_ = 0;
    off_t end_ = 0;
};

// Copies from the current offsets to the end of `from`.
int readWriteCopy(int from, int to, PieceWriteback &writeback) {
    char *buffer = static_cast<char *>(std::malloc(bufferSize));
    if (buffer == nullptr)
        return ENOMEM;
    int error = 0;
    for (;;) {
        ssize_t count = readRetrying(from, buffer, bufferSize);
        if (count < 0) {
            error = errno;
            break;
        }
        if (count == 0)
            break;
        error = writeAll(to, buffer, static_cast<std::size_t>(count));
        if (error != 0)
            break;
        writeback.copied(count);
    }
    std::free(buffer);
    return error;
}

// Errors that say only that this pair of files cannot be copied in the
// kernel (other file systems, old kernels, special files).
bool kernelCopyUnsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EINVAL ||
           error == EOPNOTSUPP || error == ENOTSUP;
}

// Copies from the current offsets of `from` to `to` in the kernel, a piece
// at a time (copy_file_range): to the end of `from`, or up to `size` when
// that is not -1.  `done` tells whether it got to the end; where the
// kernel cannot copy these files, the rest is to be copied through a
// buffer.  Returns 0 or the errno value of the copy.
int copyInKernel(int from, int to, off_t size, PieceWriteback &writeback, bool &done) {
    // Stopping at the size the file had saves the call that would only
    // find the end, one in two for a help file; what is written to the
    // file meanwhile was not there when it was opened.
    off_t copied = 0;
    for (;;) {
        ssize_t count = copy_file_range(from, nullptr, to, nullptr,
                                        static_cast<std::size_t>(writebackPiece), 0);
        if (count > 0) {
            copied += count;
            writeback.copied(count);
            if (copied == size) {
                done = true;
                return 0;
            }
            continue;
        }
        if (count == 0) {
            // Some file systems (/proc, /sys) give copy_file_range nothing
            // of files they generate; read() still gets their content, and
            // costs one call for a file that is really empty.
            done = copied > 0;
            return 0;
        }
        if (errno == EINTR)
            continue;
        done = false;
        return kernelCopyUnsupported(errno) ? 0 : errno;
    }
}

int keepTimes(int to, const struct stat &source) {
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    return futimens(to, times) == 0 ? 0 : errno;
}

int closeChecked(int fd) {
    // Linux releases the descriptor even when close fails; EINTR is no
    // reason to call it again.
    if (close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

} // namespace

int copyContent(int from, int to, off_t size) {
    PieceWriteback writeback(to);
    bool done = false;
    int error = copyInKernel(from, to, size, writeback, done);
    if (error == 0 && !done)
        // Both offsets stand behind whatever the kernel copied already.
        error = readWriteCopy(from, to, writeback);
    if (error == 0)
        writeback.finish();
    return error;
}

int fillCopy(int from, const struct stat &source, int to, mode_t mode) {
    int error = copyContent(from, to, source.st_size);
    if (error != 0)
        return error;
    if (fchmod(to, mode) != 0)
        return errno;
    return keepTimes(to, source);
}

int fillInstalledCopy(int from, const struct stat &source, int to, const Trailer &trailer,
                      mode_t mode) {
    if (trailer.data == nullptr)
        return fillCopy(from, source, to, mode);
    int error = copyContent(from, to);
    if (error == 0)
        error = writeAll(to, reinterpret_cast<const char *>(trailer.data), trailer.length);
    if (error == 0 && fchmod(to, mode) != 0)
        error = errno;
    return error;
}

int copyToNewFile(int from, const struct stat &source, int dir, const char *name,
                  mode_t mode) {
    int to = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (to < 0)
        return errno;
    int error = copyContent(from, to, source.st_size);
    if (error == 0)
        error = keepTimes(to, source);
    int closeError = closeChecked(to);
    if (error == 0)
        error = closeError;
    if (error != 0)
        unlinkat(dir, name, 0);
    return error;
}

namespace {

// Settles what a run killed in replaceInTwoSteps left of `name`: the old
// file set aside goes back where nothing is at `name`, and goes where the
// new one is in place.
void settleSetAsideFiles(int dir, const std::string &name) {
    std::string aside;
    if (!findSetAside(dir, name, aside, TemporaryKind::setAside, true))
        return;
    struct stat info;
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        if (renameNoReplace(dir, aside, name) == 0)
            syncDirectory(dir);
        return;
    }
    sweepSetAside(dir, name, std::string());
}

// Puts `temporary` at `name` where the file system cannot rename over a
// file (an SFTP server without POSIX renames: EPERM): the file at `name`
// is first set aside under a name of its own, and removed once the new
// one is in place; should the second rename fail, it is moved back.  A
// kill between the two leaves no file at `name` and the old one aside,
// which settleSetAsideFiles puts back.  Returns 0 or an errno value.
int replaceInTwoSteps(int dir, const std::string &temporary, const std::string &name) {
    std::string aside;
    if (int error = renameToTemporary(dir, name, TemporaryKind::setAside, aside))
        return error;
    int error = syncDirectory(dir);
    if (error == 0)
        error = renameNoReplace(dir, temporary, name);
    if (error != 0) {
        if (renameNoReplace(dir, aside, name) == 0)
            syncDirectory(dir);
        return error;
    }
    if (int error = syncName(dir, name))
        return error;
    std::string removed;
    if (renameForRemoval(dir, aside, removed) == 0)
        unlinkat(dir, removed.c_str(), 0);
    return 0;
}

// Whether a failed rename over the entry `name` of `dir` is the file
// system's refusal to replace a file, rather than a fault of the
// rename's.
bool cannotRenameOver(int dir, const std::string &name, int error) {
    struct stat info;
    return (error == EPERM || error == EEXIST || error == EACCES) &&
           fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           !S_ISDIR(info.st_mode);
}

// What replaceFile does before it renames a temporary made ahead, the
// sweep having come before that was made: the lock checked again, since
// it guards the rename as it guards the sweep, and a killed run's old
// file settled.  Returns 0, or ENOLCK when the lock was lost.
int settleBeforeReady(int dir, const std::string &name) {
    if (installationLockLost())
        return ENOLCK;
    settleSetAsideFiles(dir, name);
    return 0;
}

// replaceFile's new file, made ready for its rename: the temporaries
// killed runs left of `name` swept and a file they set aside settled, and
// a new temporary made, filled, synced and closed; its name in
// `temporary`.  Leaves nothing behind on failure.  Returns 0, or the
// errno value of the sweep (ENOLCK: the lock was lost), of making the
// temporary, of fill, the sync or the close.
int makeSyncedTemporary(int dir, const std::string &name, const std::function<int(int)> &fill,
                        std::string &temporary) {
    if (int error = sweepTemporaries(dir, name))
        return error;
    settleSetAsideFiles(dir, name);
    int to;
    if (int error = createFilledTemporary(dir, name, fill, temporary, to))
        return error;
    int error = syncFile(to);
    int closeError = closeChecked(to);
    if (error == 0)
        error = closeError;
    if (error != 0) {
        unlinkat(dir, temporary.c_str(), 0);
        temporary.clear();
    }
    return error;
}

} // namespace

void recoverFile(const std::string &target) {
    Descriptor dir;
    std::string name;
    if (openParent(target, dir, name) == 0)
        settleSetAsideFiles(dir.get(), name);
}

int replaceFile(const std::string &target, const std::function<int(int)> &fill,
                bool noReplace, const ReadyFile &ready) {
    Descriptor dir;
    std::string name;
    if (int error = openParent(target, dir, name))
        return error;
    std::string temporary;
    int error = ready && ready(dir.get(), name, temporary)
                    ? settleBeforeReady(dir.get(), name)
                    : makeSyncedTemporary(dir.get(), name, fill, temporary);
    if (error == 0 && noReplace)
        error = renameNoReplace(dir.get(), temporary, name);
    else if (error == 0 &&
             renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
        error = errno;
        if (cannotRenameOver(dir.get(), name, error))
            error = replaceInTwoSteps(dir.get(), temporary, name);
    }
    if (error != 0) {
        if (!temporary.empty())
            unlinkat(dir.get(), temporary.c_str(), 0);
        return error;
    }
    return syncName(dir.get(), name);
}

int createFilledTemporary(int dir, const std::string &name, const std::function<int(int)> &fill,
                          std::string &temporary, int &fd) {
    if (int error = createTemporaryFile(dir, name, temporary, fd))
        return error;
    if (int error = fill(fd)) {
        close(fd);
        unlinkat(dir, temporary.c_str(), 0);
        temporary.clear();
        return error;
    }
    return 0;
}

} // namespace homefiles
