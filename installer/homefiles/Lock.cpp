#include "installer/homefiles/Lock.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/LockRenewal.h"
#include "installer/homefiles/Temporaries.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

namespace {

// The descriptor that holds the lock, or -1.  Closing the only descriptor
// of the open file releases the lock.
int lockDescriptor = -1;

// The record of this process as the holder, while it has one: the
// directory that holds it, its name and its text.
struct HeldRecord {
    Descriptor dir;
    std::string name;
    std::string text;
};

HeldRecord &heldRecord() {
    static HeldRecord *record = new HeldRecord;
    return *record;
}

bool notPermitted(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Opens what the lock is taken on, `name` in the open directory `dir`, as
// lockInstallation says.  O_NONBLOCK: a named pipe put there opens at once
// and is refused by the caller.  Returns the descriptor, or -1 with errno
// set.
int openLockFile(int dir, const std::string &name) {
    int fd = openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    if (fd >= 0 || !notPermitted(errno))
        return fd;
    int createError = errno;
    fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        errno = createError;
    return fd;
}

int flockNow(int fd) {
    int locked;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    return locked == 0 ? 0 : errno;
}

// Takes the record beside the lock file `name` in `dir`, whose flock `fd`
// holds, and starts renewing it.  Returns 0 or an errno value with Failure,
// as lockInstallation.
int takeHolderRecord(int dir, const std::string &path, const std::string &name, int fd,
                     const LockHolder &self, HolderReport &holder, Failure &failure) {
    std::string record = recordName(name);
    std::string recordPath = pathBeside(path, name, record);
    bool made;
    if (int error = takeRecord(dir, record, recordPath, fd, self, made, holder, failure))
        return error;
    if (!made)
        return 0;
    HeldRecord &held = heldRecord();
    std::string text = recordText(self);
    held.dir.reset(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    int error = held.dir.valid() ? startRenewal(dir, record, text) : errno;
    if (error != 0) {
        held.dir.reset(-1);
        removeRecord(dir, record, text);
        return fail(failure, error, Failure::changing, recordPath);
    }
    held.name = record;
    held.text = text;
    return 0;
}

} // namespace

int lockInstallation(const std::string &path, Failure &failure, HolderReport &holder) {
    holder = HolderReport();
    if (lockDescriptor >= 0)
        return 0;
    LockHolder self;
    describeThisProcess(self);
    Descriptor dir;
    std::string name;
    if (int error = openParent(path, dir, name))
        return fail(failure, error, Failure::opening, path);
    // Something other than a lock file in its place is named, so that the
    // user can tell what stands in the way.
    struct stat info;
    if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(info.st_mode)) {
        refuse(failure, Failure::wrongKind, Failure::looking, path);
        failure.mode = info.st_mode;
        return failure.error;
    }
    Descriptor fd(openLockFile(dir.get(), name));
    if (!fd.valid() || fstat(fd.get(), &info) != 0)
        return fail(failure, errno, Failure::opening, path);
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
        return refuse(failure, Failure::notRegularFile, Failure::opening, path);
    int error = flockNow(fd.get());
    if (error == EWOULDBLOCK) {
        describeHolder(dir.get(), recordName(name), self, holder);
        return refuse(failure, Failure::busy, Failure::changing, path);
    }
    if (error != 0)
        return fail(failure, error, Failure::changing, path);
    if ((error = takeHolderRecord(dir.get(), path, name, fd.get(), self, holder, failure)))
        return error;
    lockDescriptor = fd.release();
    // What killed takeovers left: records renamed aside.
    sweepTemporaries(dir.get(), recordName(name));
    return 0;
}

void unlockInstallation() {
    if (lockDescriptor < 0)
        return;
    HeldRecord &held = heldRecord();
    if (held.dir.valid()) {
        stopRenewal();
        removeRecord(held.dir.get(), held.name, held.text);
        held.dir.reset(-1);
    }
    close(lockDescriptor);
    lockDescriptor = -1;
}

bool installationLocked() { return lockDescriptor >= 0; }

bool installationLockLost() {
    const HeldRecord &held = heldRecord();
    if (lockDescriptor < 0 || !held.dir.valid())
        return false;
    if (renewalLost())
        return true;
    bool gone;
    recordIs(held.dir.get(), held.name.c_str(), held.text, gone);
    return gone;
}

} // namespace homefiles
