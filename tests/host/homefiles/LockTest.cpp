// The installation lock: setup lockinstallation and unlockinstallation.
// These tests take and release the lock themselves, without the one the
// fixture holds.

#include <cerrno>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

} // namespace

// ---------------------------------------------------------------------------
// setup lockinstallation, setup unlockinstallation

TEST_F(HomeFiles, LockInstallationHoldsTheLockUntilUnlocked) {
    withoutTheLock();
    std::string lock = path(".kivorc.lock");
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", "~/.kivorc.lock"})) << result_;
    EXPECT_EQ("", result_);
    EXPECT_EQ(octal(0600), octal(modeOf(lock)));
    EXPECT_FALSE(othersCanLock(lock));
    // Again while held: nothing changes, it is still held.
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", lock})) << result_;
    EXPECT_FALSE(othersCanLock(lock));

    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"})) << result_;
    EXPECT_TRUE(othersCanLock(lock));
    // The file stays: deleting it would let two runs lock two files.
    EXPECT_TRUE(exists(lock));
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
        // Still the other's after the failed attempt.
        ASSERT_EQ(TCL_ERROR, run({"setup", "lockinstallation", lock}));
        EXPECT_EQ("KIVO BUSY", errorCode());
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

} // namespace homefilesTest
