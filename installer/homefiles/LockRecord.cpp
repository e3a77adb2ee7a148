#include "installer/homefiles/LockRecord.h"

#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Files.h"
#include "installer/homefiles/Temporaries.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace homefiles {

namespace {

const char firstLine[] = "kivo setup installation lock holder";
const char recordSuffix[] = ".holder";
// What the lock file holds once a run has needed the server's time.
const char probeText[] = "kivo setup installation lock\n";
const std::size_t tokenLength = 24;
const char tokenLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Takeovers tried before a run gives up and says the lock is held: each
// round finds a record that another run has just made or taken over.
const int takeAttempts = 5;

bool notPermitted(int error) { return error == EACCES || error == EPERM || error == EROFS; }

// Reads up to `capacity` bytes of the open file `fd` from its start into
// `buffer`.  Returns the count, or -1 with errno set.  Allocates nothing.
ssize_t readStart(int fd, char *buffer, std::size_t capacity) {
    std::size_t got = 0;
    while (got < capacity) {
        ssize_t n = pread(fd, buffer + got, capacity - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Opens the record `name` in `dir` for reading, or also for writing, as a
// regular file without following a link or blocking.  Returns the
// descriptor, or -1 with errno set (EINVAL for anything but a regular
// file).  Allocates nothing.
int openRecord(int dir, const char *name, bool writing) {
    int fd = openat(dir, name, (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK |
                                   O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)))
        return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

// The first line of a small file outside the home (a file of /proc), or
// "" when it cannot be read.
std::string firstLineOf(const char *path) {
    Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    char buffer[256];
    ssize_t got = fd.valid() ? readStart(fd.get(), buffer, sizeof buffer) : -1;
    if (got <= 0)
        return std::string();
    std::string text(buffer, static_cast<std::size_t>(got));
    return text.substr(0, text.find('\n'));
}

// The state letter and the start, in clock ticks after boot, of a
// process, from /proc/PID/stat.  Returns false when it cannot be read.
bool processStatus(long pid, char &state, unsigned long long &started) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    Descriptor fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    char buffer[1024];
    ssize_t got = fd.valid() ? readStart(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (got <= 0)
        return false;
    buffer[got] = '\0';
    // The command name, in parentheses, may hold anything, parentheses
    // too: the fields go on after the last one.
    char *rest = std::strrchr(buffer, ')');
    if (rest == nullptr)
        return false;
    // Fields 3 (state) to 22 (starttime).
    char *position = nullptr;
    char *field = strtok_r(rest + 1, " ", &position);
    for (int number = 3; field != nullptr; ++number, field = strtok_r(nullptr, " ", &position)) {
        if (number == 3)
            state = field[0];
        if (number == 22) {
            started = std::strtoull(field, nullptr, 10);
            return true;
        }
    }
    return false;
}

// Letters that no other holder's record carries: from the kernel's random
// bytes, or, early at boot before it has them, from the clock and the pid,
// which the rest of the record makes unique with the host.
std::string newToken() {
    unsigned char bytes[tokenLength];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char text[64];
        std::snprintf(text, sizeof text, "t%lldn%ldp%ld", static_cast<long long>(now.tv_sec),
                      static_cast<long>(now.tv_nsec), static_cast<long>(getpid()));
        return text;
    }
    std::string token;
    for (unsigned char byte : bytes)
        token += tokenLetters[byte % (sizeof tokenLetters - 1)];
    return token;
}

// The host name with control characters replaced, at most 64 bytes: it
// comes from a file that anyone who may write the home can change.
std::string printable(const std::string &host) {
    std::string shown = host.substr(0, 64);
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return shown;
}

// A record found: its text, what it says, and the time of its last
// change, by the server's clock.
struct FoundRecord {
    std::string text;
    bool parsed = false;
    LockHolder holder;
    struct timespec modified = {0, 0};
};

// Reads the record `name` in `dir` into `found`.  Returns 0, or an errno
// value with Failure: wrongKind (looking) for anything but a regular file
// there, else the system's (ENOENT when it is gone).
int readRecord(int dir, const std::string &name, const std::string &path, FoundRecord &found,
               Failure &failure) {
    struct stat info;
    if (fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(failure, errno, Failure::looking, path);
    if (!S_ISREG(info.st_mode)) {
        refuse(failure, Failure::wrongKind, Failure::looking, path);
        failure.mode = info.st_mode;
        return failure.error;
    }
    // Opened, and looked at through the open file: over NFS, an open
    // fetches the file's times from the server afresh.
    Descriptor fd(openRecord(dir, name.c_str(), false));
    if (!fd.valid() || fstat(fd.get(), &info) != 0)
        return fail(failure, errno, Failure::opening, path);
    char buffer[recordLimit];
    ssize_t got = readStart(fd.get(), buffer, sizeof buffer);
    if (got < 0)
        return fail(failure, errno, Failure::opening, path);
    found.text.assign(buffer, static_cast<std::size_t>(got));
    found.parsed = parseRecord(found.text, found.holder);
    found.modified = info.st_mtim;
    return 0;
}

// Writes the lock file `fd` and gives its new time, which the server set:
// the server's time now.  Returns 0, or the errno value of the write,
// sync or fstat (EBADF for a lock file open only for reading).
int writeClockProbe(int fd, struct timespec &now) {
    const std::size_t length = sizeof probeText - 1;
    ssize_t written = pwrite(fd, probeText, length, 0);
    if (written < 0)
        return errno;
    if (static_cast<std::size_t>(written) != length)
        return EIO;
    struct stat info;
    if (fdatasync(fd) != 0 || fstat(fd, &info) != 0)
        return errno;
    now = info.st_mtim;
    return 0;
}

// Seconds between two times, rounded down.
long long secondsBetween(const struct timespec &earlier, const struct timespec &later) {
    long long seconds = static_cast<long long>(later.tv_sec) - earlier.tv_sec;
    return later.tv_nsec < earlier.tv_nsec ? seconds - 1 : seconds;
}

// Whether a record last changed at `modified` is stale at `now`: its
// holder has not renewed it for staleSeconds, or it carries a time that
// far ahead, which no renewal gives it.
bool staleAt(const struct timespec &modified, const struct timespec &now) {
    long long age = secondsBetween(modified, now);
    return age > staleSeconds || age < -staleSeconds;
}

void report(const FoundRecord &found, bool thisMachine, const struct timespec &now,
            HolderReport &holder) {
    holder = HolderReport();
    holder.known = found.parsed;
    holder.where = thisMachine ? HolderReport::thisMachine : HolderReport::otherMachine;
    if (found.parsed) {
        holder.host = printable(found.holder.host);
        holder.pid = found.holder.pid;
        holder.since = found.holder.since;
    }
    if (!thisMachine) {
        // A time ahead of now counts as no older than a renewal now.
        long long left = staleSeconds - secondsBetween(found.modified, now) + 1;
        if (left > staleSeconds + 1)
            left = staleSeconds + 1;
        holder.takenOverIn = static_cast<long>(left < 1 ? 1 : left);
    }
}

// Whether the holder of `found` may be taken over by `self`, by the rules
// of LockRecord.h; when not, `holder` says who it is.  `clockProbe` may be
// written to learn the server's time.
bool mayTakeOver(const FoundRecord &found, const LockHolder &self, int clockProbe,
                 HolderReport &holder) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (found.parsed && onThisMachine(found.holder, self)) {
        bool runs = found.holder.pid != self.pid && holderRuns(found.holder);
        if (runs)
            report(found, true, now, holder);
        return !runs;
    }
    if (staleAt(found.modified, now) && writeClockProbe(clockProbe, now) == 0 &&
        staleAt(found.modified, now))
        return true;
    report(found, false, now, holder);
    return false;
}

bool sameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Moves the record `judged`, found stale at `name`, out of the way, by
// the rules of LockRecord.h.  Returns 0 when it is gone (also when another
// run moved it first), or the errno value of the rename, of reading what
// was renamed, or of the removal.
int moveAside(int dir, const std::string &name, const FoundRecord &judged) {
    std::string aside;
    int error = renameToTemporary(dir, name, TemporaryKind::tmp, aside);
    if (error == ENOENT)
        return 0;
    if (error != 0)
        return error;
    FoundRecord moved;
    Failure failure;
    // Gone meanwhile: another run swept it.
    if ((error = readRecord(dir, aside, aside, moved, failure)) != 0)
        return error == ENOENT ? 0 : error;
    // A rename keeps the time of the last change: a record that another
    // run made, or its holder renewed, since the look differs in it.
    if (moved.text != judged.text || !sameTime(moved.modified, judged.modified)) {
        // It goes back, unless a third run made one meanwhile.
        renameNoReplace(dir, aside, name);
        return 0;
    }
    return unlinkat(dir, aside.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// Creates the record `name` of `text` with O_EXCL.  Returns 0, or the
// errno value of openat (EEXIST when there is one), the write or the sync
// (the new file then removed).
int createRecord(int dir, const std::string &name, const std::string &text) {
    Descriptor fd(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         S_IRUSR | S_IWUSR));
    if (!fd.valid())
        return errno;
    int error = writeAll(fd.get(), text.data(), text.size());
    if (error == 0)
        error = syncFile(fd.get());
    if (error != 0)
        unlinkat(dir, name.c_str(), 0);
    return error;
}

} // namespace

void describeThisProcess(LockHolder &self) {
    self = LockHolder();
    self.token = newToken();
    struct utsname names;
    if (uname(&names) == 0)
        self.host = names.nodename;
    self.boot = firstLineOf("/proc/sys/kernel/random/boot_id");
    char link[128];
    ssize_t length = readlink("/proc/self/ns/pid", link, sizeof link);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof link)
        self.pidNamespace.assign(link, static_cast<std::size_t>(length));
    self.pid = static_cast<long>(getpid());
    char state;
    processStatus(self.pid, state, self.started);
    self.since = static_cast<long long>(time(nullptr));
}

std::string recordText(const LockHolder &holder) {
    return std::string(firstLine) + "\nhost " + holder.host + "\nboot " + holder.boot +
           "\npidns " + holder.pidNamespace + "\npid " + std::to_string(holder.pid) +
           "\nstarted " + std::to_string(holder.started) + "\nsince " +
           std::to_string(holder.since) + "\ntoken " + holder.token + "\n";
}

bool parseRecord(const std::string &text, LockHolder &holder) {
    holder = LockHolder();
    std::string::size_type end = text.find('\n');
    if (end == std::string::npos || text.compare(0, end, firstLine) != 0)
        return false;
    for (std::string::size_type begin = end + 1; begin < text.size(); begin = end + 1) {
        end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(begin, end - begin);
        std::string::size_type space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (key == "host")
            holder.host = value;
        else if (key == "boot")
            holder.boot = value;
        else if (key == "pidns")
            holder.pidNamespace = value;
        else if (key == "pid")
            holder.pid = std::strtol(value.c_str(), nullptr, 10);
        else if (key == "started")
            holder.started = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "since")
            holder.since = std::strtoll(value.c_str(), nullptr, 10);
        else if (key == "token")
            holder.token = value;
    }
    return true;
}

bool onThisMachine(const LockHolder &holder, const LockHolder &self) {
    return !self.boot.empty() && !self.pidNamespace.empty() && holder.boot == self.boot &&
           holder.pidNamespace == self.pidNamespace;
}

bool holderRuns(const LockHolder &holder) {
    if (holder.pid <= 0)
        return false;
    // EPERM: it runs, as another user (root installing for this one).
    if (kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH)
        return false;
    char state;
    unsigned long long started;
    // Where /proc hides the process, it is taken to be the holder.
    if (!processStatus(holder.pid, state, started))
        return true;
    return started == holder.started && state != 'Z' && state != 'X';
}

std::string recordName(const std::string &lockName) { return lockName + recordSuffix; }

int takeRecord(int dir, const std::string &name, const std::string &path, int clockProbe,
               const LockHolder &self, bool &made, HolderReport &holder, Failure &failure) {
    made = false;
    holder = HolderReport();
    std::string text = recordText(self);
    for (int attempt = 0; attempt < takeAttempts; ++attempt) {
        int error = createRecord(dir, name, text);
        if (error == 0) {
            made = true;
            return 0;
        }
        // Where no record can be made (a read-only home, or no room for
        // it on a full disk), the flock alone keeps other runs out, as
        // before records were kept.
        if (notPermitted(error) || error == ENOSPC || error == EDQUOT || error == EFBIG)
            return 0;
        if (error != EEXIST)
            return fail(failure, error, Failure::changing, path);
        FoundRecord found;
        error = readRecord(dir, name, path, found, failure);
        if (error == ENOENT)
            continue;
        if (error != 0)
            return error;
        if (!mayTakeOver(found, self, clockProbe, holder))
            return refuse(failure, Failure::busy, Failure::changing, path);
        if ((error = moveAside(dir, name, found)) != 0)
            return fail(failure, error, Failure::changing, path);
    }
    return refuse(failure, Failure::busy, Failure::changing, path);
}

void describeHolder(int dir, const std::string &name, const LockHolder &self,
                    HolderReport &holder) {
    holder = HolderReport();
    FoundRecord found;
    Failure ignored;
    if (readRecord(dir, name, name, found, ignored) == 0 && found.parsed &&
        onThisMachine(found.holder, self) && holderRuns(found.holder)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        report(found, true, now, holder);
    }
}

bool recordIs(int dir, const char *name, const std::string &text, bool &gone) {
    gone = false;
    int fd = openRecord(dir, name, false);
    if (fd < 0) {
        gone = errno == ENOENT || errno == EINVAL;
        return false;
    }
    char buffer[recordLimit];
    ssize_t got = readStart(fd, buffer, sizeof buffer);
    close(fd);
    if (got < 0)
        return false;
    bool same = static_cast<std::size_t>(got) == text.size() &&
                std::memcmp(buffer, text.data(), text.size()) == 0;
    gone = !same;
    return same;
}

int rewriteRecord(int dir, const char *name, const std::string &text, bool &gone) {
    gone = false;
    int fd = openRecord(dir, name, true);
    if (fd < 0) {
        gone = errno == ENOENT || errno == EINVAL;
        return gone ? 0 : errno;
    }
    char buffer[recordLimit];
    ssize_t got = readStart(fd, buffer, sizeof buffer);
    ssize_t written = 0;
    int error = 0;
    if (got < 0)
        error = errno;
    else if (static_cast<std::size_t>(got) != text.size() ||
             std::memcmp(buffer, text.data(), text.size()) != 0)
        gone = true;
    else if ((written = pwrite(fd, text.data(), text.size(), 0)) < 0)
        error = errno;
    else if (static_cast<std::size_t>(written) != text.size())
        error = EIO;
    else if (fdatasync(fd) != 0)
        error = errno;
    close(fd);
    return error;
}

void removeRecord(int dir, const std::string &name, const std::string &text) {
    bool gone;
    if (recordIs(dir, name.c_str(), text, gone))
        unlinkat(dir, name.c_str(), 0);
}

} // namespace homefiles
