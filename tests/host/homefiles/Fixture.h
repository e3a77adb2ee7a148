// The fixture and helpers the home-directory file command tests share.
//
// Each test runs the commands of installer/homefiles/HomeFiles.h in a real
// interpreter on real files in a throwaway directory, which is also HOME
// while the test runs.  The helpers below make and describe files with the
// system's own calls, never through the commands under test.

#ifndef TESTS_HOST_HOMEFILES_FIXTURE_H
#define TESTS_HOST_HOMEFILES_FIXTURE_H

#include <cerrno>
#include <cstddef>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tcl.h>

namespace homefilesTest {

// A fixed time well in the past, with nanoseconds, so that a copy given the
// current time instead cannot match it by accident.
inline constexpr struct timespec oldTime = {1000000000, 123456789};

// The umask every test runs under unless it sets its own: one that shows
// whether a copy applies it (0644 becomes 0640).
inline constexpr mode_t testUmask = 027;

// Content in which every 4-byte word differs from its neighbours, so a
// block copied to the wrong offset shows.
std::string pattern(std::size_t length);

// A file with `content` and `mode`, whose times are oldTime.
void writeFile(const std::string &path, const std::string &content,
               mode_t mode = 0644);
// The content of the file at `path`, or a text in angle brackets saying
// why it could not be read.  Opened without blocking.
std::string readFile(const std::string &path);
void makeDirectory(const std::string &path, mode_t mode = 0755);
void makeLink(const std::string &contents, const std::string &path);
// A second name `path` of what is at `existing`: of a link, the link
// itself (a hard link to it).  Anyone may make one of their own link; of
// another user's only where the kernel does not protect hard links
// (fs.protected_hardlinks=0), or with CAP_FOWNER, as root.
void makeSecondName(const std::string &existing, const std::string &path);
// Whether anything, a dangling link too, is at `path`.
bool exists(const std::string &path);
// The permission bits of what is at `path` (links not followed), or -1.
mode_t modeOf(const std::string &path);
// A mode in the octal form the failure messages show.
std::string octal(mode_t mode);

// What a tree holds, keyed by path below its root: type, permissions, and
// for files the modification time and content.  Links are followed in the
// source and must not occur in a copy, which is described with lstat.
// With a mask, modes are described as a copy made under that umask must
// have them: no set-ID or sticky bits, the mask applied, and directories
// open to their owner.
inline constexpr mode_t asFound = static_cast<mode_t>(-1);
std::map<std::string, std::string> describe(const std::string &root,
                                            bool followLinks,
                                            mode_t installedUnder = asFound);

// The names in `directory`, sorted.
std::vector<std::string> names(const std::string &directory);

// The marks of the program's temporaries: disposable ones, and installed
// directories set aside while their replacement moves in.
inline const std::string temporaryMark = ".kivo-setup-tmp-";
inline const std::string setAsideMark = ".kivo-setup-old-";
inline constexpr std::size_t randomLength = 24;

// Whether `name` is `target` followed by a mark (the disposable one unless
// told) and 24 letters or digits; with an empty target, a temporary of
// anything.
bool isTemporaryName(const std::string &name, const std::string &target = "",
                     const std::string &mark = temporaryMark);

// The temporaries of anything in `directory`.
std::vector<std::string> temporaries(const std::string &directory);

// Ends the test program with a message when a call it guards does not
// return in time: a command that blocks must fail the suite, not hang it.
class Deadline {
public:
    explicit Deadline(unsigned seconds);
    ~Deadline();
};

// Runs `body` in a child process and returns its wait status.  The child
// reports through its exit status only: no assertion runs there.
template <typename Body>
int inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Writes past `bytes` fail with EFBIG while this exists, as on a file
// system that is full, instead of ending the process with SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();

private:
    struct rlimit saved_;
};

// Sources the copier may not read: root reads everything, so as root the
// commands run with the effective user and group "nobody" meanwhile.
class AsUnprivilegedUser {
public:
    AsUnprivilegedUser();
    ~AsUnprivilegedUser();
    bool failed() const { return failed_; }

private:
    bool failed_ = false;
};

// Each test gets a fresh interpreter with the commands, an empty directory
// of its own as HOME, and the umask testUmask, and holds the installation
// lock, as the installer does for its whole run: the replacing commands
// remove killed runs' temporaries, which is safe only under the lock.  The
// lock file lies beside HOME, so that HOME holds only what a test puts
// there.  Tests of the lock itself, and of commands run without it,
// release it first (withoutTheLock).
class HomeFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // The command's words as objects; the first word may name the ensemble
    // and its subcommand together ("setup copyfile"), as the tables do.
    static std::vector<Tcl_Obj *> objectsOf(const std::vector<std::string> &words);
    // Runs one command, each word taken literally; keeps its result.
    int run(std::initializer_list<std::string> words);
    int runObjects(const std::vector<Tcl_Obj *> &objects);
    int eval(const std::string &script);
    // setup writefile with `data` as a byte array, as "encoding convertto" gives.
    int writeBytes(const std::string &target, const std::string &data);
    // setup readfile; on success `bytes` holds the bytes of its result.
    int readBytes(const std::string &source, long limit, std::string &bytes);
    std::string errorCode();
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Puts a copy of the tree `source` at `target` as the installer does:
    // setup stagedirectory, then setup replacedirectory.  The result is
    // replacedirectory's (where what stood at target went), or the
    // message of the step that failed.
    int stageAndReplace(const std::string &source, const std::string &target);

    // For the tests of the lock itself, which take and release it, and of
    // commands run without it.
    void withoutTheLock();

    // A tree with what an installation directory holds: nested and empty
    // directories, an empty and a large file, a read-only directory with a
    // file in it, hidden and oddly named files.
    void makeTree(const std::string &root);

    // Stale temporaries of `name` in the test directory as killed runs
    // leave them: a file, a tree with a read-only directory, and links to
    // the file and the directory `outside`, which must survive.
    void plantStaleTemporaries(const std::string &name);
    // The file and directory the planted links lead to.
    void makeOutside();
    // Names beside a target that look like temporaries but are not its
    // own disposable ones: the user's words after the older form of the
    // mark, a random part too short, too long or with other characters,
    // another target's, and an installed directory set aside.
    void plantLookAlikes(const std::string &name);
    std::vector<std::string> lookAlikes(const std::string &name) const;

    Tcl_Interp *interp_ = nullptr;
    std::string top_;  // holds HOME and the lock file
    std::string dir_;
    std::string result_;
    std::string savedHome_;
    bool hadHome_ = false;
    mode_t savedUmask_ = 022;
};

} // namespace homefilesTest

#endif
