// The shared fixture and helpers of the home-directory file command tests.

#include "Fixture.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>

#include "host/Tcl.h"
#include "installer/homefiles/HomeFiles.h"

namespace homefilesTest {

// The generator starts from the same fixed state on each call, so equal lengths give equal content
// and a longer text begins with the shorter one. The state wraps modulo 2^32 by unsigned
// arithmetic; the first step gives 3554416254, whose top byte, 0xd3, becomes the first character.
// Length 0 gives an empty string.
std::string pattern(std::size_t length) {
    std::string text(length, '\0');
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after very few steps.
        text[i] = static_cast<char>(state >> 24);
    }
    return text;
}

void writeFile(const std::string &path, const std::string &content,
               mode_t mode) {
    // The mode given to open is cut by the umask and ignored for a file that already exists, so
    // the file starts as 0600 and fchmod below sets the exact mode. Under testUmask, 0644 passed
    // here would end as 0640.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(static_cast<ssize_t>(content.size()),
              write(fd, content.data(), content.size()));
    ASSERT_EQ(0, fchmod(fd, mode));
    // The times are set after the write, which would otherwise move the modification time to now.
    // Working on the open descriptor also lets this succeed for a mode such as 0444.
    struct timespec times[2] = {oldTime, oldTime};
    ASSERT_EQ(0, futimens(fd, times));
    close(fd);
}

std::string readFile(const std::string &path) {
    std::string content;
    // Without O_NONBLOCK, opening a FIFO that has no writer would wait forever.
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

void makeDirectory(const std::string &path, mode_t mode) {
    ASSERT_EQ(0, mkdir(path.c_str(), 0700)) << path << ": " << std::strerror(errno);
    // mkdir applies the umask and chmod does not: under testUmask a requested 0755 would otherwise
    // become 0750.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
}

void makeLink(const std::string &contents, const std::string &path) {
    ASSERT_EQ(0, symlink(contents.c_str(), path.c_str())) << path;
}

void makeSecondName(const std::string &existing, const std::string &path) {
    // With flags 0, and so without AT_SYMLINK_FOLLOW, a symbolic link at `existing` gets the
    // second name itself, not the file it leads to.
    ASSERT_EQ(0, linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), 0))
        << path << ": " << std::strerror(errno);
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

std::string octal(mode_t mode) {
    char text[16];
    // At least four digits are printed: 0644 gives "0644" and 04755 gives "4755". Even the -1 that
    // modeOf returns, eleven octal digits, fits the buffer.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Walks the tree with an explicit stack instead of recursion. Keys are relative to the root, which
// itself has the key "" and its children "/a", "/a/b", so the maps of a source and of its copy can
// be compared directly. The order of the walk does not matter, since the map sorts its keys.
std::map<std::string, std::string> describe(const std::string &root,
                                            bool followLinks,
                                            mode_t installedUnder) {
    std::map<std::string, std::string> tree;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        // A copy, not a reference: pop_back destroys the element, and the push_back calls below
        // may move the others.
        std::string relative = pending.back();
        pending.pop_back();
        std::string path = root + relative;
        struct stat info;
        // When links are followed, a dangling one fails here and is recorded as "missing", as is a
        // root that does not exist.
        if ((followLinks ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
            tree[relative] = "missing";
            continue;
        }
        mode_t mode = info.st_mode & 07777;
        if (installedUnder != asFound) {
            // For example, under the mask 027 a file of 04755 is described as 0750. A directory of
            // 0555 becomes 0550 here and 0750 once the owner's bits are added below.
            mode &= 0777 & ~installedUnder;
            if (S_ISDIR(info.st_mode))
                mode |= 0700;
        }
        if (S_ISDIR(info.st_mode)) {
            tree[relative] = "directory " + octal(mode);
            // The tests run as root, who reads read-only directories too.
            DIR *directory = opendir(path.c_str());
            // A directory that cannot be opened keeps its own entry but contributes no children.
            if (directory == nullptr)
                continue;
            while (struct dirent *entry = readdir(directory)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    pending.push_back(relative + "/" + name);
            }
            closedir(directory);
        } else if (S_ISREG(info.st_mode)) {
            // The nanoseconds are part of the text, so a copy that keeps only whole seconds does
            // not compare equal. A file from writeFile reads "file 0644 1000000000.123456789 " and
            // then its content.
            tree[relative] = "file " + octal(mode) + " " +
                             std::to_string(info.st_mtim.tv_sec) + "." +
                             std::to_string(info.st_mtim.tv_nsec) + " " +
                             readFile(path);
        } else {
            // "link" can arise only when links are not followed, since stat never reports one.
            tree[relative] = S_ISLNK(info.st_mode) ? "link" : "other";
        }
    }
    return tree;
}

std::vector<std::string> names(const std::string &directory) {
    std::vector<std::string> list;
    // A directory that cannot be opened yields an empty list, the same as an empty one.
    if (DIR *handle = opendir(directory.c_str())) {
        while (struct dirent *entry = readdir(handle)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                list.push_back(name);
        }
        closedir(handle);
    }
    // readdir gives entries in no particular order; sorting lets tests compare against a fixed
    // list.
    std::sort(list.begin(), list.end());
    return list;
}

bool isTemporaryName(const std::string &name, const std::string &target,
                     const std::string &mark) {
    // At least one character must stand before the mark. The check also keeps the subtraction
    // below from wrapping around: with a mark of 16 characters and 24 random ones, a name needs
    // 41.
    if (name.size() <= mark.size() + randomLength)
        return false;
    // The position is counted from the end, so a target that itself contains the mark is still
    // split correctly. For the target "site" and a 16-character mark, the size is 44 and the mark
    // must start at 4.
    std::size_t at = name.size() - randomLength - mark.size();
    if (name.compare(at, mark.size(), mark) != 0 ||
        (!target.empty() && name.substr(0, at) != target))
        return false;
    return std::all_of(name.end() - randomLength, name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// Uses the default mark and no target, so directories set aside are not listed, while temporaries
// of any target are.
std::vector<std::string> temporaries(const std::string &directory) {
    std::vector<std::string> found;
    for (const std::string &name : names(directory))
        if (isTemporaryName(name))
            found.push_back(name);
    return found;
}

namespace {

// Runs as a signal handler and therefore calls only write and _exit, which are async-signal-safe;
// stdio or exit could deadlock on a lock held by the interrupted code.
void deadlineExpired(int) {
    const char message[] = "\nFAILED: a command blocked past its deadline\n";
    ssize_t ignored = write(2, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}

} // namespace

Deadline::Deadline(unsigned seconds) {
    // The handler goes in before the alarm starts, because the default action of SIGALRM would end
    // the process without the message. A process has a single alarm, so a second Deadline replaces
    // the first one's time and cancels it when destroyed.
    std::signal(SIGALRM, deadlineExpired);
    alarm(seconds);
}

Deadline::~Deadline() {
    alarm(0);
    std::signal(SIGALRM, SIG_DFL);
}

// Only the soft limit is lowered, so the destructor can raise it again without privileges. The
// signal is ignored before the limit applies and restored after it is lifted, so no write in
// between can end the process. The limit covers every file the process writes, not just those of
// the commands.
FileSizeLimit::FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, SIG_DFL);
}

AsUnprivilegedUser::AsUnprivilegedUser() {
    if (geteuid() != 0)
        return;
    // The group changes first, since the right to change it is lost with the user id. Only the
    // effective ids change; the real user id stays 0, which is what allows the way back.
    failed_ = !(setegid(65534) == 0 && seteuid(65534) == 0);
}

AsUnprivilegedUser::~AsUnprivilegedUser() {
    // An effective user other than root with a real user of root marks a switch made by the
    // constructor; a run started as an ordinary user is left alone. The user id returns first, as
    // restoring the group needs root's rights.
    if (geteuid() != 0 && getuid() == 0) {
        EXPECT_EQ(0, seteuid(0));
        EXPECT_EQ(0, setegid(0));
    }
}

// Tcl must be initialised by this call before the first interpreter is created in SetUp.
void HomeFiles::SetUpTestSuite() { Tcl_FindExecutable(nullptr); }

void HomeFiles::SetUp() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char pattern[] = "/tmp/homefiles-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    top_ = pattern;
    // Open to the unprivileged user of some tests, as /tmp is.
    ASSERT_EQ(0, chmod(top_.c_str(), 0755));
    dir_ = top_ + "/home";
    ASSERT_EQ(0, mkdir(dir_.c_str(), 0700)) << std::strerror(errno);
    ASSERT_EQ(0, chmod(dir_.c_str(), 0700));
    // The value is copied before setenv, which may invalidate the pointer getenv returned. The
    // flag tells an empty HOME from an unset one, so that TearDown can restore either.
    if (const char *home = std::getenv("HOME"))
        savedHome_ = home, hadHome_ = true;
    setenv("HOME", dir_.c_str(), 1);
    savedUmask_ = umask(testUmask);
    interp_ = Tcl_CreateInterp();
    Tcl::init(interp_, "setup");
    homefiles::registerCommands(Tcl::instance());
    ASSERT_EQ(TCL_OK, run({"setup", "lockinstallation", top_ + "/installation.lock"}))
        << result_;
}

void HomeFiles::TearDown() {
    // Both commands need the interpreter, so they run before it is deleted. Their results are
    // ignored: a test that called withoutTheLock has already released the lock.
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

std::vector<Tcl_Obj *> HomeFiles::objectsOf(const std::vector<std::string> &words) {
    std::vector<Tcl_Obj *> objects;
    for (const std::string &word : words) {
        std::size_t space = word.find(' ');
        // Only the first word is split, and only at its first space: {"setup copyfile", "a b"}
        // gives "setup", "copyfile" and "a b". The new objects have a reference count of zero and
        // are meant to be passed on to runObjects, which frees them.
        if (objects.empty() && space != std::string::npos) {
            objects.push_back(Tcl_NewStringObj(word.c_str(), space));
            objects.push_back(Tcl_NewStringObj(word.c_str() + space + 1, -1));
        } else {
            objects.push_back(Tcl_NewStringObj(word.c_str(), -1));
        }
    }
    return objects;
}

int HomeFiles::run(std::initializer_list<std::string> words) {
    return runObjects(objectsOf(words));
}

int HomeFiles::runObjects(const std::vector<Tcl_Obj *> &objects) {
    // Holding a reference keeps the words alive during the evaluation; releasing it afterwards
    // frees those that nothing else refers to. The words are not parsed again, so "$", brackets
    // and spaces in them stay literal.
    for (Tcl_Obj *object : objects)
        Tcl_IncrRefCount(object);
    int code = Tcl_EvalObjv(interp_, static_cast<int>(objects.size()),
                            objects.data(), TCL_EVAL_GLOBAL);
    result_ = Tcl_GetStringResult(interp_);
    for (Tcl_Obj *object : objects)
        Tcl_DecrRefCount(object);
    return code;
}

int HomeFiles::eval(const std::string &script) {
    // Unlike run, this parses the text as a script, so substitutions take place.
    int code = Tcl_EvalEx(interp_, script.c_str(), -1, TCL_EVAL_GLOBAL);
    result_ = Tcl_GetStringResult(interp_);
    return code;
}

int HomeFiles::writeBytes(const std::string &target, const std::string &data) {
    // A byte array carries zero bytes and bytes from 0x80 up unchanged, where a string object
    // would treat them as UTF-8 text.
    return runObjects({Tcl_NewStringObj("setup", -1),
                       Tcl_NewStringObj("writefile", -1),
                       Tcl_NewStringObj(target.c_str(), -1),
                       Tcl_NewByteArrayObj(
                           reinterpret_cast<const unsigned char *>(data.data()),
                           static_cast<int>(data.size()))});
}

int HomeFiles::readBytes(const std::string &source, long limit, std::string &bytes) {
    int code = run({"setup", "readfile", source, std::to_string(limit)});
    if (code == TCL_OK) {
        int length = 0;
        // The bytes come from the result object because result_, copied from a C string, ends at
        // the first zero byte. They must be fetched before another evaluation replaces the result.
        // On failure `bytes` is left as it was.
        const unsigned char *data =
            Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp_), &length);
        bytes.assign(reinterpret_cast<const char *>(data),
                     static_cast<std::size_t>(length));
    }
    return code;
}

std::string HomeFiles::errorCode() {
    // Tcl keeps this variable after later successes, so it is meaningful only right after a
    // command that failed.
    const char *code = Tcl_GetVar(interp_, "errorCode", TCL_GLOBAL_ONLY);
    return code ? code : "";
}

int HomeFiles::stageAndReplace(const std::string &source, const std::string &target) {
    int code = run({"setup", "stagedirectory", source, target});
    if (code != TCL_OK)
        return code;
    // result_ holds the staged directory's path, returned by the first command, until this run
    // overwrites it.
    return run({"setup", "replacedirectory", result_, target});
}

void HomeFiles::withoutTheLock() {
    ASSERT_EQ(TCL_OK, run({"setup", "unlockinstallation"})) << result_;
}

void HomeFiles::makeTree(const std::string &root) {
    makeDirectory(root);
    writeFile(root + "/index.html", "<html>index</html>\n");
    writeFile(root + "/empty", "");
    // 3145745 bytes: the odd 17 make the last block a short one for any power-of-two block size
    // above 16.
    writeFile(root + "/large.bin", pattern(3 * 1024 * 1024 + 17), 0640);
    writeFile(root + "/.hidden", "hidden\n", 0600);
    writeFile(root + "/~tilde", "a name, not a home directory\n");
    // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
    // would become part of \x9f.
    writeFile(root + "/gr\xc3\xbc\xc3\x9f" "e with space", "utf-8 name\n");
    writeFile(root + "/run.sh", "#!/bin/sh\n", 0755);
    makeDirectory(root + "/a");
    makeDirectory(root + "/a/b");
    makeDirectory(root + "/a/b/c", 0700);
    writeFile(root + "/a/b/c/deep.txt", "deep\n", 0444);
    makeDirectory(root + "/emptydir", 0750);
    makeDirectory(root + "/readonly");
    writeFile(root + "/readonly/inside", "inside\n");
    // Comes after the file inside is written, since without root's rights nothing can be created
    // in a 0555 directory.
    ASSERT_EQ(0, chmod((root + "/readonly").c_str(), 0555));
}

void HomeFiles::plantStaleTemporaries(const std::string &name) {
    // Each suffix below has exactly 24 letters or digits, as isTemporaryName requires; a different
    // length would make these look-alikes.
    const std::string stale = name + temporaryMark;
    writeFile(path(stale + "Ab12Cd34Ef56Gh78Ij90Kl12"), "half written");
    makeDirectory(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz"));
    makeDirectory(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz/ro"));
    writeFile(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz/ro/file"), "x");
    ASSERT_EQ(0, chmod(path(stale + "zzzzzzzzzzzzzzzzzzzzzzzz/ro").c_str(), 0555));
    makeLink(path("outside/file"), path(stale + "LINK01LINK01LINK01LINK01"));
    makeLink(path("outside"), path(stale + "LINK02LINK02LINK02LINK02"));
}

void HomeFiles::makeOutside() {
    makeDirectory(path("outside"));
    writeFile(path("outside/file"), "outside, must stay\n", 0644);
    writeFile(path("outside/other"), "must stay too\n", 0644);
}

void HomeFiles::plantLookAlikes(const std::string &name) {
    for (const std::string &other : lookAlikes(name))
        writeFile(path(other), "not a temporary of " + name);
}

// Each entry breaks one condition for being a disposable temporary of `name`: the mark, the random
// part (6 or 25 characters, or an underscore among 24), or the target before the mark. The two
// with an added "x" are valid temporaries of other targets, so temporaries() does list them. The
// list is sorted the way names() sorts, so the two can be compared.
std::vector<std::string> HomeFiles::lookAlikes(const std::string &name) const {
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

} // namespace homefilesTest
