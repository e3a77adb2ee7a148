// The installation lock: setup lockinstallation and unlockinstallation,
// the flock and the record of its holder beside the lock file.  These
// tests take and release the lock themselves, without the one the fixture
// holds.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixture.h"

namespace homefilesTest {
namespace {

// Whether another process can take an exclusive flock on `path` now.
bool othersCanLock(const std::string &path) {
    int status = inChild([&]() {
        int fd = open(path.c_str(), O_RDWR);
        if (fd < 0)
            return 2;
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another process that holds the lock on a path while this object exists.
class OtherInstallation {
public:
    explicit OtherInstallation(const std::string &path) {
        int ready[2];
        if (pipe(ready) != 0 || pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release_[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            char locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (write(ready[1], &locked, 1) != 1)
                _exit(1);
            char ignored;
            while (read(release_[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release_[0]);
        char locked = '0';
        holding_ = read(ready[0], &locked, 1) == 1 && locked == '1';
        close(ready[0]);
    }
    ~OtherInstallation() { end(); }
    void end() {
        if (pid_ <= 0)
            return;
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
    bool holding_ = false;
};

// Whether another process can take an exclusive flock on the directory
// `path` now.
bool othersCanLockDirectory(const std::string &path) {
    int status = inChild([&]() {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return 2;
        return flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A process that runs, doing nothing, while this object exists.
class LiveProcess {
public:
    LiveProcess() {
        if (pipe(release_) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(release_[1]);
            char ignored;
            while (read(release_[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(release_[0]);
    }
    ~LiveProcess() {
        if (pid_ <= 0)
            return;
        close(release_[1]);
        waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

// What this machine's records say of it: the boot id, the pid namespace,
// the host name, and the start of a process in clock ticks after boot.
std::string firstLineOf(const std::string &path) {
    std::string text = readFile(path);
    return text.substr(0, text.find('\n'));
}
std::string bootId() { return firstLineOf("/proc/sys/kernel/random/boot_id"); }
std::string pidNamespace() {
    char link[128] = {};
    ssize_t length = readlink("/proc/self/ns/pid", link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : "";
}
std::string hostName() {
    struct utsname names;
    return uname(&names) == 0 ? names.nodename : "";
}
unsigned long long startOf(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::string::size_type field = stat.rfind(')');
    // The start is field 22; field 3 follows the parenthesis.
    for (int number = 2; number < 22 && field != std::string::npos; ++number)
        field = stat.find(' ', field + 1);
    return field == std::string::npos ? 0 : std::strtoull(stat.c_str() + field + 1, nullptr, 10);
}

// A holder's record, in the format every run writes and reads.
struct Record {
    std::string host;
    std::string boot;
    std::string pidns;
    long pid;
    unsigned long long started;
    long long since;

    std::string text() const {
        return "kivo setup installation lock holder\nhost " + host + "\nboot " + boot +
               "\npidns " + pidns + "\npid " + std::to_string(pid) + "\nstarted " +
               std::to_string(started) + "\nsince " + std::to_string(since) +
               "\ntoken abcdefghijklmnopqrstuvwx\n";
    }
};

// A record of this machine for the process `pid`, or of another machine.
Record thisMachine(pid_t pid) {
    return {hostName(), bootId(), pidNamespace(), pid, startOf(pid), 1797000000};
}
Record otherMachine() {
    return {"ws2.example", "0f4c6d9e-5a17-4b7e-9c1f-0123456789ab", pidNamespace(), 4242, 777,
            1797000000};
}

// Gives what is at `path` the modification time `seconds` from now.
void setModifiedIn(const std::string &path, long seconds) {
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[1]);
    times[1].tv_sec += seconds;
    times[0] = times[1];
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

long long modifiedSeconds(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_mtim.tv_sec) : -1;
}

// The time `seconds` as the messages show it.
std::string localTime(long long seconds) {
    time_t time = static_cast<time_t>(seconds);
    struct tm parts;
    char text[64];
    localtime_r(&time, &parts);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// setup lockinstallation, setup unlockinstallation

TEST_F(HomeFiles, LockInstallationHoldsTheLockUntilUnlocked) {
    withoutTheLock();
    std::string lock = path(".kivorc.lock");
    std::string record = path(".kivorc.lock.holder");
    long long before = static_cast<long long>(std::time(nullptr));
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", "~/.kivorc.lock"})) << result_;
    EXPECT_EQ("", result_);
    EXPECT_EQ(octal(0600), octal(modeOf(lock)));
    EXPECT_FALSE(othersCanLock(lock));
    // The record names this process, on this machine, and when it began.
    EXPECT_EQ(octal(0600), octal(modeOf(record)));
    std::string text = readFile(record);
    Record self = thisMachine(getpid());
    self.since = before;
    std::string expected = self.text();
    std::string::size_type since = text.find("\nsince ");
    ASSERT_NE(std::string::npos, since) << text;
    EXPECT_EQ(expected.substr(0, expected.find("\nsince ")), text.substr(0, since));
    long long taken = std::atoll(text.c_str() + since + 7);
    EXPECT_LE(before, taken);
    EXPECT_GE(before + 2, taken);
    EXPECT_NE(std::string::npos, text.find("\ntoken ", since)) << text;
    // Again while held: nothing changes, it is still held.
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", lock})) << result_;
    EXPECT_FALSE(othersCanLock(lock));

    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"})) << result_;
    EXPECT_TRUE(othersCanLock(lock));
    // The file stays: deleting it would let two runs lock two files.
    EXPECT_TRUE(exists(lock));
    EXPECT_FALSE(exists(record));
    EXPECT_EQ(TCL_OK, run({"setup", "unlockinstallation"})) << result_;

    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", lock})) << result_;
    EXPECT_FALSE(othersCanLock(lock));
}

TEST_F(HomeFiles, LockInstallationFailsWhileAnotherInstallationRuns) {
    withoutTheLock();
    std::string lock = path(".kivorc.lock");
    writeFile(lock, "", 0600);
    {
        OtherInstallation other(lock);
        ASSERT_TRUE(other.holding());
        ASSERT_EQ(TCL_ERROR, run({"setup", "lockinstallation", lock}));
        EXPECT_EQ("another installation is running (\"" + lock + "\" is locked)", result_);
        EXPECT_EQ("KIVO BUSY", errorCode());
        // Still the other's after the failed attempt; with its record
        // there, the message says who holds it.
        Record record = thisMachine(other.pid());
        writeFile(lock + ".holder", record.text(), 0600);
        ASSERT_EQ(TCL_ERROR, run({"setup", "lockinstallation", lock}));
        EXPECT_EQ("another installation is running (\"" + lock + "\" is locked by process " +
                      std::to_string(other.pid()) + " of this machine since " +
                      localTime(record.since) + ")",
                  result_);
        EXPECT_EQ("KIVO BUSY {machine this host " + record.host + " pid " +
                      std::to_string(other.pid()) + " since 1797000000}",
                  errorCode());
        ASSERT_EQ(0, unlink((lock + ".holder").c_str()));
    }
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", lock})) << result_;
    OtherInstallation late(lock);
    EXPECT_FALSE(late.holding());
}

TEST_F(HomeFiles, LockInstallationTakesOnlyARegularFile) {
    withoutTheLock();
    makeOutside();
    makeLink(path("outside/file"), path("filelink"));
    makeLink(path("outside/new"), path("dangling"));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeDirectory(path("directory"));
    struct Case {
        const char *name;
        std::string message;  // after the path in quotes
        std::string errorCode;
    } cases[] = {
        {"filelink", "\"%s\" is a symbolic link", "KIVO NOTFILE {symbolic link}"},
        {"dangling", "\"%s\" is a symbolic link", "KIVO NOTFILE {symbolic link}"},
        {"fifo", "\"%s\" is a named pipe", "KIVO NOTFILE {named pipe}"},
        {"directory", "\"%s\" is a directory", "KIVO NOTFILE directory"},
        {"missing/lock", "couldn't open \"%s\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
    };
    std::map<std::string, std::string> before = describe(dir_, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run({"set", "::errorCode", "NONE"});
        {
            Deadline deadline(5);
            ASSERT_EQ(TCL_ERROR, run({"setup", "lockinstallation", path(c.name)}));
        }
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message.c_str(), path(c.name).c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_EQ(c.errorCode, errorCode());
        EXPECT_EQ(before, describe(dir_, false));
    }
    EXPECT_TRUE(othersCanLock(path("outside/file")));
}

TEST_F(HomeFiles, LockInstallationNeedsNoWritableHome) {
    withoutTheLock();
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to act as another user in a home of root's";
    // The home is root's and closed to writing for the user of the runs.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    std::string existing = path("existing.lock");
    writeFile(existing, "", 0644);
    int codes[2];
    {
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        // A lock file that is there but not the user's to write.
        codes[0] = run({"setup", "lockinstallation", existing});
    }
    EXPECT_EQ(TCL_OK, codes[0]) << result_;
    EXPECT_FALSE(othersCanLock(existing));
    EXPECT_TRUE(othersCanLockDirectory(dir_));
    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"}));
    EXPECT_TRUE(othersCanLock(existing));
    {
        AsUnprivilegedUser user;
        // None there, and none can be made: the directory is locked.
        codes[1] = run({"setup", "lockinstallation", path("missing.lock")});
    }
    EXPECT_EQ(TCL_OK, codes[1]) << result_;
    EXPECT_FALSE(exists(path("missing.lock")));
    EXPECT_FALSE(othersCanLockDirectory(dir_));
    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"}));
    EXPECT_TRUE(othersCanLockDirectory(dir_));
}

// ---------------------------------------------------------------------------
// The record of the holder, for the runs of other machines

TEST_F(HomeFiles, LockInstallationJudgesTheRecordItFinds) {
    withoutTheLock();
    std::string lock = path(".kivorc.lock");
    std::string record = lock + ".holder";
    LiveProcess live;
    ASSERT_GT(live.pid(), 0);
    pid_t ended;
    {
        LiveProcess gone;
        ended = gone.pid();
    }
    Record pidTakenAgain = thisMachine(live.pid());
    pidTakenAgain.started += 1;
    Record another = otherMachine();
    std::string anotherSince = localTime(another.since);
    struct Case {
        const char *name;
        std::string text;
        long modifiedIn;       // seconds from now
        bool takenOver;
        std::string message;   // after "another installation is running (\"LOCK\" is locked"
        std::string errorCode; // "" when taken over; else a pattern, "%ld" the seconds left
    } cases[] = {
        {"this machine, its process ended", thisMachine(ended).text(), 0, true, "", ""},
        {"this machine, its pid now another process's", pidTakenAgain.text(), 0, true, "", ""},
        {"this machine, its process runs", thisMachine(live.pid()).text(), -600, false,
         " by process " + std::to_string(live.pid()) + " of this machine since " +
             localTime(1797000000) + ")",
         "KIVO BUSY {machine this host " + hostName() + " pid " + std::to_string(live.pid()) +
             " since 1797000000}"},
        {"another machine, renewed 10 s ago", another.text(), -10, false,
         " by a run on ws2.example since " + anotherSince +
             "; if that run was stopped, its lock is taken over in %ld s)",
         "KIVO BUSY {machine other host ws2.example pid 4242 since 1797000000 takeover %ld}"},
        // A second past the 90 s, and one for the file system's clock,
        // which may lag the system's by a tick.
        {"another machine, renewed 92 s ago", another.text(), -92, true, "", ""},
        {"another machine, its time 2 minutes ahead", another.text(), 120, true, "", ""},
        {"no record yet: its maker is writing it", "", -10, false,
         " by a run on another machine; if that run was stopped, its lock is taken over in %ld s)",
         "KIVO BUSY {machine other takeover %ld}"},
        {"no record, for 92 s", "", -92, true, "", ""},
        {"another text", "some notes\n", -92, true, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // As a run has left it: the lock file there, not locked.
        writeFile(lock, "", 0600);
        writeFile(record, c.text, 0600);
        setModifiedIn(record, c.modifiedIn);
        std::map<std::string, std::string> before = describe(dir_, false);
        int code = run({"setup", "lockinstallation", lock});
        if (c.takenOver) {
            EXPECT_EQ(TCL_OK, code) << result_;
            EXPECT_EQ(thisMachine(getpid()).text().substr(0, 60), readFile(record).substr(0, 60));
            EXPECT_EQ(std::vector<std::string>(), temporaries(dir_));
            ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"}));
            EXPECT_FALSE(exists(record));
        } else {
            ASSERT_EQ(TCL_ERROR, code);
            // The seconds left until the record is 90 s old, and one: a
            // second may have passed between the record's time and the look.
            std::string prefix = "another installation is running (\"" + lock + "\" is locked";
            std::string shown = result_, shownCode = errorCode();
            char message[512], expectedCode[512];
            for (long left : {91 + c.modifiedIn, 90 + c.modifiedIn}) {
                std::snprintf(message, sizeof message, c.message.c_str(), left);
                std::snprintf(expectedCode, sizeof expectedCode, c.errorCode.c_str(), left);
                if (shown == prefix + message)
                    break;
            }
            EXPECT_EQ(prefix + message, shown);
            EXPECT_EQ(expectedCode, shownCode);
            // Nothing changed: not the record, nor the lock file's time.
            EXPECT_EQ(before, describe(dir_, false));
            EXPECT_TRUE(othersCanLock(lock));
        }
        unlink(record.c_str());
    }
}

TEST_F(HomeFiles, LockInstallationRefusesARecordThatIsNoFile) {
    withoutTheLock();
    makeOutside();
    std::string lock = path(".kivorc.lock");
    std::string record = lock + ".holder";
    struct Case {
        const char *name;
        std::string kind;
        std::string errorCode;
    } cases[] = {
        {"a symbolic link", "symbolic link", "KIVO NOTFILE {symbolic link} ~/.kivorc.lock.holder"},
        {"a directory", "directory", "KIVO NOTFILE directory ~/.kivorc.lock.holder"},
    };
    writeFile(lock, "", 0600);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kind == "directory")
            makeDirectory(record);
        else
            makeLink(path("outside/file"), record);
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_ERROR, run({"setup", "lockinstallation", "~/.kivorc.lock"}));
        EXPECT_EQ("\"~/.kivorc.lock.holder\" is a " + c.kind, result_);
        EXPECT_EQ(c.errorCode, errorCode());
        EXPECT_EQ(before, describe(dir_, false));
        EXPECT_TRUE(othersCanLock(lock));
        ASSERT_EQ(TCL_OK, run({"file", "delete", record}));
    }
}

TEST_F(HomeFiles, LockInstallationRenewsItsRecordWhileHeld) {
    withoutTheLock();
    std::string record = path(".kivorc.lock.holder");
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", path(".kivorc.lock")})) << result_;
    std::string text = readFile(record);
    setModifiedIn(record, -60);
    long long old = modifiedSeconds(record);
    // Renewed within renewalSeconds, 5, by rewriting it: the same text,
    // and the time of the write.
    for (int tenths = 0; tenths < 80 && modifiedSeconds(record) == old; ++tenths)
        usleep(100000);
    EXPECT_LE(static_cast<long long>(std::time(nullptr)) - 2, modifiedSeconds(record));
    EXPECT_EQ(text, readFile(record));
}

TEST_F(HomeFiles, AnInstallationThatLostItsLockSweepsNothingAndRemovesNoRecordButItsOwn) {
    withoutTheLock();
    makeOutside();
    std::string record = path(".kivorc.lock.holder");
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", path(".kivorc.lock")})) << result_;
    // A run of another machine took the lock over, while this one stood
    // still for longer than the record lives: its record is there now, and
    // it may be writing temporaries.
    std::string taken = otherMachine().text();
    ASSERT_EQ(0, unlink(record.c_str()));
    writeFile(record, taken, 0600);
    plantStaleTemporaries("notes");
    std::vector<std::string> planted = temporaries(dir_);
    ASSERT_EQ(TCL_ERROR, writeBytes(path("notes"), "mine\n"));
    EXPECT_EQ("error writing \"" + path("notes") + "\": no locks available", result_);
    EXPECT_EQ(planted, temporaries(dir_));
    EXPECT_FALSE(exists(path("notes")));
    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"}));
    EXPECT_EQ(taken, readFile(record));
}

} // namespace homefilesTest
