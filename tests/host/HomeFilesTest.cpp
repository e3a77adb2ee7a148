// The home-directory file commands against a real interpreter and real
// files in a throwaway directory, which is also HOME while a test runs.

#include "installer/HomeFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/Tcl.h"

namespace {

// A fixed time well in the past, with nanoseconds, so that a copy given the
// current time instead cannot match it by accident.
const struct timespec oldTime = {1000000000, 123456789};

// The umask every test runs under unless it sets its own: one that shows
// whether a copy applies it (0644 becomes 0640).
const mode_t testUmask = 027;

// Content in which every 4-byte word differs from its neighbours, so a
// block copied to the wrong offset shows.
std::string pattern(std::size_t length) {
    std::string text(length, '\0');
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        text[i] = static_cast<char>(state >> 24);
    }
    return text;
}

void writeFile(const std::string &path, const std::string &content,
               mode_t mode = 0644) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(content.size()),
              write(fd, content.data(), content.size()));
    ASSERT_EQ(0, fchmod(fd, mode));
    struct timespec times[2] = {oldTime, oldTime};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
}

std::string readFile(const std::string &path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return "<unreadable: " + std::string(std::strerror(errno)) + ">";
    char buffer[65536];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(count));
    close(fd);
    return content;
}

void makeDirectory(const std::string &path, mode_t mode = 0755) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path << ": " << std::strerror(errno);
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

void makeLink(const std::string &contents, const std::string &path) {
    ASSERT_EQ(0, symlink(contents.c_str(), path.c_str())) << path;
}

bool exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

mode_t modeOf(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return static_cast<mode_t>(-1);
    return info.st_mode & 07777;
}

// A mode in the octal form the failure messages show.
std::string octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// What a tree holds, keyed by path below its root: type, permissions, and
// for files the modification time and content.  Links are followed in the
// source and must not occur in a copy, which is described with lstat.
// With a mask, modes are described as a copy made under that umask must
// have them: no set-ID or sticky bits, the mask applied, and directories
// open to their owner.
const mode_t asFound = static_cast<mode_t>(-1);

std::map<std::string, std::string> describe(const std::string &root,
                                            bool followLinks,
                                            mode_t installedUnder = asFound) {
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string relative = pending.back();
        pending.pop_back();
        std::string path = root + relative;
        struct stat info;
        if ((followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
            tree[relative] = "missing";
            continue;
        }
        mode_t mode = info.st_mode & 07777;
        if (installedUnder != asFound) {
            mode &= 0777 & ~installedUnder;
            if (S_ISDIR(info.st_mode))
                mode |= 0700;
        }
        if (S_ISDIR(info.st_mode)) {
            tree[relative] = "directory " + octal(mode);
            // The tests run as root, who reads read-only directories too.
            DIR *directory = opendir(path.c_str());
            if (directory == nullptr)
                continue;
            while (struct dirent *entry = readdir(directory)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    pending.push_back(relative + "/" + name);
            }
            closedir(directory);
        } else if (S_ISREG(info.st_mode)) {
            tree[relative] = "file " + octal(mode) + " " +
                             std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + " " +
                             readFile(path);
        } else {
            tree[relative] = S_ISLNK(info.st_mode) ? "link" : "other";
        }
    }
    return tree;
}

std::vector<std::string> names(const std::string &directory) {
    std::vector<std::string> list;
    if (DIR *handle = opendir(directory.c_str())) {
        while (struct dirent *entry = readdir(handle)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                list.push_back(name);
        }
        closedir(handle);
    }
    std::sort(list.begin(), list.end());
    return list;
}

// The marks of the program's temporaries: disposable ones, and installed
// directories set aside while their replacement moves in.
const std::string temporaryMark = ".kivo-setup-tmp-";
const std::string setAsideMark = ".kivo-setup-old-";
const std::size_t randomLength = 24;

// Whether `name` is `target` followed by a mark (the disposable one unless
// told) and 24 letters or digits; with an empty target, a temporary of
// anything.
bool isTemporaryName(const std::string &name, const std::string &target = "",
                     const std::string &mark = temporaryMark) {
    if (name.size() <= mark.size() + randomLength)
        return false;
    std::size_t at = name.size() - randomLength - mark.size();
    if (name.compare(at, mark.size(), mark) != 0 ||
        (!target.empty() && name.substr(0, at) != target))
        return false;
    return std::all_of(name.end() - randomLength, name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// The temporaries of anything in `directory`.
std::vector<std::string> temporaries(const std::string &directory) {
    std::vector<std::string> found;
    for (const std::string &name : names(directory))
        if (isTemporaryName(name))
            found.push_back(name);
    return found;
}

// Ends the test program with a message when a call it guards does not
// return in time: a command that blocks must fail the suite, not hang it.
class Deadline {
public:
    explicit Deadline(unsigned seconds) {
        std::signal(SIGALRM, expired);
        alarm(seconds);
    }
    ~Deadline() {
        alarm(0);
        std::signal(SIGALRM, SIG_DFL);
    }

private:
    static void expired(int) {
        const char message[] = "\nFAILED: a command blocked past its deadline\n";
        ssize_t ignored = write(2, message, sizeof message - 1);
        (void)ignored;
        _exit(1);
    }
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
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, SIG_DFL);
    }

private:
    struct rlimit saved_;
};

// Sources the copier may not read: root reads everything, so as root the
// commands run with the effective user and group "nobody" meanwhile.
class AsUnprivilegedUser {
public:
    AsUnprivilegedUser() {
        if (geteuid() != 0)
            return;
        switched_ = setegid(65534) == 0 && seteuid(65534) == 0;
        failed_ = !switched_;
    }
    ~AsUnprivilegedUser() {
        if (geteuid() != 0 && getuid() == 0) {
            EXPECT_EQ(0, seteuid(0));
            EXPECT_EQ(0, setegid(0));
        }
    }
    bool failed() const { return failed_; }

private:
    bool switched_ = false;
    bool failed_ = false;
};

// Each test gets a fresh interpreter with the commands, an empty directory
// of its own as HOME, and the umask testUmask, and holds the installation
// lock, as the installer does for its whole run: the replacing commands
// remove killed runs' temporaries, which is safe only under the lock.  The
// lock file lies beside HOME, so that HOME holds only what a test puts
// there.  Tests of the lock itself release it first (withoutTheLock).
class HomeFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Tcl_FindExecutable(nullptr); }

    void SetUp() override {
        char pattern[] = "/tmp/homefiles-test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        top_ = pattern;
        // Open to the unprivileged user of some tests, as /tmp is.
        ASSERT_EQ(0, chmod(top_.c_str(), 0755));
        dir_ = top_ + "/home";
        ASSERT_EQ(0, mkdir(dir_.c_str(), 0700)) << std::strerror(errno);
        ASSERT_EQ(0, chmod(dir_.c_str(), 0700));
        if (const char *home = std::getenv("HOME"))
            savedHome_ = home, hadHome_ = true;
        setenv("HOME", dir_.c_str(), 1);
        savedUmask_ = umask(testUmask);
        interp_ = Tcl_CreateInterp();
        Tcl::init(interp_, "setup");
        homeFiles::registerCommands(Tcl::instance());
        ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", top_ + "/installation.lock"}))
            << result_;
    }
    void TearDown() override {
        run({"setup", "unlockinstallation"});
        run({"file", "delete", "-force", top_});
        Tcl::init(nullptr, nullptr);
        Tcl_DeleteInterp(interp_);
        umask(savedUmask_);
        if (hadHome_)
            setenv("HOME", savedHome_.c_str(), 1);
        else
            unsetenv("HOME");
    }

    // Runs one command, each word taken literally; keeps its result.
    // The command's words as objects; the first word may name the ensemble
    // and its subcommand together ("setup copyfile"), as the tables do.
    static std::vector<Tcl_Obj *> objectsOf(const std::vector<std::string> &words) {
        std::vector<Tcl_Obj *> objects;
        for (const std::string &word : words) {
            std::size_t space = word.find(' ');
            if (objects.empty() && space != std::string::npos) {
                objects.push_back(Tcl_NewStringObj(word.c_str(), space));
                objects.push_back(Tcl_NewStringObj(word.c_str() + space + 1, -1));
            } else {
                objects.push_back(Tcl_NewStringObj(word.c_str(), -1));
            }
        }
        return objects;
    }
    int run(std::initializer_list<std::string> words) {
        return runObjects(objectsOf(words));
    }
    int runObjects(const std::vector<Tcl_Obj *> &objects) {
        for (Tcl_Obj *object : objects)
            Tcl_IncrRefCount(object);
        int code = Tcl_EvalObjv(interp_, static_cast<int>(objects.size()),
                                objects.data(), TCL_EVAL_GLOBAL);
        result_ = Tcl_GetStringResult(interp_);
        for (Tcl_Obj *object : objects)
            Tcl_DecrRefCount(object);
        return code;
    }
    int eval(const std::string &script) {
        int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
        result_ = Tcl_GetStringResult(interp_);
        return code;
    }
    // setup writefile with `data` as a byte array, as "encoding convertto" gives.
    int writeBytes(const std::string &target, const std::string &data) {
        return runObjects({Tcl_NewStringObj("setup", -1),
                           Tcl_NewStringObj("writefile", -1),
                           Tcl_NewStringObj(target.c_str(), -1),
                           Tcl_NewByteArrayObj(
                               reinterpret_cast<const unsigned char *>(data.data()),
                               static_cast<int>(data.size()))});
    }
    // setup readfile; on success `bytes` holds the bytes of its result.
    int readBytes(const std::string &source, long limit, std::string &bytes) {
        int code = run({"setup", "readfile", source, std::to_string(limit)});
        if (code == TCL_OK) {
            int length = 0;
            const unsigned char *data =
                Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp_), &length);
            bytes.assign(reinterpret_cast<const char *>(data),
                         static_cast<std::size_t>(length));
        }
        return code;
    }
    std::string errorCode() {
        const char *code = Tcl_GetVar(interp_, "errorCode", TCL_GLOBAL_ONLY);
        return code ? code : "";
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Puts a copy of the tree `source` at `target` as the installer does:
    // setup stagedirectory, then setup replacedirectory.  The result is
    // replacedirectory's (where what stood at target went), or the
    // message of the step that failed.
    int stageAndReplace(const std::string &source, const std::string &target) {
        int code = run({"setup", "stagedirectory", source, target});
        if (code != TCL_OK)
            return code;
        return run({"setup", "replacedirectory", result_, target});
    }

    // For the tests of the lock itself, which take and release it.
    void withoutTheLock() { ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"})) << result_; }

    // A tree with what an installation directory holds: nested and empty
    // directories, an empty and a large file, a read-only directory with a
    // file in it, hidden and oddly named files.
    void makeTree(const std::string &root) {
        makeDirectory(root);
        writeFile(root + "/index.html", "<html>index</html>\n");
        writeFile(root + "/empty", "");
        writeFile(root + "/large.bin", pattern(3 * 1024 * 1024 + 17), 0640);
        writeFile(root + "/.hidden", "hidden\n", 0600);
        writeFile(root + "/~tilde", "a name, not a home directory\n");
        writeFile(root + "/gr\xc3\xbc\xc3\x9f" "e with space", "utf-8 name\n");
        writeFile(root + "/run.sh", "#!/bin/sh\n", 0755);
        makeDirectory(root + "/a");
        makeDirectory(root + "/a/b");
        makeDirectory(root + "/a/b/c", 0700);
        writeFile(root + "/a/b/c/deep.txt", "deep\n", 0444);
        makeDirectory(root + "/emptydir", 0750);
        makeDirectory(root + "/readonly");
        writeFile(root + "/readonly/inside", "inside\n");
        ASSERT_EQ(0, chmod((root + "/readonly").c_str(), 0555));
    }

    // Stale temporaries of `name` in the test directory as killed runs
    // leave them: a file, a tree with a read-only directory, and links to
    // the file and the directory `outside`, which must survive.
    void plantStaleTemporaries(const std::string &name) {
        const std::string stale = name + temporaryMark;
        writeFile(path(stale + "Ab12Cd34Ef56Gh78Ij90Kl12"), "half written");
        makeDirectory(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz"));
        makeDirectory(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz/ro"));
        writeFile(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz/ro/file"), "x");
        ASSERT_EQ(0, chmod(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz/ro").c_str(), 0555));
        makeLink(path("outside/file"), path(stale + "LINK01LINK01LINK01LINK01"));
        makeLink(path("outside"), path(stale + "LINK02LINK02LINK02LINK02"));
    }
    // The file and directory the planted links lead to.
    void makeOutside() {
        makeDirectory(path("outside"));
        writeFile(path("outside/file"), "outside, must stay\n", 0644);
        writeFile(path("outside/other"), "must stay too\n", 0644);
    }
    // Names beside a target that look like temporaries but are not its
    // own disposable ones: the user's words after the older form of the
    // mark, a random part too short, too long or with other characters,
    // another target's, and an installed directory set aside.
    void plantLookAlikes(const std::string &name) {
        for (const std::string &other : lookAlikes(name))
            writeFile(path(other), "not a temporary of " + name);
    }
    std::vector<std::string> lookAlikes(const std::string &name) const {
        std::vector<std::string> list = {
            name + ".new",
            name + ".setup-abc123",
            name + ".setup-backup",
            name + temporaryMark + "abc123",
            name + temporaryMark + "abcdefghijklmnopqrstuvwx1",
            name + temporaryMark + "abcdefghijklmnopqrstuv_x",
            name + "x" + temporaryMark + "abcdefghijklmnopqrstuvwx",
            "x" + name + temporaryMark + "abcdefghijklmnopqrstuvwx",
            name + setAsideMark + "abcdefghijklmnopqrstuvwx",
        };
        std::sort(list.begin(), list.end());
        return list;
    }

    Tcl_Interp *interp_ = nullptr;
    std::string top_;  // holds HOME and the lock file
    std::string dir_;
    std::string result_;
    std::string savedHome_;
    bool hadHome_ = false;
    mode_t savedUmask_ = 022;
};

// ---------------------------------------------------------------------------
// setup copyfile

TEST_F(HomeFiles, CopyFileKeepsContentAndTimes) {
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0640},
        {"text", "one line\n", 0600},
        {"program", "#!/bin/sh\nexit 0\n", 0750},
        {"readonly", "read only\n", 0440},
        {"large", pattern(5 * 1024 * 1024 + 3), 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = path(c.name);
        std::string target = path(std::string(c.name) + ".copy");
        writeFile(source, c.content, c.mode);
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", source, target})) << result_;
        EXPECT_EQ("", result_);
        EXPECT_EQ(describe(source, false)[""], describe(target, false)[""]);
    }
}

// With a trailer, the new file is the source's content and the trailer's
// bytes, made whole before it takes the target's place: a new file with a
// time of its own and the source's mode.
TEST_F(HomeFiles, CopyFileWithATrailerAppendsItsBytes) {
    const std::string content = pattern(200 * 1024);
    const std::string trailer("\n# trailer\0\xff\n", 14);
    writeFile(path("source"), content, 0644);
    writeFile(path("target"), "the old file\n", 0600);
    ASSERT_EQ(TCL_OK, runObjects({Tcl_NewStringObj("setup", -1),
                                  Tcl_NewStringObj("copyfile", -1),
                                  Tcl_NewStringObj(path("source").c_str(), -1),
                                  Tcl_NewStringObj(path("target").c_str(), -1),
                                  Tcl_NewByteArrayObj(
                                      reinterpret_cast<const unsigned char *>(trailer.data()),
                                      static_cast<int>(trailer.size()))}))
        << result_;
    EXPECT_EQ(content + trailer, readFile(path("target")));
    EXPECT_EQ(octal(0644 & ~testUmask), octal(modeOf(path("target"))));
    struct stat info;
    ASSERT_EQ(0, stat(path("target").c_str(), &info));
    EXPECT_NE(oldTime.tv_sec, info.st_mtim.tv_sec);
    EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
}

// Set-ID and sticky bits never reach the user's copy, the umask always
// does; a directory stays open to its owner.  The same rules for a file
// copied alone and for the files of a tree put in place.
TEST_F(HomeFiles, CopiesGetTheUsersModes) {
    struct Case {
        mode_t source;
        mode_t umask;
        mode_t file;       // setup copyfile and files in a staged tree
        mode_t directory;  // directories in a staged tree
    } cases[] = {
        {04755, 022, 0755, 0755},
        {02775, 022, 0755, 0755},
        {06777, 000, 0777, 0777},
        {01777, 022, 0755, 0755},
        {0666, 022, 0644, 0744},
        {0666, 002, 0664, 0764},
        {0777, 077, 0700, 0700},
        {0555, 022, 0555, 0755},
        {0500, 027, 0500, 0700},
        {0444, 000, 0444, 0744},
        {0000, 022, 0000, 0700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("source " + octal(c.source) + ", umask " + octal(c.umask));
        run({"file", "delete", "-force", path("source"), path("file"), path("tree"),
             path("copy")});
        writeFile(path("source"), "content\n", c.source);
        makeDirectory(path("tree"));
        writeFile(path("tree/file"), "content\n", c.source);
        makeDirectory(path("tree/dir"));
        writeFile(path("tree/dir/inner"), "inner\n", 0644);
        ASSERT_EQ(0, chmod(path("tree/dir").c_str(), c.source));
        umask(c.umask);
        int fileCode = run({"setup", "copyfile", path("source"), path("file")});
        std::string fileResult = result_;
        int treeCode = stageAndReplace(path("tree"), path("copy"));
        std::string treeResult = result_;
        umask(testUmask);
        ASSERT_EQ(TCL_OK, fileCode) << fileResult;
        ASSERT_EQ(TCL_OK, treeCode) << treeResult;
        EXPECT_EQ(octal(c.file), octal(modeOf(path("file"))));
        EXPECT_EQ(octal(c.file), octal(modeOf(path("copy/file"))));
        EXPECT_EQ(octal(c.directory), octal(modeOf(path("copy/dir"))));
        EXPECT_EQ("inner\n", readFile(path("copy/dir/inner")));
    }
}

TEST_F(HomeFiles, CopyFileReplacesWhatIsAtTheTarget) {
    makeOutside();
    writeFile(path("source"), "new\n", 0644);
    // Longer, read-only old content: the copy must be the new content only.
    writeFile(path("file"), "old content, longer than the new one\n", 0444);
    // A link at the target is replaced, not written through, a link to a
    // directory too.
    makeLink(path("outside/file"), path("link"));
    makeLink(path("outside"), path("dirlink"));
    // Neither is a second name of the old file written through.
    writeFile(path("hard"), "must stay too\n");
    ASSERT_EQ(0, link(path("hard").c_str(), path("hardlink").c_str()));
    // What killed runs left beside the target goes, links at those names
    // removed and never followed; what merely looks similar stays.
    plantStaleTemporaries("file");
    plantStaleTemporaries("link");
    plantLookAlikes("file");
    std::map<std::string, std::string> outside = describe(path("outside"), false);

    for (const char *target : {"file", "link", "dirlink", "hardlink"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("source"), path(target)})) << result_;
        EXPECT_EQ(describe(path("source"), false, testUmask)[""],
                  describe(path(target), false)[""]);
    }
    EXPECT_EQ(outside, describe(path("outside"), false));
    EXPECT_EQ("must stay too\n", readFile(path("hard")));
    std::vector<std::string> expected{"dirlink", "file", "hard", "hardlink", "link",
                                      "outside", "source"};
    for (const std::string &name : lookAlikes("file"))
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
    EXPECT_EQ("not a temporary of file", readFile(path("file.new")));
}

// /proc gives the kernel's copy nothing: the content must come by read().
TEST_F(HomeFiles, CopyFileReadsWhatTheKernelCannotCopy) {
    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", "/proc/version", path("version")})) << result_;
    EXPECT_EQ(readFile("/proc/version"), readFile(path("version")));
    EXPECT_NE("", readFile(path("version")));
}

TEST_F(HomeFiles, CopyFileOntoItselfLeavesTheFile) {
    writeFile(path("file"), "same\n", 0640);
    ASSERT_EQ(0, link(path("file").c_str(), path("second").c_str()));
    for (const char *target : {"file", "second"}) {
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path("file"), path(target)})) << result_;
        EXPECT_EQ("same\n", readFile(path("file")));
    }
}

TEST_F(HomeFiles, CopyFileFollowsSourceLinks) {
    makeDirectory(path("real"));
    writeFile(path("real/file"), "the content\n", 0640);
    makeLink("real", path("dirlink"));
    makeLink("real/file", path("relative"));
    makeLink(path("real/file"), path("absolute"));
    makeLink("relative", path("chain"));
    // A relative link inside a linked directory is relative to that
    // directory.
    makeLink("file", path("real/sibling"));
    for (const char *source : {"relative", "absolute", "chain", "dirlink/sibling"}) {
        SCOPED_TRACE(source);
        std::string target = path("copy");
        ASSERT_EQ(TCL_OK, run({"setup", "copyfile", path(source), target})) << result_;
        EXPECT_EQ(describe(path("real/file"), false)[""],
                  describe(target, false)[""]);
        ASSERT_EQ(0, unlink(target.c_str()));
    }
}

TEST_F(HomeFiles, CopyFileFailsWithoutTouchingTheTarget) {
    writeFile(path("file"), "content\n");
    makeDirectory(path("directory"));
    makeLink("nowhere", path("dangling"));
    makeLink("loop2", path("loop1"));
    makeLink("loop1", path("loop2"));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeLink("directory", path("dirlink"));
    writeFile(path("old"), "old\n", 0600);

    struct Case {
        const char *source;
        const char *target;
        const char *message;  // %s: the directory of the test
    } cases[] = {
        {"missing", "old", "could not read \"%s/missing\": no such file or directory"},
        {"dangling", "old", "could not read \"%s/dangling\": no such file or directory"},
        {"loop1", "old", "could not read \"%s/loop1\": too many levels of symbolic links"},
        {"fifo", "old", "\"%s/fifo\" is not a regular file"},
        {"directory", "old", "\"%s/directory\" is not a regular file"},
        {"dirlink", "old", "\"%s/dirlink\" is not a regular file"},
        {"file", "directory", "\"%s/directory\" is a directory"},
        {"file", "nodir/target",
         "error copying \"%s/file\" to \"%s/nodir/target\": no such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        std::map<std::string, std::string> before = describe(dir_, false);
        Deadline deadline(10);
        ASSERT_EQ(TCL_ERROR, run({"setup", "copyfile", path(c.source), path(c.target)}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, dir_.c_str(), dir_.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_EQ(before, describe(dir_, false));
    }
    // Refusals by the system come with a POSIX error code, as in Tcl's own
    // file commands.
    run({"setup", "copyfile", path("dangling"), path("old")});
    EXPECT_EQ("POSIX ENOENT {no such file or directory}", errorCode());
}

TEST_F(HomeFiles, CommandsCheckTheirArguments) {
    struct Case {
        const char *command;
        const char *usage;
    } cases[] = {
        {"setup copyfile", "setup copyfile source target ?trailer?"},
        {"setup makedirectories", "setup makedirectories path"},
        {"setup stagedirectory", "setup stagedirectory source target ?-progress script?"},
        {"setup replacedirectory", "setup replacedirectory staged target"},
        {"setup recoverdirectory", "setup recoverdirectory target"},
        {"setup savecopy", "setup savecopy path"},
        {"setup removetree", "setup removetree path ?-progress script?"},
        {"setup readfile", "setup readfile path limit"},
        {"setup writefile", "setup writefile path data"},
        {"setup lockinstallation", "setup lockinstallation path"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TCL_ERROR, run({c.command}));
        EXPECT_EQ(std::string("wrong # args: should be \"") + c.usage + "\"", result_);
    }
    for (const char *command : {"setup unlockinstallation", "setup homedirectory"}) {
        EXPECT_EQ(TCL_ERROR, run({command, "extra"}));
        EXPECT_EQ(std::string("wrong # args: should be \"") + command + "\"", result_);
    }
    EXPECT_EQ(TCL_ERROR, run({"setup", "stagedirectory", "help", "copy", "-command", "x"}));
    EXPECT_EQ("bad option \"-command\": must be -progress", result_);
    EXPECT_EQ(TCL_ERROR, run({"setup", "removetree", "help", "-progress"}));
    EXPECT_EQ("wrong # args: should be \"setup removetree path ?-progress script?\"", result_);
}

// ---------------------------------------------------------------------------
// setup stagedirectory, setup replacedirectory

TEST_F(HomeFiles, StageAndReplacePutTheWholeTreeAtTheTarget) {
    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("copy"))) << result_;
    // Nothing stood there.
    EXPECT_EQ("", result_);
    std::map<std::string, std::string> source = describe(path("tree"), true, testUmask);
    EXPECT_EQ(source, describe(path("copy"), false));
    // Nothing slipped through: the description has every entry.
    EXPECT_EQ(15u, source.size());
    EXPECT_EQ((std::vector<std::string>{"copy", "tree"}), names(dir_));
}

TEST_F(HomeFiles, StageDirectoryMakesTheDirectoriesLeadingToTheTarget) {
    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("new/deeper/copy"))) << result_;
    EXPECT_EQ(describe(path("tree"), true, testUmask),
              describe(path("new/deeper/copy"), false));

    // A file where one of them should be stops the copy there.
    writeFile(path("blocker"), "in the way\n");
    ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path("tree"), path("blocker/sub/copy")}));
    EXPECT_EQ("can't create directory \"" + path("blocker") +
                  "\": file already exists",
              result_);
    EXPECT_EQ("in the way\n", readFile(path("blocker")));
}

TEST_F(HomeFiles, StageDirectoryFollowsLinks) {
    makeDirectory(path("outside"));
    writeFile(path("outside/file"), "outside\n", 0600);
    makeDirectory(path("outside/sub"));
    writeFile(path("outside/sub/nested"), "nested\n");
    makeDirectory(path("tree"));
    writeFile(path("tree/file"), "inside\n");
    makeLink("file", path("tree/relative-file"));
    makeLink(path("outside/file"), path("tree/absolute-file"));
    makeLink("../outside", path("tree/relative-dir"));
    makeLink(path("outside/sub"), path("tree/absolute-dir"));
    // The same directory reached twice, side by side, is no loop.
    makeLink("relative-dir", path("tree/again"));
    makeLink("tree", path("treelink"));

    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("treelink"), path("copy")})) << result_;
    // Where the source has links the copy has what they lead to; a link
    // left in the copy would be described as "link".
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(result_, false));
}

TEST_F(HomeFiles, StageDirectoryFailsAndLeavesNothing) {
    struct Case {
        const char *name;
        void (*arrange)(const std::string &tree);
        const char *message;  // %s: the source tree
    } cases[] = {
        {"dangling link",
         [](const std::string &t) { makeLink("nowhere", t + "/a/b/dangling"); },
         "\"%s/a/b/dangling\" is neither a regular file nor a directory"},
        {"fifo",
         [](const std::string &t) { ASSERT_EQ(0, mkfifo((t + "/a/fifo").c_str(), 0644)); },
         "\"%s/a/fifo\" is neither a regular file nor a directory"},
        {"link loop",
         [](const std::string &t) { makeLink("loop", t + "/a/b/c/loop"); },
         "\"%s/a/b/c/loop\" is neither a regular file nor a directory"},
        {"link to the parent",
         [](const std::string &t) { makeLink("..", t + "/a/b/up"); },
         "\"%s/a/b/up\" leads back to a directory that contains it"},
        {"absolute link to the root",
         [](const std::string &t) { makeLink(t, t + "/a/b/c/root"); },
         "\"%s/a/b/c/root\" leads back to a directory that contains it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string tree = path(c.name);
        makeTree(tree);
        c.arrange(tree);
        Deadline deadline(30);
        ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", tree, path("copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, tree.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_FALSE(exists(path("copy")));
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
    }
}

TEST_F(HomeFiles, StageDirectoryNeedsADirectoryAsSource) {
    writeFile(path("file"), "a file\n");
    makeLink("nowhere", path("dangling"));
    makeLink("file", path("filelink"));
    struct Case {
        const char *source;
        const char *message;
    } cases[] = {
        {"missing", "could not read \"%s/missing\": no such file or directory"},
        {"dangling", "could not read \"%s/dangling\": no such file or directory"},
        {"file", "\"%s/file\" is not a directory"},
        {"filelink", "\"%s/filelink\" is not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path(c.source), path("new/copy")}));
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, dir_.c_str());
        EXPECT_EQ(expected, result_);
        // Not even the directories that would lead to it are made.
        EXPECT_FALSE(exists(path("new")));
    }
}

// Whatever stands at the target, a link or an empty directory too, stays
// as it is while the tree is staged beside it: a directory is never copied
// or moved over anything (replacedirectory exchanges the two whole).
TEST_F(HomeFiles, StageDirectoryLeavesWhatIsAtTheTarget) {
    makeTree(path("tree"));
    makeDirectory(path("directory"));
    writeFile(path("directory/mine"), "mine\n");
    makeDirectory(path("emptydir"));
    writeFile(path("file"), "a file\n");
    makeLink("nowhere", path("dangling"));
    makeLink("tree", path("dirlink"));
    for (const char *target : {"directory", "emptydir", "file", "dangling", "dirlink"}) {
        SCOPED_TRACE(target);
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path(target)})) << result_;
        std::string staged = result_;
        EXPECT_TRUE(isTemporaryName(staged, path(target))) << staged;
        EXPECT_EQ(describe(path("tree"), true, testUmask), describe(staged, false));
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", staged})) << result_;
        EXPECT_EQ(before, describe(dir_, false));
    }
}

TEST_F(HomeFiles, StageDirectoryIntoItselfFails) {
    makeTree(path("tree"));
    std::map<std::string, std::string> before = describe(path("tree"), false);
    ASSERT_EQ(TCL_ERROR, run({"setup", "stagedirectory", path("tree"), path("tree/inside")}));
    EXPECT_EQ("\"" + path("tree/inside") + "\" leads into the copy \"" +
                  path("tree/inside") + "\"",
              result_);
    EXPECT_EQ(before, describe(path("tree"), false));
}

TEST_F(HomeFiles, StageDirectoryRemovesStaleTemporariesOfItsTarget) {
    makeOutside();
    makeTree(path("tree"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    plantStaleTemporaries("help");
    plantLookAlikes("help");
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    std::string staged = result_;
    EXPECT_EQ(outside, describe(path("outside"), false));
    std::vector<std::string> expected = lookAlikes("help");
    expected.push_back("outside");
    expected.push_back("tree");
    expected.push_back(staged.substr(dir_.size() + 1));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
}

// A name of the temporaries' form that another user made is not one of
// this program's: it stays.
TEST_F(HomeFiles, StaleTemporariesOfAnotherUserStay) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file of another user";
    makeTree(path("tree"));
    const std::string foreign = "help" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12";
    makeDirectory(path(foreign));
    writeFile(path(foreign + "/notes"), "another user's notes\n");
    ASSERT_EQ(0, lchown(path(foreign).c_str(), 65534, 65534));
    ASSERT_EQ(0, lchown(path(foreign + "/notes").c_str(), 65534, 65534));
    std::map<std::string, std::string> before = describe(path(foreign), false);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", result_})) << result_;
    EXPECT_EQ(before, describe(path(foreign), false));
}

// A copy killed half way (here by SIGXFSZ at a file size limit) leaves the
// target as it was and its temporary beside it; the next run of the same
// command removes that temporary and completes.
TEST_F(HomeFiles, AKilledRunLeavesTheTargetAndTheNextRunClearsUp) {
    const std::string big = pattern(1024 * 1024);
    writeFile(path("big"), big, 0644);
    makeDirectory(path("tree"));
    writeFile(path("tree/small"), "small\n");
    writeFile(path("tree/big"), big);
    writeFile(path("file"), "old file\n", 0644);
    writeFile(path("written"), "old written\n", 0644);
    struct Case {
        const char *target;
        std::vector<std::string> command;
        const char *before;  // the target's content, or null for none
    } cases[] = {
        {"file", {"setup copyfile", path("big"), path("file")}, "old file\n"},
        {"copy", {"setup stagedirectory", path("tree"), path("copy")}, nullptr},
        {"written", {"setup writefile", path("written")}, "old written\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        auto runCommand = [&]() {
            std::vector<Tcl_Obj *> words = objectsOf(c.command);
            if (c.command[0] == "setup writefile")
                words.push_back(Tcl_NewByteArrayObj(
                    reinterpret_cast<const unsigned char *>(big.data()),
                    static_cast<int>(big.size())));
            return runObjects(words);
        };
        int status = inChild([&]() {
            struct rlimit limit = {64 * 1024, 64 * 1024};
            struct rlimit noCore = {0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            setrlimit(RLIMIT_FSIZE, &limit);
            runCommand();
            return 0;
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        ASSERT_EQ(SIGXFSZ, WTERMSIG(status));
        if (c.before)
            EXPECT_EQ(c.before, readFile(path(c.target)));
        else
            EXPECT_FALSE(exists(path(c.target)));
        ASSERT_EQ(1u, temporaries(dir_).size());
        EXPECT_TRUE(isTemporaryName(temporaries(dir_)[0], c.target)) << temporaries(dir_)[0];

        ASSERT_EQ(TCL_OK, runCommand()) << result_;
        // A staged tree is a temporary until it is put in place.
        if (c.command[0] == "setup stagedirectory") {
            ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", result_, path(c.target)}))
                << result_;
        }
        EXPECT_EQ(std::vector<std::string>{}, temporaries(dir_));
        EXPECT_EQ(big, readFile(c.before ? path(c.target) : path("copy/big")));
    }
}

// A write that fails half way (a file size limit stands in for a full
// disk) leaves the target as it was and no temporary.
TEST_F(HomeFiles, AFailedWriteLeavesTheTargetAndNoTemporary) {
    const std::string big = pattern(512 * 1024);
    writeFile(path("big"), big, 0644);
    makeDirectory(path("tree"));
    writeFile(path("tree/big"), big);
    writeFile(path("file"), "old\n", 0644);
    makeDirectory(path("staged"));
    struct Case {
        std::vector<std::string> command;
        std::string message;
    } cases[] = {
        {{"setup copyfile", path("big"), path("file")},
         "error copying \"" + path("big") + "\" to \"" + path("file") + "\": file too large"},
        {{"setup stagedirectory", path("tree"), path("copy")},
         "error copying \"" + path("tree/big") + "\" to \"" + path("copy/big") +
             "\": file too large"},
        {{"setup stagedirectory", path("tree"), path("staged")},
         "error copying \"" + path("tree/big") + "\" to \"" + path("staged/big") +
             "\": file too large"},
        {{"setup writefile", path("file")}, "error writing \"" + path("file") + "\": file too large"},
    };
    std::map<std::string, std::string> before = describe(dir_, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command[0]);
        std::vector<Tcl_Obj *> words = objectsOf(c.command);
        if (c.command[0] == "setup writefile")
            words.push_back(Tcl_NewByteArrayObj(
                reinterpret_cast<const unsigned char *>(big.data()),
                static_cast<int>(big.size())));
        int code;
        {
            FileSizeLimit limit(64 * 1024);
            code = runObjects(words);
        }
        EXPECT_EQ(TCL_ERROR, code);
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ("POSIX EFBIG {file too large}", errorCode());
        EXPECT_EQ(before, describe(dir_, false));
    }
}

TEST_F(HomeFiles, StagedDirectoriesAreNamedAsTheCallerNamesTheTarget) {
    makeTree(path("tree"));
    makeDirectory(path(".kivorc"));
    makeDirectory(path(".kivorc/help"));
    writeFile(path(".kivorc/help/old.html"), "old help\n");
    std::map<std::string, std::string> old = describe(path(".kivorc/help"), false);

    // Named from HOME and relative to the current directory, the result
    // names the staged directory the same way.
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), "~/.kivorc/help"})) << result_;
    std::string staged = result_;
    EXPECT_TRUE(isTemporaryName(staged, "~/.kivorc/help")) << staged;
    EXPECT_EQ(old, describe(path(".kivorc/help"), false));
    std::string stagedPath = path(staged.substr(2));
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(stagedPath, false));

    ASSERT_EQ(TCL_OK, run({"cd", path(".kivorc")}));
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), "help/"})) << result_;
    std::string relative = result_;
    EXPECT_TRUE(isTemporaryName(relative, "help")) << relative;
    // Staging again takes the place of the staging before: that one is a
    // temporary of the same target.
    EXPECT_FALSE(exists(stagedPath));

    ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", relative, "help"})) << result_;
    std::string displaced = result_;
    run({"cd", "/"});
    EXPECT_EQ(relative, displaced);
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path(".kivorc/help"), false));
    EXPECT_EQ(old, describe(path(".kivorc/" + displaced), false));
}

// What stands at the target, whatever it is, changes places with the
// staged directory in one step; a link goes as a link, and nothing it
// leads to is touched.
TEST_F(HomeFiles, ReplaceDirectoryExchangesWhateverIsAtTheTarget) {
    makeOutside();
    makeTree(path("tree"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    struct Case {
        const char *name;
        void (*arrange)(const std::string &at, const std::string &outside);
    } cases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"directory",
         [](const std::string &at, const std::string &) {
             makeDirectory(at);
             writeFile(at + "/old.html", "old\n");
         }},
        {"file", [](const std::string &at, const std::string &) { writeFile(at, "a file\n"); }},
        {"dangling link",
         [](const std::string &at, const std::string &) { makeLink("nowhere", at); }},
        {"link to a file",
         [](const std::string &at, const std::string &o) { makeLink(o + "/file", at); }},
        {"link to a directory",
         [](const std::string &at, const std::string &o) { makeLink(o, at); }},
        {"named pipe",
         [](const std::string &at, const std::string &) {
             ASSERT_EQ(0, mkfifo(at.c_str(), 0644));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(path("help"), path("outside"));
        bool wasThere = exists(path("help"));
        std::map<std::string, std::string> before = describe(path("help"), false);
        ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
        std::string staged = result_;
        ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", staged, path("help")})) << result_;
        std::string displaced = result_;
        EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path("help"), false));
        if (wasThere) {
            EXPECT_EQ(staged, displaced);
            EXPECT_EQ(before, describe(displaced, false));
        } else {
            EXPECT_EQ("", displaced);
        }
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", displaced.empty() ? path("help") : displaced}));
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("help")}));
        EXPECT_EQ(outside, describe(path("outside"), false));
        EXPECT_EQ((std::vector<std::string>{"outside", "tree"}), names(dir_));
    }
}

TEST_F(HomeFiles, ReplaceDirectoryTakesOnlyAStagedDirectoryBesideTheTarget) {
    writeFile(path("file"), "a file\n");
    makeDirectory(path("directory"));
    makeLink("directory", path("dirlink"));
    makeDirectory(path("elsewhere"));
    makeDirectory(path("elsewhere/staged"));

    struct Case {
        std::string staged;
        std::string message;
    } cases[] = {
        {path("missing"), "could not read \"" + path("missing") + "\": no such file or directory"},
        {path("file"), "\"" + path("file") + "\" is not a directory"},
        {path("dirlink"), "\"" + path("dirlink") + "\" is not a directory"},
        {path("elsewhere/staged"),
         "\"" + path("elsewhere/staged") + "\" is not beside \"" + path("new") + "\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.staged);
        std::map<std::string, std::string> before = describe(dir_, false);
        ASSERT_EQ(TCL_ERROR, run({"setup", "replacedirectory", c.staged, path("new")}));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ(before, describe(dir_, false));
    }
}

// Where the file system cannot exchange two names, the installed directory
// moves aside under a name of its own kind for a moment; a run killed then
// leaves no target, and the next run puts the directory back.  Once a new
// directory is in place, such leftovers go.
TEST_F(HomeFiles, RecoverDirectoryPutsBackWhatAKilledRunSetAside) {
    const std::string aside = "help" + setAsideMark + "Ab12Cd34Ef56Gh78Ij90Kl12";
    const std::string other = "help" + setAsideMark + "Zz12Cd34Ef56Gh78Ij90Kl12";
    makeDirectory(path(aside));
    writeFile(path(aside + "/old.html"), "installed help\n");
    plantLookAlikes("help");
    std::map<std::string, std::string> installed = describe(path(aside), false);

    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("1", result_);
    EXPECT_EQ(installed, describe(path("help"), false));

    // With something at the target, nothing moves.
    makeDirectory(path(other));
    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("0", result_);
    EXPECT_TRUE(exists(path(other)));
    EXPECT_EQ(installed, describe(path("help"), false));

    makeTree(path("tree"));
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "replacedirectory", result_, path("help")})) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", result_})) << result_;
    std::vector<std::string> expected = lookAlikes("help");
    // A look-alike of the set-aside kind with a random part of the right
    // form is a leftover, and goes too.
    expected.erase(std::remove(expected.begin(), expected.end(),
                               "help" + setAsideMark + "abcdefghijklmnopqrstuvwx"),
                   expected.end());
    for (const char *name : {"help", "tree"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));

    ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("help")}));
    ASSERT_EQ(TCL_OK, run({"setup", "recoverdirectory", path("help")})) << result_;
    EXPECT_EQ("0", result_);
}

// Size and CRC-32, the trailer's bytes counted after the file's: the
// standard check value, one with the top bit set, and a large file.
TEST_F(HomeFiles, FingerprintIsSizeAndCrc32) {
    writeFile(path("check"), "123456789");
    writeFile(path("check-head"), "12345");
    writeFile(path("empty"), "");
    writeFile(path("large"), std::string(3 * 1024 * 1024 + 1, 'a'));
    struct Case {
        const char *name;
        const char *trailer;  // or null
        const char *fingerprint;
    } cases[] = {
        {"check", nullptr, "9 cbf43926"},
        {"check-head", "6789", "9 cbf43926"},
        {"empty", nullptr, "0 00000000"},
        {"empty", "a", "1 e8b7be43"},
        {"large", nullptr, "3145729 369549e7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trailer)
            ASSERT_EQ(TCL_OK, run({"setup", "fingerprint", path(c.name), c.trailer})) << result_;
        else
            ASSERT_EQ(TCL_OK, run({"setup", "fingerprint", path(c.name)})) << result_;
        EXPECT_EQ(c.fingerprint, result_);
    }
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    ASSERT_EQ(TCL_ERROR, run({"setup", "fingerprint", path("fifo")}));
    EXPECT_EQ("\"" + path("fifo") + "\" is not a regular file", result_);
}

// Root installing into another user's home: a link that user put on the
// way to a target is not followed, whatever the command; root's own link
// is.
TEST_F(HomeFiles, LinksOfAnotherUserOnTheWayAreNotFollowed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a link of another user";
    makeOutside();
    makeTree(path("tree"));
    writeFile(path("source"), "source\n");
    makeDirectory(path("home"));
    makeLink(path("outside"), path("home/theirs"));
    ASSERT_EQ(0, lchown(path("home/theirs").c_str(), 65534, 65534));
    makeLink(path("outside"), path("home/mine"));
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    const std::vector<std::vector<std::string>> commands = {
        {"setup copyfile", path("source"), path("home/theirs/file")},
        {"setup stagedirectory", path("tree"), path("home/theirs/copy")},
        {"setup replacedirectory", path("home/theirs/copy" + temporaryMark + "Ab12Cd34Ef56Gh78Ij90Kl12"),
         path("home/theirs/copy")},
        {"setup stagedirectory", path("tree"), path("home/theirs/sub/help")},
        {"setup makedirectories", path("home/theirs/new/deeper")},
        {"setup removetree", path("home/theirs/other")},
        {"setup savecopy", path("home/theirs/file")},
    };
    for (const std::vector<std::string> &command : commands) {
        SCOPED_TRACE(command[0]);
        EXPECT_EQ(TCL_ERROR, runObjects(objectsOf(command)));
        EXPECT_NE(std::string::npos, result_.find("too many levels of symbolic links")) << result_;
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
    ASSERT_EQ(TCL_OK, run({"setup", "makedirectories", path("home/mine/made")})) << result_;
    EXPECT_TRUE(exists(path("outside/made")));
}

TEST_F(HomeFiles, SaveCopyKeepsTheUsersFileUnderANewName) {
    const std::string content = "the user's own\n" + pattern(70000);
    writeFile(path("help"), content, 0640);
    std::vector<std::string> saved;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TCL_OK, run({"setup", "savecopy", path("help")})) << result_;
        saved.push_back(result_);
    }
    for (const std::string &copy : saved) {
        SCOPED_TRACE(copy);
        const std::string name = copy.substr(dir_.size() + 1);
        // help.saved-YYYYMMDD-HHMMSS, and -2, -3 for more in one second.
        ASSERT_GE(name.size(), std::string("help.saved-20261215-142311").size());
        EXPECT_EQ("help.saved-", name.substr(0, 11));
        EXPECT_TRUE(std::all_of(name.begin() + 11, name.begin() + 19, ::isdigit));
        EXPECT_EQ('-', name[19]);
        EXPECT_TRUE(std::all_of(name.begin() + 20, name.begin() + 26, ::isdigit));
        EXPECT_EQ(content, readFile(copy));
        EXPECT_EQ(octal(0640), octal(modeOf(copy)));
    }
    EXPECT_EQ(3u, std::set<std::string>(saved.begin(), saved.end()).size());
    EXPECT_EQ(content, readFile(path("help")));

    makeOutside();
    makeLink(path("outside/file"), path("link"));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeDirectory(path("directory"));
    std::map<std::string, std::string> before = describe(dir_, false);
    for (const char *name : {"link", "fifo", "directory"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(TCL_ERROR, run({"setup", "savecopy", path(name)}));
        EXPECT_EQ("\"" + path(name) + "\" is not a regular file", result_);
    }
    ASSERT_EQ(TCL_ERROR, run({"setup", "savecopy", path("missing")}));
    EXPECT_EQ("could not read \"" + path("missing") + "\": no such file or directory", result_);
    EXPECT_EQ(before, describe(dir_, false));
}

// ---------------------------------------------------------------------------
// setup removetree

TEST_F(HomeFiles, RemoveTreeRemovesWithoutFollowingLinks) {
    makeOutside();
    struct Case {
        const char *name;
        void (*arrange)(const std::string &at, const std::string &outside);
    } cases[] = {
        {"nothing", [](const std::string &, const std::string &) {}},
        {"file", [](const std::string &at, const std::string &) { writeFile(at, "x", 0444); }},
        {"link to a file",
         [](const std::string &at, const std::string &o) { makeLink(o + "/file", at); }},
        {"link to a directory",
         [](const std::string &at, const std::string &o) { makeLink(o, at); }},
        {"dangling link",
         [](const std::string &at, const std::string &) { makeLink("nowhere", at); }},
        {"fifo",
         [](const std::string &at, const std::string &) { ASSERT_EQ(0, mkfifo(at.c_str(), 0644)); }},
        {"tree with links and closed directories",
         [](const std::string &at, const std::string &o) {
             makeDirectory(at);
             makeLink(o, at + "/dirlink");
             makeLink(o + "/file", at + "/filelink");
             makeDirectory(at + "/ro");
             writeFile(at + "/ro/file", "x", 0000);
             makeLink(o, at + "/ro/dirlink");
             makeDirectory(at + "/ro/closed");
             writeFile(at + "/ro/closed/file", "x");
             makeDirectory(at + "/ro/closed/deeper");
             ASSERT_EQ(0, chmod((at + "/ro/closed").c_str(), 0000));
             ASSERT_EQ(0, chmod((at + "/ro").c_str(), 0555));
             ASSERT_EQ(0, chmod(at.c_str(), 0500));
         }},
    };
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(path("target"), path("outside"));
        Deadline deadline(10);
        ASSERT_EQ(TCL_OK, run({"setup", "removetree", path("target")})) << result_;
        EXPECT_EQ("", result_);
        EXPECT_EQ((std::vector<std::string>{"outside"}), names(dir_));
        EXPECT_EQ(outside, describe(path("outside"), false));
    }
}

// Without root's privileges: a read-only directory the user copied or made
// does not stop its removal; a directory of someone else's does, and then
// the path is gone and the rest under a temporary name.
TEST_F(HomeFiles, RemoveTreeOpensTheUsersOwnDirectoriesOnly) {
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    std::string work = path("work");
    makeDirectory(work, 0777);
    std::string source = path("source");
    makeDirectory(source);
    makeDirectory(source + "/ro");
    writeFile(source + "/ro/file", "file\n");
    makeDirectory(source + "/ro/inner", 0555);
    writeFile(source + "/file", "file\n", 0444);
    ASSERT_EQ(0, chmod((source + "/ro").c_str(), 0555));

    struct Outcome {
        int code;
        std::string result;
        bool gone;
    };
    std::vector<Outcome> outcomes;
    std::string foreign;
    {
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        // Copied from the distribution: installed open to its owner.
        int code = stageAndReplace(source, work + "/copy");
        outcomes.push_back({code, result_, true});
        EXPECT_EQ(octal(0750), octal(modeOf(work + "/copy/ro")));
        EXPECT_EQ(octal(0750), octal(modeOf(work + "/copy/ro/inner")));
        code = run({"setup", "removetree", work + "/copy"});
        outcomes.push_back({code, result_, !exists(work + "/copy")});
        // Closed by the user afterwards.
        ASSERT_EQ(0, mkdir((work + "/own").c_str(), 0700));
        for (const char *name : {"/a", "/b", "/c"}) {
            ASSERT_EQ(0, mkdir((work + "/own" + name).c_str(), 0700));
            writeFile(work + "/own" + name + "/file", "x");
        }
        ASSERT_EQ(0, chmod((work + "/own/a").c_str(), 0000));
        ASSERT_EQ(0, chmod((work + "/own/b").c_str(), 0300));
        ASSERT_EQ(0, chmod((work + "/own/c").c_str(), 0500));
        ASSERT_EQ(0, chmod((work + "/own").c_str(), 0500));
        code = run({"setup", "removetree", work + "/own"});
        outcomes.push_back({code, result_, !exists(work + "/own")});
        ASSERT_EQ(0, mkdir((work + "/mixed").c_str(), 0700));
    }
    // A directory of root's inside the user's tree, open or read-only.
    for (mode_t mode : {0755, 0555}) {
        SCOPED_TRACE(octal(mode));
        std::string foreignDir = work + "/mixed/root";
        makeDirectory(foreignDir);
        writeFile(foreignDir + "/file", "root's\n");
        ASSERT_EQ(0, chmod(foreignDir.c_str(), mode));
        int code;
        std::string result;
        {
            AsUnprivilegedUser user;
            code = run({"setup", "removetree", work + "/mixed"});
            result = result_;
        }
        EXPECT_EQ(TCL_ERROR, code);
        EXPECT_EQ("error deleting \"" + work + "/mixed\": " +
                      (mode == 0755 ? "permission denied" : "not owner"),
                  result);
        EXPECT_FALSE(exists(work + "/mixed"));
        std::vector<std::string> left = temporaries(work);
        ASSERT_EQ(1u, left.size());
        EXPECT_EQ("root's\n", readFile(work + "/" + left[0] + "/root/file"));
        // Removed again, what is left of a temporary keeps its name, which
        // the next replacement of the target looks for.
        {
            AsUnprivilegedUser user;
            code = run({"setup", "removetree", work + "/" + left[0]});
        }
        EXPECT_EQ(TCL_ERROR, code);
        EXPECT_EQ(left, temporaries(work));
        ASSERT_EQ(0, rename((work + "/" + left[0]).c_str(), (work + "/mixed").c_str()));
        run({"file", "delete", "-force", foreignDir});
    }
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(TCL_OK, outcomes[i].code) << outcomes[i].result;
        EXPECT_TRUE(outcomes[i].gone);
    }
    EXPECT_EQ(std::vector<std::string>{"mixed"}, names(work));
}

// ---------------------------------------------------------------------------
// Progress scripts of setup stagedirectory and setup removetree

// Defines the progress script "record", which keeps each call's numbers as
// "done/total" in the list ::calls, and, given a condition on done and
// total, fails with "stopped at done/total" where it holds.
void defineRecorder(Tcl_Interp *interp, const std::string &failWhen = "0") {
    std::string script = "set ::calls {}\n"
                         "proc record {done total} {\n"
                         "    lappend ::calls $done/$total\n"
                         "    if {" + failWhen + "} {error \"stopped at $done/$total\"}\n"
                         "}";
    ASSERT_EQ(TCL_OK, Tcl_Eval(interp, script.c_str())) << Tcl_GetStringResult(interp);
}

std::vector<std::string> recordedCalls(Tcl_Interp *interp) {
    std::vector<std::string> calls;
    Tcl_Obj *list = Tcl_GetVar2Ex(interp, "::calls", nullptr, TCL_GLOBAL_ONLY);
    int count = 0;
    Tcl_Obj **items = nullptr;
    if (list != nullptr && Tcl_ListObjGetElements(interp, list, &count, &items) == TCL_OK)
        for (int i = 0; i < count; ++i)
            calls.push_back(Tcl_GetString(items[i]));
    return calls;
}

// Whether the calls count up from "0/total" to "total/total" after calls
// with the total 0, never down.
::testing::AssertionResult countsUpTo(const std::vector<std::string> &calls,
                                      long total) {
    long done = 0;
    long shownTotal = 0;
    for (const std::string &call : calls) {
        long d = 0;
        long t = 0;
        if (std::sscanf(call.c_str(), "%ld/%ld", &d, &t) != 2 ||
            (t != 0 && t != total) || (t < shownTotal) ||
            (t == shownTotal && d < done) || (t > shownTotal && d != 0) || d > total)
            return ::testing::AssertionFailure() << "at " << call;
        done = d;
        shownTotal = t;
    }
    if (calls.empty() || calls.back() != std::to_string(total) + "/" + std::to_string(total))
        return ::testing::AssertionFailure() << "the last call is not " << total << "/" << total;
    return ::testing::AssertionSuccess();
}

TEST_F(HomeFiles, StageDirectoryCountsTheFilesItCopies) {
    // 9 regular files, and 3 more that links lead to.
    makeTree(path("tree"));
    makeDirectory(path("outside"));
    writeFile(path("outside/one"), "1\n");
    writeFile(path("outside/two"), "2\n");
    makeLink("index.html", path("tree/linked-file"));
    makeLink(path("outside"), path("tree/a/linked-dir"));
    plantStaleTemporaries("help");
    defineRecorder(interp_);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}))
        << result_;
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(result_, false));
    EXPECT_TRUE(countsUpTo(recordedCalls(interp_), 12));
}

// The script is called every few hundredths of a second, not for every
// file: a tree of many small files is not slowed down by it.
TEST_F(HomeFiles, ProgressScriptsAreNotCalledForEachFile) {
    const int files = 500;
    makeDirectory(path("tree"));
    for (int i = 0; i < files; ++i)
        writeFile(path("tree/page" + std::to_string(i)), "page\n");
    defineRecorder(interp_);
    ASSERT_EQ(TCL_OK, run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}))
        << result_;
    std::string staged = result_;
    std::vector<std::string> calls = recordedCalls(interp_);
    EXPECT_TRUE(countsUpTo(calls, files));
    EXPECT_LT(calls.size(), static_cast<std::size_t>(files / 10));

    defineRecorder(interp_);
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", staged, "-progress", "record"})) << result_;
    calls = recordedCalls(interp_);
    EXPECT_LT(calls.size(), static_cast<std::size_t>(files / 10));
    ASSERT_FALSE(calls.empty());
    // Files and links removed, with no total.
    EXPECT_EQ(std::to_string(files) + "/0", calls.back());
    EXPECT_FALSE(exists(staged));
}

TEST_F(HomeFiles, AFailingProgressScriptStopsTheCommand) {
    struct Case {
        const char *name;
        const char *failWhen;  // on the numbers of the call
        const char *message;
    } cases[] = {
        {"when the total is known", "$total > 0", "stopped at 0/9"},
        {"at the end, the copy made", "$done == 9", "stopped at 9/9"},
    };
    makeTree(path("tree"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        defineRecorder(interp_, c.failWhen);
        EXPECT_EQ(TCL_ERROR,
                  run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "record"}));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ((std::vector<std::string>{"tree"}), names(dir_));
    }

    // A script that breaks off without an error of its own.
    ASSERT_EQ(TCL_OK, eval("proc breakOff {args} {return -code break}"));
    EXPECT_EQ(TCL_ERROR,
              run({"setup", "stagedirectory", path("tree"), path("help"), "-progress", "breakOff"}));
    EXPECT_EQ("progress script ended with code 3", result_);
    EXPECT_EQ((std::vector<std::string>{"tree"}), names(dir_));

    // The tree at the path is gone, renamed to be removed, whatever the
    // script does.
    defineRecorder(interp_, "1");
    ASSERT_EQ(TCL_OK, stageAndReplace(path("tree"), path("help"))) << result_;
    EXPECT_EQ(TCL_ERROR, run({"setup", "removetree", path("help"), "-progress", "record"}));
    EXPECT_EQ("stopped at 9/0", result_);
    EXPECT_FALSE(exists(path("help")));
}

// ---------------------------------------------------------------------------
// setup readfile

TEST_F(HomeFiles, ReadFileGivesTheBytesAsTheyAre) {
    const char raw[] = "*rtpName: Zo\xeb \xc3\x98rsted\r\n\xff\xfe\x00\x80 \xe6\x9d\x8e\n";
    const std::string bytes(raw, sizeof raw - 1);
    writeFile(path("defaults"), bytes, 0600);
    makeLink("defaults", path("link"));
    writeFile(path("empty"), "");
    struct Case {
        const char *name;
        long limit;
        std::string content;
    } cases[] = {
        {"defaults", 4096, bytes},
        {"defaults", static_cast<long>(bytes.size()), bytes},
        {"link", 100, bytes},
        {"empty", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.limit));
        std::string got = "<not read>";
        ASSERT_EQ(TCL_OK, readBytes(path(c.name), c.limit, got)) << result_;
        EXPECT_EQ(c.content, got);
    }
    // Generated files report no size: their end is found by reading.
    std::string version;
    ASSERT_EQ(TCL_OK, readBytes("/proc/version", 1 << 20, version)) << result_;
    EXPECT_EQ(readFile("/proc/version"), version);
}

TEST_F(HomeFiles, ReadFileRefusesWhatIsNotASmallRegularFile) {
    writeFile(path("large"), std::string(101, 'x'));
    ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0644));
    makeLink("fifo", path("fifolink"));
    makeLink("/dev/zero", path("zero"));
    makeLink("nowhere", path("dangling"));
    makeDirectory(path("directory"));
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string socketPath = path("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(0, bind(server, reinterpret_cast<struct sockaddr *>(&address), sizeof address));
    ASSERT_EQ(0, listen(server, 1));

    struct Case {
        std::string path;
        long limit;
        std::string message;  // %s: the path
        std::string errorCode;
    } cases[] = {
        {path("fifo"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("fifolink"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("zero"), 100, "\"%s\" is not a regular file", "NONE"},
        {"/dev/null", 100, "\"%s\" is not a regular file", "NONE"},
        {path("socket"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("directory"), 100, "\"%s\" is not a regular file", "NONE"},
        {path("large"), 100, "\"%s\" is larger than 100 bytes", "NONE"},
        {path("large"), 0, "\"%s\" is larger than 0 bytes", "NONE"},
        // A size of 0 says nothing for a generated file: the read bound
        // must catch it.
        {"/proc/self/maps", 10, "\"%s\" is larger than 10 bytes", "NONE"},
        {path("missing"), 100, "couldn't open \"%s\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
        {path("dangling"), 100, "couldn't open \"%s\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string ignored;
        run({"set", "::errorCode", "NONE"});
        {
            Deadline deadline(5);
            ASSERT_EQ(TCL_ERROR, readBytes(c.path, c.limit, ignored));
        }
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message.c_str(), c.path.c_str());
        EXPECT_EQ(expected, result_);
        EXPECT_EQ(c.errorCode, errorCode());
    }
    close(server);

    for (const char *limit : {"-1", "2147483647", "many"}) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(TCL_ERROR, run({"setup", "readfile", path("large"), limit}));
    }
}

TEST_F(HomeFiles, ReadFileFailsOnAnUnreadableFile) {
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    writeFile(path("secret"), "secret\n", 0000);
    int code;
    std::string result, code_;
    {
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        code = run({"setup", "readfile", path("secret"), "100"});
        result = result_;
        code_ = errorCode();
    }
    EXPECT_EQ(TCL_ERROR, code);
    EXPECT_EQ("couldn't open \"" + path("secret") + "\": permission denied", result);
    EXPECT_EQ("POSIX EACCES {permission denied}", code_);
}

// ---------------------------------------------------------------------------
// setup writefile

TEST_F(HomeFiles, WriteFileReplacesTheFileWhole) {
    makeOutside();
    const char raw[] = "*rtpName: Zo\xc3\xab\n\x00\xff\n";
    const std::string bytes(raw, sizeof raw - 1);
    writeFile(path("old"), "old content, longer than the new one\n", 0600);
    writeFile(path("shared"), "old\n", 0644);
    writeFile(path("setid"), "old\n", 04755);
    makeLink(path("outside/file"), path("link"));
    makeLink("nowhere", path("dangling"));
    makeLink(path("outside"), path("dirlink"));
    writeFile(path("hard"), "second name\n");
    ASSERT_EQ(0, link(path("hard").c_str(), path("hardlink").c_str()));
    plantStaleTemporaries("old");
    plantLookAlikes("old");
    std::map<std::string, std::string> outside = describe(path("outside"), false);
    struct Case {
        const char *name;
        mode_t mode;
    } cases[] = {
        {"old", 0600},     // the user's mode stays, umask or not
        {"shared", 0644},
        {"setid", 0755},
        {"new", 0640},     // 0666 less the umask
        {"dangling", 0640},
        {"dirlink", 0640},
        {"link", 0644},    // the mode of the file it led to
        {"hardlink", 0644},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TCL_OK, writeBytes(path(c.name), bytes)) << result_;
        EXPECT_EQ("", result_);
        struct stat info;
        ASSERT_EQ(0, lstat(path(c.name).c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(octal(c.mode), octal(info.st_mode & 07777));
        EXPECT_EQ(bytes, readFile(path(c.name)));
    }
    EXPECT_EQ(outside, describe(path("outside"), false));
    EXPECT_EQ("second name\n", readFile(path("hard")));
    std::vector<std::string> expected = lookAlikes("old");
    for (const char *name : {"old", "shared", "setid", "new", "dangling", "dirlink",
                             "link", "hardlink", "hard", "outside"})
        expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, names(dir_));
    EXPECT_EQ("not a temporary of old", readFile(path("old.new")));

    // Text from the script, made bytes by "encoding convertto".
    ASSERT_EQ(TCL_OK, eval("setup writefile [list " + path("text") +
                           "] [encoding convertto utf-8 \"Zo\\u00eb \\u674e\\u534e\\n\"]"))
        << result_;
    EXPECT_EQ("Zo\xc3\xab \xe6\x9d\x8e\xe5\x8d\x8e\n", readFile(path("text")));
    ASSERT_EQ(TCL_OK, writeBytes(path("text"), "")) << result_;
    EXPECT_EQ("", readFile(path("text")));
}

TEST_F(HomeFiles, WriteFileFailsWithoutTouchingThePath) {
    makeDirectory(path("directory"));
    writeFile(path("directory/inside"), "inside\n");
    makeLink("directory", path("dirlink"));
    struct Case {
        const char *name;
        std::string message;
        std::string errorCode;
    } cases[] = {
        {"directory", "\"" + path("directory") + "\" is a directory", "NONE"},
        {"missing/file",
         "error writing \"" + path("missing/file") + "\": no such file or directory",
         "POSIX ENOENT {no such file or directory}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> before = describe(dir_, false);
        run({"set", "::errorCode", "NONE"});
        ASSERT_EQ(TCL_ERROR, writeBytes(path(c.name), "data\n"));
        EXPECT_EQ(c.message, result_);
        EXPECT_EQ(c.errorCode, errorCode());
        EXPECT_EQ(before, describe(dir_, false));
    }
}

// A full disk, on a small file system of its own in a mount namespace of
// the child's own (which takes root).
TEST_F(HomeFiles, WriteFileOnAFullDiskLeavesTheOldFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system takes root";
    std::string small = path("small");
    makeDirectory(small);
    enum { passed, unsupported = 77 };
    int status = inChild([&]() {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("homefiles-test", small.c_str(), "tmpfs", 0, "size=128k") != 0)
            return static_cast<int>(unsupported);
        std::string file = small + "/.RTPdefaults";
        if (writeBytes(file, "*rtpName: old\n") != TCL_OK)
            return 1;
        if (writeBytes(file, pattern(512 * 1024)) != TCL_ERROR)
            return 2;
        if (result_ != "error writing \"" + file + "\": no space left on device")
            return 3;
        if (readFile(file) != "*rtpName: old\n")
            return 4;
        if (names(small) != std::vector<std::string>{".RTPdefaults"})
            return 5;
        // The space is free again: the next write succeeds.
        if (writeBytes(file, "*rtpName: new\n") != TCL_OK ||
            readFile(file) != "*rtpName: new\n")
            return 6;
        return static_cast<int>(passed);
    });
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    if (WEXITSTATUS(status) == unsupported)
        GTEST_SKIP() << "no mount namespace with a small file system here";
    EXPECT_EQ(passed, WEXITSTATUS(status)) << "the check that failed, by number";
    EXPECT_EQ(std::vector<std::string>{}, names(small));
}

// ---------------------------------------------------------------------------
// setup lockinstallation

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
// setup homedirectory

TEST_F(HomeFiles, HomeDirectoryIsHomeOrAFailure) {
    ASSERT_EQ(TCL_OK, run({"encoding", "system"}));
    std::string savedEncoding = result_;
    struct Case {
        const char *encoding;
        const char *home;  // null: unset
        int code;
        std::string result;
    } cases[] = {
        {"utf-8", nullptr, TCL_ERROR, "HOME is empty or not set"},
        {"utf-8", "", TCL_ERROR, "HOME is empty or not set"},
        {"utf-8", ".", TCL_ERROR, "HOME is not an absolute path"},
        {"utf-8", "home/user", TCL_ERROR, "HOME is not an absolute path"},
        {"utf-8", "~user", TCL_ERROR, "HOME is not an absolute path"},
        {"utf-8", "/home/caf\xe9", TCL_ERROR, "HOME cannot be represented in this locale"},
        {"utf-8", "/home/x\xc3", TCL_ERROR, "HOME cannot be represented in this locale"},
        {"iso8859-1", "/home/caf\xe9", TCL_OK, "/home/caf\xc3\xa9"},
        {"utf-8", "/home/caf\xc3\xa9", TCL_OK, "/home/caf\xc3\xa9"},
        {"utf-8", "/home/my home [1] {x} $y;\\", TCL_OK, "/home/my home [1] {x} $y;\\"},
        {"iso8859-1", "/", TCL_OK, "/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + (c.home ? c.home : "(unset)"));
        ASSERT_EQ(TCL_OK, run({"encoding", "system", c.encoding}));
        if (c.home)
            setenv("HOME", c.home, 1);
        else
            unsetenv("HOME");
        run({"set", "::errorCode", "NONE"});
        int code = run({"setup", "homedirectory"});
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.result, result_);
        EXPECT_EQ(c.code == TCL_OK ? "NONE" : "KIVO HOME", errorCode());
    }
    run({"encoding", "system", savedEncoding});

    // What the script did to ::env since counts.
    ASSERT_EQ(TCL_OK, run({"set", "::env(HOME)", "/from/the/script"}));
    ASSERT_EQ(TCL_OK, run({"setup", "homedirectory"})) << result_;
    EXPECT_EQ("/from/the/script", result_);
    ASSERT_EQ(TCL_OK, run({"unset", "::env(HOME)"}));
    EXPECT_EQ(TCL_ERROR, run({"setup", "homedirectory"}));
    EXPECT_EQ("HOME is empty or not set", result_);
}

// ---------------------------------------------------------------------------
// Paths as Tcl gives them

TEST_F(HomeFiles, PathsMayStartFromHomeOrBeRelative) {
    makeTree(path("tree"));
    writeFile(path("file"), "file\n", 0600);
    ASSERT_EQ(TCL_OK, run({"setup", "copyfile", "~/file", "~/file.copy"})) << result_;
    ASSERT_EQ(TCL_OK, stageAndReplace("~/tree", "~/.kivorc/help")) << result_;
    ASSERT_EQ(TCL_OK, run({"setup", "writefile", "~/.RTPdefaults", "data"})) << result_;
    std::string bytes;
    ASSERT_EQ(TCL_OK, readBytes("~/.RTPdefaults", 100, bytes)) << result_;
    EXPECT_EQ("data", bytes);
    EXPECT_EQ(describe(path("file"), false)[""], describe(path("file.copy"), false)[""]);
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path(".kivorc/help"), false));
    ASSERT_EQ(TCL_OK, run({"setup", "removetree", "~/.kivorc"})) << result_;
    EXPECT_FALSE(exists(path(".kivorc")));

    ASSERT_EQ(TCL_OK, run({"cd", dir_}));
    EXPECT_EQ(TCL_OK, run({"setup", "copyfile", "file", "relative.copy"})) << result_;
    EXPECT_EQ(TCL_OK, stageAndReplace("./tree", "relative-tree")) << result_;
    run({"cd", "/"});
    EXPECT_EQ("file\n", readFile(path("relative.copy")));
    EXPECT_EQ(describe(path("tree"), true, testUmask), describe(path("relative-tree"), false));
}

TEST_F(HomeFiles, UnreadableSourcesFailAndLeaveNothing) {
    // The unprivileged user works in a directory of its own.
    ASSERT_EQ(0, chmod(dir_.c_str(), 0755));
    std::string work = path("work");
    makeDirectory(work, 0777);
    writeFile(work + "/secret", "secret\n", 0000);
    writeFile(work + "/old", "old\n", 0666);
    std::string tree = work + "/tree";
    makeDirectory(tree);
    // Read-only directories copied before the failure must go too.
    for (const char *name : {"/ro1", "/ro2", "/ro3", "/ro4"}) {
        makeDirectory(tree + name);
        writeFile(tree + name + "/file", "file\n");
        ASSERT_EQ(0, chmod((tree + name).c_str(), 0555));
    }
    makeDirectory(tree + "/sub");
    writeFile(tree + "/sub/secret", "secret\n", 0000);

    int fileCode, treeCode;
    std::string fileResult, treeResult;
    {
        AsUnprivilegedUser user;
        if (user.failed())
            GTEST_SKIP() << "cannot take the effective user id 65534";
        fileCode = run({"setup", "copyfile", work + "/secret", work + "/old"});
        fileResult = result_;
        treeCode = run({"setup", "stagedirectory", tree, work + "/copy"});
        treeResult = result_;
    }
    EXPECT_EQ(TCL_ERROR, fileCode);
    EXPECT_EQ("couldn't open \"" + work + "/secret\": permission denied", fileResult);
    EXPECT_EQ("old\n", readFile(work + "/old"));
    EXPECT_EQ(TCL_ERROR, treeCode);
    EXPECT_EQ("error copying \"" + tree + "/sub/secret\" to \"" + work +
                  "/copy/sub/secret\": permission denied",
              treeResult);
    EXPECT_FALSE(exists(work + "/copy"));
    EXPECT_EQ(std::vector<std::string>{}, temporaries(work));
}

} // namespace
