#include "installer/HomeFiles.h"

#include "host/Tcl.h"
#include "installer/CommandEnsemble.h"
#include "installer/Progress.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Failures.  Every message names the path the way the caller wrote it, as
// Tcl's own file commands do.

int failWith(Tcl_Interp *interp, Tcl_Obj *message) {
    Tcl_SetObjResult(interp, message);
    return TCL_ERROR;
}

// Appends the system's text for `error` and sets errorCode to match.
int failWithErrno(Tcl_Interp *interp, int error, Tcl_Obj *message) {
    Tcl_SetErrno(error);
    Tcl_AppendPrintfToObj(message, ": %s", Tcl_PosixError(interp));
    return failWith(interp, message);
}

// A failure the script tells apart by errorCode "KIVO <kind>".
int failWithKind(Tcl_Interp *interp, const char *kind, Tcl_Obj *message) {
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "KIVO", kind, nullptr);
    return TCL_ERROR;
}

// ---------------------------------------------------------------------------
// Paths.

// Native form of a path as Tcl's file commands take it: "~" expanded, in
// the system encoding, repeated and trailing slashes dropped.  Links are
// left for the commands to meet one name at a time (a normalized path
// would have them resolved already), and a relative path stays relative
// to the current directory.
bool nativePath(Tcl_Interp *interp, const char *given, std::string &native) {
    Tcl_Obj *path = Tcl_NewStringObj(given, -1);
    Tcl_IncrRefCount(path);
    Tcl_ResetResult(interp);
    const char *translated = Tcl_FSGetTranslatedStringPath(interp, path);
    Tcl_DecrRefCount(path);
    if (translated == nullptr) {
        if (Tcl_GetString(Tcl_GetObjResult(interp))[0] == '\0')
            Tcl_SetObjResult(interp,
                             Tcl_ObjPrintf("can't use path \"%s\"", given));
        return false;
    }
    Tcl_DString external;
    Tcl_UtfToExternalDString(nullptr, translated, -1, &external);
    Tcl_Free(const_cast<char *>(translated));
    native.clear();
    for (const char *c = Tcl_DStringValue(&external); *c; ++c)
        if (*c != '/' || native.empty() || native.back() != '/')
            native += *c;
    Tcl_DStringFree(&external);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    return true;
}

std::string join(const std::string &directory, const char *name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path += name;
}

// The directory holding `path` and the name in it.  Normalized paths are
// absolute and end in no slash, the root aside.
std::string parentOf(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastNameOf(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---------------------------------------------------------------------------
// Modes.

// umask() can only be read by setting it; the program has one thread, so
// nothing runs between the two calls.
mode_t currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The user's rules, not the distribution's: no set-ID or sticky bits, the
// umask applied.
mode_t installedFileMode(mode_t source, mode_t mask) {
    return source & (S_IRWXU | S_IRWXG | S_IRWXO) & ~mask;
}

// The owner must be able to replace the directory on the next run.
mode_t installedDirectoryMode(mode_t source, mode_t mask) {
    return installedFileMode(source, mask) | S_IRWXU;
}

// ---------------------------------------------------------------------------
// Temporary names.  Whatever the program makes beside a target is named
// "<target's name>.kivo-setup-<kind>-" and 24 random letters or digits: a
// name nobody types, so that the clean-up of what killed runs left can
// never take a file of the user's.  The kinds:
//   tmp  made by the program and of no use to anyone once its run is over:
//        a file or tree being written, a tree being removed, the old tree
//        that a replacement has exchanged out;
//   old  an installed directory moved aside while its replacement moves in
//        (only where the file system cannot exchange two names at once);
//        it is put back, or removed, only once a whole directory is at
//        the target again.

const char temporaryMark[] = ".kivo-setup-tmp-";
const char setAsideMark[] = ".kivo-setup-old-";
// Both marks have the same length.
const std::size_t markLength = sizeof temporaryMark - 1;
const std::size_t randomLength = 24;
const char randomLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::size_t randomLetterCount = sizeof randomLetters - 1;
// Attempts at a free name before giving up with EEXIST.
const int temporaryAttempts = 100;

bool isRandomLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// Random bytes from the kernel; should it have none to give, a generator
// seeded from the clock and the process id still makes names that differ
// from call to call (a taken name only costs another attempt).
void randomBytes(unsigned char *bytes, std::size_t count) {
    if (getrandom(bytes, count, GRND_NONBLOCK) == static_cast<ssize_t>(count))
        return;
    static unsigned long long state = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state ^= static_cast<unsigned long long>(now.tv_nsec) ^
             (static_cast<unsigned long long>(getpid()) << 32);
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        bytes[i] = static_cast<unsigned char>(state >> 56);
    }
}

std::string temporaryNameFor(const std::string &name, const char *mark) {
    unsigned char bytes[randomLength];
    randomBytes(bytes, randomLength);
    std::string temporary = name + mark;
    for (unsigned char byte : bytes)
        temporary += randomLetters[byte % randomLetterCount];
    return temporary;
}

// Whether `entry` is a name made by temporaryNameFor(name, mark).
bool isTemporaryOf(const std::string &entry, const std::string &name,
                   const char *mark) {
    if (entry.size() != name.size() + markLength + randomLength ||
        entry.compare(0, name.size(), name) != 0 ||
        entry.compare(name.size(), markLength, mark) != 0)
        return false;
    return std::all_of(entry.end() - randomLength, entry.end(), isRandomLetter);
}

// Whether `name` is a temporary name of either kind, of any target.
bool isTemporaryName(const std::string &name) {
    std::size_t suffix = markLength + randomLength;
    if (name.size() <= suffix)
        return false;
    std::string target = name.substr(0, name.size() - suffix);
    return isTemporaryOf(name, target, temporaryMark) ||
           isTemporaryOf(name, target, setAsideMark);
}

// ---------------------------------------------------------------------------
// Directories.  Every change below a target's directory is made relative
// to a descriptor of that directory, and every directory the program makes
// is opened, without following a link, right after it is made: a directory
// swapped for a link meanwhile makes the step fail instead of sending a
// write, a mode change or a removal elsewhere.

const int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Directories on the way to a target are opened one name at a time.  A
// symbolic link on the way is followed only when the process's user or
// root owns it: the user's own links and the system's lead where they
// always did, but a link that another user put into a directory of
// theirs (root installing into that user's home, say) cannot send what
// the program writes, changes or removes anywhere else.

// Links followed on the way to a directory before giving up, as the
// kernel does.
const int maxLinks = 40;

int walkDirectories(int start, const std::string &path, bool create, int &links,
                    std::string::size_type &failedAt);

// Opens the directory that the link `name` in `dir` leads to, when the
// link is one to follow.  Returns the descriptor, or -1 with errno set
// (ELOOP for a link not to be followed).
int followLink(int dir, const char *name, int &links) {
    struct stat info;
    if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (!S_ISLNK(info.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    if ((info.st_uid != geteuid() && info.st_uid != 0) || ++links > maxLinks) {
        errno = ELOOP;
        return -1;
    }
    std::vector<char> target(PATH_MAX);
    ssize_t length = readlinkat(dir, name, target.data(), target.size() - 1);
    if (length < 0)
        return -1;
    std::string::size_type ignored;
    return walkDirectories(dir, std::string(target.data(), static_cast<std::size_t>(length)),
                           false, links, ignored);
}

// Opens the directory `path`, relative paths from the open directory
// `start`, one name at a time, following only the links followLink()
// follows; with `create`, makes the directories that are missing on the
// way, as "file mkdir" does.  On failure, `failedAt` is the length of the
// part of `path` that names the directory that could not be opened or
// made.  Returns the descriptor, or -1 with errno set.
int walkDirectories(int start, const std::string &path, bool create, int &links,
                    std::string::size_type &failedAt) {
    // On the way, a directory needs only to be searched: O_PATH asks for
    // no more.  The last one is opened for reading where it can be, so
    // that it can be listed.
    const int passFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = path.empty() || path[0] != '/' ? openat(start, ".", passFlags)
                                             : open("/", passFlags);
    std::string::size_type begin = 0;
    while (fd >= 0 && begin < path.size()) {
        std::string::size_type end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(begin, end - begin);
        begin = end + 1;
        if (name.empty() || name == ".")
            continue;
        int next = openat(fd, name.c_str(), passFlags | O_NOFOLLOW);
        if (next < 0 && errno == ENOENT && create &&
            (mkdirat(fd, name.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) == 0 || errno == EEXIST))
            next = openat(fd, name.c_str(), passFlags | O_NOFOLLOW);
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR))
            next = followLink(fd, name.c_str(), links);
        // As "file mkdir" says of a file where a directory is to be made.
        if (next < 0 && errno == ENOTDIR && create)
            errno = EEXIST;
        int error = errno;
        close(fd);
        fd = next;
        if (fd < 0) {
            failedAt = end;
            errno = error;
        }
    }
    if (fd < 0)
        return -1;
    int readable = openat(fd, ".", directoryFlags);
    if (readable < 0)
        return fd;
    close(fd);
    return readable;
}

// Opens the directory `path` as walkDirectories() does.
int openDirectory(const std::string &path) {
    int links = 0;
    std::string::size_type failedAt;
    return walkDirectories(AT_FDCWD, path, false, links, failedAt);
}

// Opens the directory holding `path` and gives the last name in it.
// Returns the descriptor, or -1 with errno set.
int openParent(const std::string &path, std::string &name) {
    name = lastNameOf(path);
    if (name.empty() || name == "." || name == "..") {
        errno = EINVAL;
        return -1;
    }
    return openDirectory(parentOf(path));
}

// The path of `beside`, a name made from `name` with something after it,
// in the directory of `path`, whose last name is `name`: spelt as `path`
// is, so that the caller's spelling can be given back.
std::string pathBeside(const std::string &path, const std::string &name,
                       const std::string &beside) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed + beside.substr(name.size());
}

// Closes a descriptor on leaving a scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Creates a new file for writing under a temporary name beside `name` in
// the open directory `dir`.  Returns the descriptor, or -1 with errno set.
int createTemporaryFile(int dir, const std::string &name, std::string &temporary) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        temporary = temporaryNameFor(name, temporaryMark);
        int fd = openat(dir, temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Makes the new directory `name` in `dir`, open to its owner only, and
// opens it.  Returns the descriptor, or -1 with errno set.
int makeDirectoryAt(int dir, const char *name) {
    if (mkdirat(dir, name, S_IRWXU) != 0)
        return -1;
    return openat(dir, name, directoryFlags | O_NOFOLLOW);
}

// Creates a new directory under a temporary name beside `name` in `dir`
// and opens it.  Returns the descriptor, or -1 with errno set.
int createTemporaryDirectory(int dir, const std::string &name,
                             std::string &temporary) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        temporary = temporaryNameFor(name, temporaryMark);
        if (mkdirat(dir, temporary.c_str(), S_IRWXU) == 0)
            return openat(dir, temporary.c_str(), directoryFlags | O_NOFOLLOW);
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Whether an error says only that the file system does not know a flag of
// renameat2.
bool renameFlagUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// Renames `from` to `to` in `dir` unless something, a link too, is at `to`.
// Returns 0 or an errno value (EEXIST when `to` is taken).
int renameNoReplace(int dir, const std::string &from, const std::string &to) {
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!renameFlagUnsupported(errno))
        return errno;
    // A file system without the flag: look first.  The installation lock
    // keeps other installers away between the look and the rename.
    struct stat info;
    if (fstatat(dir, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

// Renames `name` in `dir` to a new temporary name of the kind `mark`.
// Returns 0 or an errno value.
int renameToTemporary(int dir, const std::string &name, const char *mark,
                      std::string &temporary) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        temporary = temporaryNameFor(name, mark);
        int error = renameNoReplace(dir, name, temporary);
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// Whether the entry `name` of `dir` is one this program made: a temporary
// of `target` of the kind `mark`, owned by the process's user.
bool isOwnTemporary(int dir, const std::string &name, const std::string &target,
                    const char *mark) {
    struct stat info;
    return isTemporaryOf(name, target, mark) &&
           fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           info.st_uid == geteuid();
}

// ---------------------------------------------------------------------------
// Reading directories.

// A name in a directory with its type as the directory gives it: DT_REG,
// DT_DIR, DT_LNK ..., or DT_UNKNOWN where the file system does not say.
struct DirectoryEntry {
    std::string name;
    unsigned char type;
};

// The entries of the open directory `fd`, "." and ".." left out.  Returns
// 0 or an errno value.
int readDirectory(int fd, std::vector<DirectoryEntry> &entries) {
    int copy = dup(fd);
    if (copy < 0)
        return errno;
    DIR *directory = fdopendir(copy);
    if (directory == nullptr) {
        int error = errno;
        close(copy);
        return error;
    }
    // The copy shares the position of `fd`, which an earlier reading
    // left at the end.
    rewinddir(directory);
    int error = 0;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(directory);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0)
            entries.push_back({entry->d_name, entry->d_type});
    }
    closedir(directory);
    return error;
}

// What the entry of the open directory `dir` is, links followed: DT_REG,
// DT_DIR, or DT_UNKNOWN for anything else, for a dangling link and for a
// loop of links.  Only links, and entries of file systems that give no
// type, are looked at.
unsigned char typeBehindLinks(int dir, const DirectoryEntry &entry) {
    if (entry.type == DT_REG || entry.type == DT_DIR)
        return entry.type;
    struct stat info;
    if ((entry.type != DT_LNK && entry.type != DT_UNKNOWN) ||
        fstatat(dir, entry.name.c_str(), &info, 0) != 0)
        return DT_UNKNOWN;
    if (S_ISREG(info.st_mode))
        return DT_REG;
    return S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
}

// The names in the open directory `fd`, "." and ".." left out.
int listNames(int fd, std::vector<std::string> &names) {
    std::vector<DirectoryEntry> entries;
    int error = readDirectory(fd, entries);
    for (DirectoryEntry &entry : entries)
        names.push_back(std::move(entry.name));
    return error;
}

// ---------------------------------------------------------------------------
// Removal.  Every step works on a name in an open directory, looked at with
// lstat semantics, so no link is ever followed: one swapped in after the
// look makes the step fail instead.  Each function returns 0 or the errno
// value of the first failure, and goes on with what else can be removed,
// unless a progress script given to it fails: then it stops at once with
// stoppedByProgress.

// No removal gives this errno value of its own.
const int stoppedByProgress = ECANCELED;

// Counts a file handled for a progress, which may be null.  Returns false
// when its script failed.
bool counted(Progress *progress) {
    return progress == nullptr || progress->fileDone();
}

int removeAt(int parent, const char *name, Progress *progress = nullptr);

// Opens the directory `name` in `parent` for emptying, first giving its
// owner read, write and search permission when any is missing (only the
// owner, or root, can).  Returns the descriptor or -1 with errno set.
int openForEmptying(int parent, const char *name, const struct stat &info) {
    if ((info.st_mode & S_IRWXU) == S_IRWXU)
        return openat(parent, name, directoryFlags | O_NOFOLLOW);
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (fchmod(fd, S_IRWXU) != 0) {
            int error = errno;
            close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }
    if (errno != EACCES)
        return -1;
    // Not even readable: change it by name, which must not follow a link.
    if (fchmodat(parent, name, S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    return openat(parent, name, directoryFlags | O_NOFOLLOW);
}

int removeDirectoryAt(int parent, const char *name, const struct stat &info,
                      Progress *progress) {
    int fd = openForEmptying(parent, name, info);
    if (fd < 0)
        return errno;
    std::vector<std::string> names;
    int error = listNames(fd, names);
    for (const std::string &entry : names) {
        int entryError = removeAt(fd, entry.c_str(), progress);
        if (entryError == stoppedByProgress) {
            close(fd);
            return entryError;
        }
        if (error == 0)
            error = entryError;
    }
    close(fd);
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && error == 0)
        error = errno;
    if (progress != nullptr && !progress->poll())
        return stoppedByProgress;
    return error;
}

// Removes the file, link or tree `name` in `parent`, counting each file
// removed for `progress`.
int removeAt(int parent, const char *name, Progress *progress) {
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(info.st_mode))
        return removeDirectoryAt(parent, name, info, progress);
    if (unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return errno;
    return counted(progress) ? 0 : stoppedByProgress;
}

// Removes what killed runs left of `name` in `dir`: its own temporaries
// of the disposable kind.  What cannot be removed stays; a new temporary
// name never collides with it.  Returns false when the progress script
// failed.
bool removeStaleTemporaries(int dir, const std::string &name,
                            Progress *progress = nullptr) {
    std::vector<std::string> names;
    listNames(dir, names);
    for (const std::string &entry : names)
        if (isOwnTemporary(dir, entry, name, temporaryMark) &&
            removeAt(dir, entry.c_str(), progress) == stoppedByProgress)
            return false;
    return true;
}

// Removes what is at `path`, a tree too; links in the leading directories
// are followed, none at or below `path`.
int removePath(const std::string &path) {
    std::string name;
    Descriptor parent(openParent(path, name));
    if (!parent.valid())
        return errno;
    return removeAt(parent.get(), name.c_str());
}

// ---------------------------------------------------------------------------
// Moving bytes.  Both descriptors are at offset 0; each function returns 0
// or the errno value of the failure.

const std::size_t bufferSize = 128 * 1024;
// Large enough that a help file needs one call, small enough to stay well
// inside what copy_file_range accepts per call.
const std::size_t kernelChunk = 1 << 30;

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

// Copies from the current offsets to the end of `from`.
int readWriteCopy(int from, int to) {
    char *buffer = static_cast<char *>(std::malloc(bufferSize));
    if (buffer == nullptr)
        return ENOMEM;
    int error = 0;
    for (;;) {
        ssize_t count = read(from, buffer, bufferSize);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            break;
        }
        if (count == 0)
            break;
        error = writeAll(to, buffer, static_cast<std::size_t>(count));
        if (error != 0)
            break;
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

// Copies to the end of `from`, or, given the size `from` had when it was
// opened, up to that size: that saves the call that would only find the
// end, one in two for a help file, and what is written to the file
// meanwhile was not there when it was opened.
int copyContent(int from, int to, off_t size = -1) {
    off_t copied = 0;
    for (;;) {
        ssize_t count =
            copy_file_range(from, nullptr, to, nullptr, kernelChunk, 0);
        if (count > 0) {
            copied += count;
            if (copied == size)
                return 0;
            continue;
        }
        if (count == 0) {
            // Some file systems (/proc, /sys) give copy_file_range nothing
            // of files they generate; read() still gets their content, and
            // costs one call for a file that is really empty.
            if (copied == 0)
                break;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (!kernelCopyUnsupported(errno))
            return errno;
        break;
    }
    // Both offsets stand behind whatever the kernel copied already.
    return readWriteCopy(from, to);
}

// Gives the file `to` the access and modification times of `source`; last,
// since writing would move the modification time again.
int keepTimes(int to, const struct stat &source) {
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    return futimens(to, times) == 0 ? 0 : errno;
}

// The content and times of `source` (opened as `from`) into the new, empty
// file `to`, which gets the permission bits `mode`.
int fillCopy(int from, const struct stat &source, int to, mode_t mode) {
    int error = copyContent(from, to, source.st_size);
    if (error != 0)
        return error;
    if (fchmod(to, mode) != 0)
        return errno;
    return keepTimes(to, source);
}

int closeChecked(int fd) {
    // Linux releases the descriptor even when close fails; EINTR is no
    // reason to call it again.
    if (close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

// What openRegularAt() returns when the path names no regular file.
const int notRegular = -2;

// Opens a file for reading that must be a regular file (links followed)
// and fills `info` from the open file.  O_NONBLOCK keeps a named pipe
// swapped in since the caller's look from hanging the open; O_NOCTTY keeps
// a terminal from becoming the program's.  Returns the descriptor,
// notRegular, or -1 with errno set.
int openRegularAt(int dir, const char *path, struct stat &info) {
    int fd = openat(dir, path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return notRegular;
    }
    return fd;
}

int openRegular(const char *path, struct stat &info) {
    return openRegularAt(AT_FDCWD, path, info);
}

// Copies the open regular file `from` to the new file `name` in `dir`,
// which must not exist, not even as a link, and which nobody else can
// enter yet (a tree being built): so the file is made with its permission
// bits `mode` at once, and needs no change of mode afterwards.  `mode` has
// had the umask applied already; a default ACL of the directory, which
// the system applies instead of the umask, can only narrow it.  Returns 0
// or an errno value; nothing is left behind on failure.
int copyToNewFile(int from, const struct stat &source, int dir,
                  const char *name, mode_t mode) {
    int to = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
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

// Replaces whatever non-directory is at `target` (a link is replaced, not
// followed) by a new file that fill(fd) writes: the file is made under a
// temporary name beside the target, written and closed, and only then
// renamed over it, so a failure or a killed run leaves the target as it
// was.  With `noReplace`, the file takes only a free name: EEXIST when
// anything is at `target`.  The file is not synced: after an Install has
// copied a large help tree, the first fsync waits for the file system to
// write out all of it (a tenth of a second and more), and getting data to
// the disk across a power failure is left to the file system, which for a
// file renamed over another (ext4, btrfs) writes the new one out first.
// Returns 0 or an errno value.
template <typename Fill>
int replaceFile(const std::string &target, Fill fill, bool noReplace = false) {
    std::string name;
    Descriptor dir(openParent(target, name));
    if (!dir.valid())
        return errno;
    removeStaleTemporaries(dir.get(), name);
    std::string temporary;
    int to = createTemporaryFile(dir.get(), name, temporary);
    if (to < 0)
        return errno;
    int error = fill(to);
    int closeError = closeChecked(to);
    if (error == 0)
        error = closeError;
    if (error == 0 && noReplace)
        error = renameNoReplace(dir.get(), temporary, name);
    else if (error == 0 &&
             renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlinkat(dir.get(), temporary.c_str(), 0);
    return error;
}

// ---------------------------------------------------------------------------
// Directory trees.

// One copy of a tree, built in a new temporary directory beside the
// target: where it comes from and goes to, as the system and as the caller
// name them, and the directories it passes through.  The copy is made on
// descriptors: each directory of it is made in its open parent and opened
// at once without following a link, and files and modes are set through
// the open directories, so nothing that is swapped in meanwhile can
// redirect it.  The paths serve the messages only.  The files copied are
// counted for a Progress: first the leftovers of killed runs removed, then,
// once a walk over the source has counted its regular files, the files
// copied.
class TreeCopy {
public:
    TreeCopy(Tcl_Interp *interp, const char *source, const char *target,
             std::string sourceNative, std::string targetNative, mode_t mask,
             Progress &progress)
        : interp_(interp), source_(source), target_(target),
          sourceRoot_(std::move(sourceNative)),
          targetRoot_(std::move(targetNative)), mask_(mask), progress_(progress) {}

    // Copies the source into a new temporary directory beside the target;
    // on failure, a failed progress script too, nothing is left of it.
    int build();
    // The temporary directory build() made.
    const std::string &built() const { return buildRoot_; }
    // Where the target stands, for the caller's messages.
    const std::string &target() const { return targetRoot_; }

private:
    using Id = std::pair<dev_t, ino_t>;

    int copyDirectory(int from, const std::string &fromPath,
                      const struct stat &info, int to, const std::string &toPath);
    int makeDirectory(int fromParent, const std::string &name, const std::string &fromPath,
                      int toParent, const std::string &toPath);
    int listEntries(int from, const struct stat &info, const std::string &fromPath,
                    std::vector<std::string> &files, std::vector<std::string> &directories);
    int copyFile(int fromParent, const std::string &name, const std::string &fromPath,
                 int toParent, const std::string &toPath);
    int makeParents();
    std::string shownParent(std::string::size_type slash) const;
    bool countFiles(int dir, std::vector<Id> &around, Tcl_WideInt &count);

    // A native path under the source or the copy, named as the caller
    // would: a path in the copy by the target's name.
    std::string shown(const std::string &path) const;
    Tcl_Obj *quoted(const char *pattern, const std::string &path) const {
        return Tcl_ObjPrintf(pattern, shown(path).c_str());
    }
    static bool contains(const std::vector<Id> &ids, const struct stat &info) {
        for (const Id &id : ids)
            if (id.first == info.st_dev && id.second == info.st_ino)
                return true;
        return false;
    }

    Tcl_Interp *interp_;
    const char *source_;
    const char *target_;
    std::string sourceRoot_;
    std::string targetRoot_;
    std::string buildRoot_;
    mode_t mask_;
    Progress &progress_;
    // The source directories around the one being copied: a link back to
    // one of them would make the copy endless.
    std::vector<Id> ancestors_;
    // Every directory of the copy so far: a link into the copy would make
    // it endless too.
    std::vector<Id> made_;
    // What the walk that counted the files read of each source directory,
    // taken by the copy instead of reading the directory again: on slow
    // storage, a network home say, reading a directory takes its time.
    std::map<Id, std::vector<DirectoryEntry>> listings_;
};

bool isUnder(const std::string &path, const std::string &root) {
    return !root.empty() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string TreeCopy::shown(const std::string &path) const {
    const std::string *root = &sourceRoot_;
    const char *given = source_;
    if (isUnder(path, buildRoot_)) {
        root = &buildRoot_;
        given = target_;
    }
    Tcl_DString rest;
    Tcl_DStringInit(&rest);
    Tcl_ExternalToUtfDString(nullptr, path.c_str() + root->size(),
                             static_cast<int>(path.size() - root->size()), &rest);
    std::string text = std::string(given) + Tcl_DStringValue(&rest);
    Tcl_DStringFree(&rest);
    return text;
}

int TreeCopy::build() {
    Descriptor source(open(sourceRoot_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!source.valid() || fstat(source.get(), &info) != 0)
        return failWithErrno(interp_, errno,
                             Tcl_ObjPrintf("could not read \"%s\"", source_));
    if (!S_ISDIR(info.st_mode))
        return failWith(interp_,
                        Tcl_ObjPrintf("\"%s\" is not a directory", source_));
    // Like "file mkdir", the copy makes the directories that lead to it.
    if (makeParents() != TCL_OK)
        return TCL_ERROR;
    std::string name;
    Descriptor parent(openParent(targetRoot_, name));
    if (parent.valid() && !removeStaleTemporaries(parent.get(), name, &progress_))
        return TCL_ERROR;
    std::string temporary;
    Descriptor built(parent.valid()
                         ? createTemporaryDirectory(parent.get(), name, temporary)
                         : -1);
    if (!built.valid())
        return failWithErrno(interp_, errno,
                             Tcl_ObjPrintf("can't create directory \"%s\"", target_));
    buildRoot_ = pathBeside(targetRoot_, name, temporary);
    std::vector<Id> around;
    Tcl_WideInt total = 0;
    int code = countFiles(source.get(), around, total) && progress_.begin(total)
                   ? copyDirectory(source.get(), sourceRoot_, info, built.get(), buildRoot_)
                   : TCL_ERROR;
    if (code == TCL_OK && !progress_.report())
        code = TCL_ERROR;
    if (code != TCL_OK)
        removeAt(parent.get(), temporary.c_str());
    return code;
}

// Adds to `count` the regular files in the tree of the open directory
// `dir`, links followed, as the copy will meet them; `around` holds the
// directories that lead to it, so that a loop of links ends the walk.
// What cannot be read is left out: the copy reports it.  Each listing read
// whole is kept for the copy.  Returns false when the progress script
// failed.
bool TreeCopy::countFiles(int dir, std::vector<Id> &around, Tcl_WideInt &count) {
    struct stat info;
    if (fstat(dir, &info) != 0 || contains(around, info))
        return true;
    around.emplace_back(info.st_dev, info.st_ino);
    std::vector<DirectoryEntry> entries;
    bool whole = readDirectory(dir, entries) == 0;
    bool going = true;
    for (std::size_t i = 0; going && i < entries.size(); ++i) {
        unsigned char type = typeBehindLinks(dir, entries[i]);
        if (type == DT_REG) {
            ++count;
        } else if (type == DT_DIR) {
            Descriptor inner(openat(dir, entries[i].name.c_str(), directoryFlags));
            if (inner.valid())
                going = countFiles(inner.get(), around, count);
        }
    }
    around.pop_back();
    if (whole)
        listings_.emplace(Id(info.st_dev, info.st_ino), std::move(entries));
    return going && progress_.poll();
}

int TreeCopy::makeParents() {
    int links = 0;
    std::string::size_type failedAt = 0;
    int fd = walkDirectories(AT_FDCWD, parentOf(targetRoot_), true, links, failedAt);
    if (fd < 0)
        return failWithErrno(interp_, errno, Tcl_ObjPrintf(
            "can't create directory \"%s\"", shownParent(failedAt).c_str()));
    close(fd);
    return TCL_OK;
}

// The directory that leads to the target and ends at targetRoot_[slash], as
// the caller named it: the target's name less as many trailing components.
std::string TreeCopy::shownParent(std::string::size_type slash) const {
    std::string given = target_;
    for (std::string::size_type at = slash; at != std::string::npos;
         at = targetRoot_.find('/', at + 1)) {
        while (given.size() > 1 && given.back() == '/')
            given.pop_back();
        std::string::size_type cut = given.rfind('/');
        if (cut == std::string::npos)
            return targetRoot_.substr(0, slash);
        given.erase(cut == 0 ? 1 : cut);
    }
    return given;
}

// Copies the content of the open directory `from` into the new, empty open
// directory `to`, then gives `to` its mode.  The copy's directories stay
// private to the owner until then.
int TreeCopy::copyDirectory(int from, const std::string &fromPath,
                            const struct stat &info, int to,
                            const std::string &toPath) {
    ancestors_.emplace_back(info.st_dev, info.st_ino);
    struct stat made;
    if (fstat(to, &made) == 0)
        made_.emplace_back(made.st_dev, made.st_ino);

    std::vector<std::string> files;
    std::vector<std::string> directories;
    int code = listEntries(from, info, fromPath, files, directories);
    for (std::size_t i = 0; code == TCL_OK && i < files.size(); ++i)
        code = copyFile(from, files[i], fromPath, to, toPath);
    for (std::size_t i = 0; code == TCL_OK && i < directories.size(); ++i)
        code = makeDirectory(from, directories[i], fromPath, to, toPath);
    ancestors_.pop_back();
    if (code != TCL_OK)
        return code;
    // A tree of directories without files gets its calls too.
    if (!progress_.poll())
        return TCL_ERROR;

    if (fchmod(to, installedDirectoryMode(info.st_mode, mask_)) != 0)
        return failWithErrno(interp_, errno,
                             quoted("could not set permissions for file \"%s\"", toPath));
    return TCL_OK;
}

int TreeCopy::makeDirectory(int fromParent, const std::string &name,
                            const std::string &fromParentPath, int toParent,
                            const std::string &toParentPath) {
    std::string fromPath = join(fromParentPath, name.c_str());
    std::string toPath = join(toParentPath, name.c_str());
    // Links followed: the checks below see where they lead.
    Descriptor from(openat(fromParent, name.c_str(), directoryFlags));
    struct stat info;
    if (!from.valid() || fstat(from.get(), &info) != 0)
        return failWithErrno(interp_, errno,
                             quoted("couldn't read directory \"%s\"", fromPath));
    if (contains(ancestors_, info))
        return failWith(interp_,
                        quoted("\"%s\" leads back to a directory that contains it", fromPath));
    if (contains(made_, info))
        return failWith(interp_, Tcl_ObjPrintf(
            "\"%s\" leads into the copy \"%s\"", shown(fromPath).c_str(), target_));
    Descriptor to(makeDirectoryAt(toParent, name.c_str()));
    if (!to.valid())
        return failWithErrno(interp_, errno,
                             quoted("can't create directory \"%s\"", toPath));
    return copyDirectory(from.get(), fromPath, info, to.get(), toPath);
}

// Sorts the entries of the directory `from` (whose status is `info`) into
// regular files and directories, links followed, before anything is
// copied; anything else fails the copy.  The entries are those the count
// read where it could; the directory gives their types, so that only links
// are looked at here: what they are is checked again when they are opened.
int TreeCopy::listEntries(int from, const struct stat &info, const std::string &fromPath,
                          std::vector<std::string> &files,
                          std::vector<std::string> &directories) {
    std::vector<DirectoryEntry> entries;
    auto listed = listings_.find(Id(info.st_dev, info.st_ino));
    if (listed != listings_.end()) {
        entries = std::move(listed->second);
        listings_.erase(listed);
    } else if (int error = readDirectory(from, entries)) {
        return failWithErrno(interp_, error,
                             quoted("couldn't read directory \"%s\"", fromPath));
    }
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.name < b.name; });
    for (DirectoryEntry &entry : entries) {
        unsigned char type = typeBehindLinks(from, entry);
        if (type == DT_UNKNOWN)
            return failWith(interp_, quoted(
                "\"%s\" is neither a regular file nor a directory",
                join(fromPath, entry.name.c_str())));
        (type == DT_DIR ? directories : files).push_back(std::move(entry.name));
    }
    return TCL_OK;
}

int TreeCopy::copyFile(int fromParent, const std::string &name,
                       const std::string &fromParentPath, int toParent,
                       const std::string &toParentPath) {
    std::string fromPath = join(fromParentPath, name.c_str());
    struct stat info;
    int fd = openRegularAt(fromParent, name.c_str(), info);
    if (fd == notRegular)
        return failWith(interp_, quoted(
            "\"%s\" is neither a regular file nor a directory", fromPath));
    int error = fd < 0 ? errno
                       : copyToNewFile(fd, info, toParent, name.c_str(),
                                       installedFileMode(info.st_mode, mask_));
    if (fd >= 0)
        close(fd);
    if (error == 0)
        return progress_.fileDone() ? TCL_OK : TCL_ERROR;
    return failWithErrno(interp_, error, Tcl_ObjPrintf(
        "error copying \"%s\" to \"%s\"", shown(fromPath).c_str(),
        shown(join(toParentPath, name.c_str())).c_str()));
}

// ---------------------------------------------------------------------------
// The commands.  Each takes its words as Tcl objects: WriteFile's data and
// ReadFile's result are bytes, which a string would re-encode.

int checkArguments(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                   int wanted, const char *names) {
    if (objc == wanted)
        return TCL_OK;
    Tcl_WrongNumArgs(interp, 1, objv, names);
    return TCL_ERROR;
}

// The checked arguments of a command whose first argument is a path: the
// path as the caller wrote it, for messages, and in native form.
int takePath(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int wanted,
             const char *names, const char *&given, std::string &native) {
    if (checkArguments(interp, objc, objv, wanted, names) != TCL_OK)
        return TCL_ERROR;
    given = Tcl_GetString(objv[1]);
    return nativePath(interp, given, native) ? TCL_OK : TCL_ERROR;
}

// The two path arguments of a command: as the caller wrote them, for
// messages, and in native form.
struct TwoPaths {
    const char *first = nullptr;
    const char *second = nullptr;
    std::string firstNative;
    std::string secondNative;
};

int takeTwoPaths(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                 const char *names, TwoPaths &paths) {
    if (checkArguments(interp, objc, objv, 3, names) != TCL_OK)
        return TCL_ERROR;
    paths.first = Tcl_GetString(objv[1]);
    paths.second = Tcl_GetString(objv[2]);
    if (!nativePath(interp, paths.first, paths.firstNative) ||
        !nativePath(interp, paths.second, paths.secondNative))
        return TCL_ERROR;
    return TCL_OK;
}

int copyFileCommand(ClientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) {
    // The optional trailer: bytes that follow the source's content in the
    // new file.
    int trailerLength = 0;
    const unsigned char *trailer = nullptr;
    if (objc == 4) {
        trailer = Tcl_GetByteArrayFromObj(objv[3], &trailerLength);
        --objc;
    }
    TwoPaths paths;
    if (takeTwoPaths(interp, objc, objv, "source target ?trailer?", paths) != TCL_OK)
        return TCL_ERROR;
    const char *source = paths.first;
    const char *target = paths.second;
    std::string &sourcePath = paths.firstNative;
    std::string &targetPath = paths.secondNative;
    mode_t mask = currentUmask();

    // The source is looked at, and opened, before anything is done to the
    // target: a source that cannot be read must not cost the user the old
    // copy.
    struct stat info;
    if (stat(sourcePath.c_str(), &info) != 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("could not read \"%s\"", source));
    if (!S_ISREG(info.st_mode))
        return failWith(interp,
                        Tcl_ObjPrintf("\"%s\" is not a regular file", source));
    int from = openRegular(sourcePath.c_str(), info);
    if (from == notRegular)
        return failWith(interp,
                        Tcl_ObjPrintf("\"%s\" is not a regular file", source));
    if (from < 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", source));

    int code = TCL_OK;
    struct stat existing;
    if (lstat(targetPath.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        // Given a directory, "file copy" would put the file inside it.  A
        // link to one is replaced as any link is: it holds no data, and
        // left there it would fail every later run.
        code = failWith(interp, Tcl_ObjPrintf("\"%s\" is a directory", target));
    } else if (lstat(targetPath.c_str(), &existing) == 0 &&
               sameFile(existing, info)) {
        // The target is the source itself: "file copy" leaves it alone.
    } else if (int error = replaceFile(targetPath, [&](int to) {
                   mode_t mode = installedFileMode(info.st_mode, mask);
               if (trailer == nullptr)
                   return fillCopy(from, info, to, mode);
               // A file with more than the source's content is a new file,
               // with a time of its own.
               int error = copyContent(from, to);
               if (error == 0)
                   error = writeAll(to, reinterpret_cast<const char *>(trailer),
                                    static_cast<std::size_t>(trailerLength));
               if (error == 0 && fchmod(to, mode) != 0)
                   error = errno;
               return error;
               })) {
        code = failWithErrno(interp, error, Tcl_ObjPrintf(
            "error copying \"%s\" to \"%s\"", source, target));
    }
    close(from);
    if (code == TCL_OK)
        Tcl_ResetResult(interp);
    return code;
}

// The copy of the tree named by the first path to beside the second.
TreeCopy treeCopyOf(Tcl_Interp *interp, TwoPaths &paths, Progress &progress) {
    return TreeCopy(interp, paths.first, paths.second,
                    std::move(paths.firstNative), std::move(paths.secondNative),
                    currentUmask(), progress);
}

// Takes "-progress script" from the end of a command's words, where the
// command has `wanted` words without it: `script` is then the script and
// objc the count without the option.  Without it, `script` is null.
int takeProgressOption(Tcl_Interp *interp, int &objc, Tcl_Obj *const objv[],
                       int wanted, Tcl_Obj *&script) {
    script = nullptr;
    if (objc != wanted + 2)
        return TCL_OK;
    const char *option = Tcl_GetString(objv[wanted]);
    if (std::strcmp(option, "-progress") != 0)
        return failWith(interp, Tcl_ObjPrintf(
            "bad option \"%s\": must be -progress", option));
    script = objv[wanted + 1];
    objc = wanted;
    return TCL_OK;
}

int failAlreadyExists(Tcl_Interp *interp, const char *given) {
    return failWith(interp, Tcl_ObjPrintf("\"%s\" already exists", given));
}

int copyDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                         Tcl_Obj *const objv[]) {
    TwoPaths paths;
    if (takeTwoPaths(interp, objc, objv, "source target", paths) != TCL_OK)
        return TCL_ERROR;
    struct stat existing;
    if (lstat(paths.secondNative.c_str(), &existing) == 0)
        return failAlreadyExists(interp, paths.second);
    Progress silent(interp, nullptr);
    TreeCopy copy = treeCopyOf(interp, paths, silent);
    if (copy.build() != TCL_OK)
        return TCL_ERROR;
    std::string name;
    Descriptor dir(openParent(copy.target(), name));
    int error = dir.valid() ? renameNoReplace(dir.get(), lastNameOf(copy.built()), name)
                            : errno;
    if (error != 0) {
        removePath(copy.built());
        // Made by someone else since the look above: not ours to touch.
        if (error == EEXIST)
            return failAlreadyExists(interp, paths.second);
        return failWithErrno(interp, error, Tcl_ObjPrintf(
            "error copying \"%s\" to \"%s\"", paths.first, paths.second));
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// The caller's name for a temporary made beside `path`: the caller's name
// for path with the temporary's suffix, which is plain ASCII.
std::string givenTemporaryName(const char *given, const std::string &path,
                               const std::string &temporary) {
    std::string name = given;
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    return name + temporary.substr(path.size());
}

int stageDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                          Tcl_Obj *const objv[]) {
    Tcl_Obj *script;
    TwoPaths paths;
    if (takeProgressOption(interp, objc, objv, 3, script) != TCL_OK ||
        takeTwoPaths(interp, objc, objv, "source target ?-progress script?", paths) != TCL_OK)
        return TCL_ERROR;
    Progress progress(interp, script);
    TreeCopy copy = treeCopyOf(interp, paths, progress);
    if (copy.build() != TCL_OK)
        return TCL_ERROR;
    // The caller's own name, so that "~" and relative paths work as they
    // did.
    std::string given =
        givenTemporaryName(paths.second, copy.target(), copy.built());
    Tcl_SetObjResult(interp, Tcl_NewStringObj(given.c_str(), -1));
    return TCL_OK;
}

// The staged directory and the target of ReplaceDirectory, opened: both
// names in the target's directory.
struct Replacement {
    Descriptor dir;
    std::string staged;
    std::string target;
};

int openReplacement(Tcl_Interp *interp, const TwoPaths &paths, Replacement &r) {
    std::string stagedParent = parentOf(paths.firstNative);
    if (stagedParent != parentOf(paths.secondNative))
        return failWith(interp, Tcl_ObjPrintf("\"%s\" is not beside \"%s\"",
                                              paths.first, paths.second));
    r.dir.reset(openParent(paths.secondNative, r.target));
    r.staged = lastNameOf(paths.firstNative);
    struct stat info;
    if (!r.dir.valid() ||
        fstatat(r.dir.get(), r.staged.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("could not read \"%s\"", paths.first));
    if (!S_ISDIR(info.st_mode))
        return failWith(interp,
                        Tcl_ObjPrintf("\"%s\" is not a directory", paths.first));
    return TCL_OK;
}

// Puts the staged directory at the target where the file system cannot
// exchange two names: what is there moves aside under a name of the "old"
// kind first, and comes back when the staged one cannot move in.  A run
// killed between the two renames leaves no target for a moment; the next
// run's RecoverDirectory puts the old one back.  Returns 0 or an errno
// value; `aside` names where the old one went.
int placeInTwoSteps(Replacement &r, std::string &aside) {
    if (int error = renameToTemporary(r.dir.get(), r.target, setAsideMark, aside))
        return error;
    int error = renameNoReplace(r.dir.get(), r.staged, r.target);
    if (error != 0)
        renameNoReplace(r.dir.get(), aside, r.target);
    return error;
}

// Removes the directories that killed runs set aside for `name`, now that
// another is in place, except `keep`.
void removeSetAside(int dir, const std::string &name, const std::string &keep) {
    std::vector<std::string> names;
    listNames(dir, names);
    for (const std::string &entry : names)
        if (entry != keep && isOwnTemporary(dir, entry, name, setAsideMark))
            removeAt(dir, entry.c_str());
}

int replaceDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                            Tcl_Obj *const objv[]) {
    TwoPaths paths;
    if (takeTwoPaths(interp, objc, objv, "staged target", paths) != TCL_OK)
        return TCL_ERROR;
    Replacement r;
    if (openReplacement(interp, paths, r) != TCL_OK)
        return TCL_ERROR;
    int dir = r.dir.get();
    std::string displaced;  // where what stood at the target is now
    int error = 0;
    struct stat info;
    if (fstatat(dir, r.target.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno == ENOENT ? renameNoReplace(dir, r.staged, r.target) : errno;
    } else if (renameat2(dir, r.staged.c_str(), dir, r.target.c_str(),
                         RENAME_EXCHANGE) == 0) {
        displaced = r.staged;
    } else if (renameFlagUnsupported(errno)) {
        error = placeInTwoSteps(r, displaced);
    } else {
        error = errno;
    }
    if (error != 0)
        return failWithErrno(interp, error, Tcl_ObjPrintf(
            "error renaming \"%s\" to \"%s\"", paths.first, paths.second));
    removeSetAside(dir, r.target, displaced);
    // The caller's own spelling of where the displaced entry is now.
    std::string result;
    if (displaced == r.staged)
        result = paths.first;
    else if (!displaced.empty())
        result = givenTemporaryName(paths.second, paths.secondNative,
                                    pathBeside(paths.secondNative, r.target, displaced));
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.c_str(), -1));
    return TCL_OK;
}

int recoverDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                            Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "target", given, path) != TCL_OK)
        return TCL_ERROR;
    std::string name;
    Descriptor dir(openParent(path, name));
    bool recovered = false;
    struct stat info;
    if (dir.valid() &&
        fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
        std::vector<std::string> names;
        listNames(dir.get(), names);
        for (const std::string &entry : names) {
            if (!isOwnTemporary(dir.get(), entry, name, setAsideMark) ||
                fstatat(dir.get(), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(info.st_mode))
                continue;
            recovered = renameNoReplace(dir.get(), entry, name) == 0;
            break;
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(recovered));
    return TCL_OK;
}

// The name a saved copy of `name` gets: "<name>.saved-YYYYMMDD-HHMMSS",
// with "-2", "-3" ... behind it for the second and later copy of the
// same second.
std::string savedName(const std::string &name, const struct tm &now, int copy) {
    char stamp[64];
    std::strftime(stamp, sizeof stamp, ".saved-%Y%m%d-%H%M%S", &now);
    std::string saved = name + stamp;
    if (copy > 1)
        saved += "-" + std::to_string(copy);
    return saved;
}

// Attempts at a free name for a saved copy.
const int savedAttempts = 100;

int saveCopyCommand(ClientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "path", given, path) != TCL_OK)
        return TCL_ERROR;
    std::string name;
    Descriptor dir(openParent(path, name));
    struct stat named;
    struct stat info;
    if (!dir.valid() ||
        fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("could not read \"%s\"", given));
    int from = S_ISREG(named.st_mode) ? openRegularAt(dir.get(), name.c_str(), info)
                                      : notRegular;
    if (from == notRegular || (from >= 0 && !sameFile(named, info))) {
        if (from >= 0)
            close(from);
        return failWith(interp, Tcl_ObjPrintf("\"%s\" is not a regular file", given));
    }
    if (from < 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::string saved;
    int error = EEXIST;
    for (int copy = 1; error == EEXIST && copy <= savedAttempts; ++copy) {
        saved = pathBeside(path, name, savedName(name, local, copy));
        if (lseek(from, 0, SEEK_SET) != 0) {
            error = errno;
            break;
        }
        error = replaceFile(saved, [&](int to) {
            return fillCopy(from, info, to, info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
        }, true);
    }
    close(from);
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error saving \"%s\"", given));
    std::string result = givenTemporaryName(given, path, saved);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(result.c_str(), -1));
    return TCL_OK;
}

int removeTreeCommand(ClientData, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[]) {
    Tcl_Obj *script;
    const char *given;
    std::string path;
    if (takeProgressOption(interp, objc, objv, 2, script) != TCL_OK ||
        takePath(interp, objc, objv, 2, "path ?-progress script?", given, path) != TCL_OK)
        return TCL_ERROR;
    Progress progress(interp, script);
    std::string name;
    Descriptor dir(openParent(path, name));
    struct stat info;
    int error = 0;
    if (!dir.valid()) {
        if (errno != ENOENT)
            error = errno;
    } else if (fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        if (unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            error = errno;
    } else {
        // Out of the way first: whatever cannot be removed then stays
        // under a temporary name, and path is gone or was never touched.
        // A temporary is out of the way already; renamed again, its
        // remains would lose the kind its name tells.
        std::string temporary = name;
        if (!isTemporaryName(name))
            error = renameToTemporary(dir.get(), name, temporaryMark, temporary);
        if (error == 0)
            error = removeAt(dir.get(), temporary.c_str(), &progress);
    }
    if (error == stoppedByProgress)
        return TCL_ERROR;
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error deleting \"%s\"", given));
    if (!progress.report())
        return TCL_ERROR;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int makeDirectoriesCommand(ClientData, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "path", given, path) != TCL_OK)
        return TCL_ERROR;
    int links = 0;
    std::string::size_type failedAt;
    int fd = walkDirectories(AT_FDCWD, path, true, links, failedAt);
    if (fd < 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("can't create directory \"%s\"", given));
    close(fd);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// The largest file ReadFile can return: Tcl 8.6 counts bytes in an int.
const Tcl_WideInt readLimitMaximum = INT_MAX - 1;

// Reads the open regular file `fd` whole, unless it holds more than `limit`
// bytes: then `content` stops at limit + 1.  Returns 0 or an errno value.
int readBounded(int fd, off_t sizeHint, std::size_t limit,
                std::vector<unsigned char> &content) {
    // One byte more than the size the file had, so that finding its end
    // takes no larger buffer; a file that grows meanwhile, or a generated
    // one that reports no size, gets larger ones up to limit + 1.
    std::size_t wanted = limit + 1;
    std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) : 0;
    content.resize(std::min(wanted, std::max<std::size_t>(size + 1, 4096)));
    std::size_t length = 0;
    for (;;) {
        if (length == content.size()) {
            if (length == wanted)
                break;
            content.resize(length > wanted / 2 ? wanted : 2 * length);
        }
        ssize_t count = read(fd, content.data() + length, content.size() - length);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (count == 0)
            break;
        length += static_cast<std::size_t>(count);
    }
    content.resize(length);
    return 0;
}

int readFileCommand(ClientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 3, "path limit", given, path) != TCL_OK)
        return TCL_ERROR;
    Tcl_WideInt limit;
    if (Tcl_GetWideIntFromObj(interp, objv[2], &limit) != TCL_OK)
        return TCL_ERROR;
    if (limit < 0 || limit > readLimitMaximum)
        return failWith(interp, Tcl_ObjPrintf(
            "bad limit \"%s\": must be from 0 to %d", Tcl_GetString(objv[2]),
            static_cast<int>(readLimitMaximum)));
    Tcl_Obj *limitText = Tcl_NewWideIntObj(limit);
    Tcl_Obj *tooLarge = Tcl_ObjPrintf("\"%s\" is larger than %s bytes", given,
                                      Tcl_GetString(limitText));
    Tcl_DecrRefCount(limitText);
    Tcl_Obj *notRegularFile = Tcl_ObjPrintf("\"%s\" is not a regular file", given);
    Tcl_IncrRefCount(tooLarge);
    Tcl_IncrRefCount(notRegularFile);

    // A named pipe, device or socket is never opened: opening one can wait
    // for ever or have effects of its own.
    int code = TCL_OK;
    struct stat named;
    struct stat opened;
    int fd = -1;
    if (stat(path.c_str(), &named) != 0)
        code = failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));
    else if (!S_ISREG(named.st_mode))
        code = failWith(interp, notRegularFile);
    else if (named.st_size > limit)
        code = failWith(interp, tooLarge);
    else if ((fd = openRegular(path.c_str(), opened)) == notRegular ||
             (fd >= 0 && !sameFile(named, opened)))
        // Something else was put there since the look.
        code = failWith(interp, notRegularFile);
    else if (fd < 0)
        code = failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));

    if (fd >= 0 && code == TCL_OK) {
        std::vector<unsigned char> content;
        int error = readBounded(fd, opened.st_size, static_cast<std::size_t>(limit),
                                content);
        if (error != 0)
            code = failWithErrno(interp, error,
                                 Tcl_ObjPrintf("error reading \"%s\"", given));
        else if (content.size() > static_cast<std::size_t>(limit))
            code = failWith(interp, tooLarge);
        else
            Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(
                content.data(), static_cast<int>(content.size())));
    }
    if (fd >= 0)
        close(fd);
    Tcl_DecrRefCount(tooLarge);
    Tcl_DecrRefCount(notRegularFile);
    return code;
}

// Reads the open file `fd` to its end, adding its bytes to the checksum
// `crc` and the count `size`.  Returns 0 or an errno value.
int addToFingerprint(int fd, unsigned int &crc, Tcl_WideInt &size) {
    std::vector<unsigned char> buffer(bufferSize);
    for (;;) {
        ssize_t count = read(fd, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (count == 0)
            return 0;
        crc = Tcl_ZlibCRC32(crc, buffer.data(), static_cast<int>(count));
        size += count;
    }
}

int fingerprintCommand(ClientData, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]) {
    int trailerLength = 0;
    const unsigned char *trailer = nullptr;
    if (objc == 3) {
        trailer = Tcl_GetByteArrayFromObj(objv[2], &trailerLength);
        --objc;
    }
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "path ?trailer?", given, path) != TCL_OK)
        return TCL_ERROR;
    // As ReadFile: nothing but a regular file is opened.
    struct stat named;
    struct stat opened;
    if (stat(path.c_str(), &named) != 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));
    int fd = S_ISREG(named.st_mode) ? openRegular(path.c_str(), opened) : notRegular;
    if (fd == notRegular || (fd >= 0 && !sameFile(named, opened))) {
        if (fd >= 0)
            close(fd);
        return failWith(interp, Tcl_ObjPrintf("\"%s\" is not a regular file", given));
    }
    if (fd < 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));
    unsigned int crc = Tcl_ZlibCRC32(0, nullptr, 0);
    Tcl_WideInt size = 0;
    int error = addToFingerprint(fd, crc, size);
    close(fd);
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error reading \"%s\"", given));
    if (trailer != nullptr) {
        crc = Tcl_ZlibCRC32(crc, trailer, trailerLength);
        size += trailerLength;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", crc);
    Tcl_Obj *words[] = {Tcl_NewWideIntObj(size), Tcl_NewStringObj(hex, -1)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(2, words));
    return TCL_OK;
}

int writeFileCommand(ClientData, Tcl_Interp *interp, int objc,
                     Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 3, "path data", given, path) != TCL_OK)
        return TCL_ERROR;
    int length = 0;
    const unsigned char *data = Tcl_GetByteArrayFromObj(objv[2], &length);

    mode_t mode = (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) &
                  ~currentUmask();
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return failWith(interp, Tcl_ObjPrintf("\"%s\" is a directory", given));
    // The user's choice for the file, say private, stays.
    if (stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    int error = replaceFile(path, [&](int to) {
        int failure = writeAll(to, reinterpret_cast<const char *>(data),
                               static_cast<std::size_t>(length));
        if (failure == 0 && fchmod(to, mode) != 0)
            failure = errno;
        return failure;
    });
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error writing \"%s\"", given));
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// What a file of the mode is, in a word or two.
const char *fileKind(mode_t mode) {
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISFIFO(mode))
        return "named pipe";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device";
    return "regular file";
}

// The descriptor that holds the installation lock, or -1.
int lockDescriptor = -1;

bool notPermitted(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Opens what the installation lock is taken on: the lock file, made when
// missing.  A home directory the user may not write to can still hold
// writable directories to install into, so the lock must not need a new
// file there: an existing lock file is then opened for reading (flock
// works on any descriptor), and where there is none, and none can be made,
// the directory that would hold it is locked instead.  Every instance in
// the same home finds the same situation and so locks the same object.
// O_NONBLOCK: a named pipe put at the path opens at once and is refused by
// the caller.  Returns the descriptor, or -1 with errno set.
int openLockFile(const std::string &path) {
    int fd = open(path.c_str(),
                  O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (fd >= 0 || !notPermitted(errno))
        return fd;
    int createError = errno;
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    fd = open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        errno = createError;
    return fd;
}

int lockInstallationCommand(ClientData, Tcl_Interp *interp, int objc,
                            Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "path", given, path) != TCL_OK)
        return TCL_ERROR;
    if (lockDescriptor >= 0) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    // Something other than a lock file in its place is named, so that the
    // user can tell what stands in the way.
    struct stat named;
    if (lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        const char *kind = fileKind(named.st_mode);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("\"%s\" is a %s", given, kind));
        Tcl_SetErrorCode(interp, "KIVO", "NOTFILE", kind, nullptr);
        return TCL_ERROR;
    }
    int fd = openLockFile(path);
    if (fd < 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));
    struct stat info;
    int code = TCL_OK;
    if (fstat(fd, &info) != 0) {
        code = failWithErrno(interp, errno,
                             Tcl_ObjPrintf("couldn't open \"%s\"", given));
    } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        code = failWith(interp,
                        Tcl_ObjPrintf("\"%s\" is not a regular file", given));
    } else {
        int locked;
        while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno == EWOULDBLOCK)
            code = failWithKind(interp, "BUSY", Tcl_ObjPrintf(
                "another installation is running (\"%s\" is locked)", given));
        else if (locked != 0)
            code = failWithErrno(interp, errno,
                                 Tcl_ObjPrintf("couldn't lock \"%s\"", given));
    }
    if (code != TCL_OK) {
        close(fd);
        return code;
    }
    lockDescriptor = fd;
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int unlockInstallationCommand(ClientData, Tcl_Interp *interp, int objc,
                              Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 1, nullptr) != TCL_OK)
        return TCL_ERROR;
    if (lockDescriptor >= 0) {
        // Closing the only descriptor of the open file releases the lock.
        close(lockDescriptor);
        lockDescriptor = -1;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int homeDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                         Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 1, nullptr) != TCL_OK)
        return TCL_ERROR;
    // Tcl keeps the C environment in step with ::env, so this is the value
    // the script sees now.
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return failWithKind(interp, "HOME", Tcl_NewStringObj("HOME is empty or not set", -1));
    if (home[0] != '/')
        return failWithKind(interp, "HOME", Tcl_NewStringObj("HOME is not an absolute path", -1));
    // Bytes the system encoding cannot decode come back as something else
    // (Tcl reads invalid UTF-8 as Latin-1), and a path made from that
    // text would name another directory.
    Tcl_DString text;
    Tcl_DString back;
    Tcl_ExternalToUtfDString(nullptr, home, -1, &text);
    Tcl_UtfToExternalDString(nullptr, Tcl_DStringValue(&text),
                             Tcl_DStringLength(&text), &back);
    bool same = std::strlen(home) == static_cast<std::size_t>(Tcl_DStringLength(&back)) &&
                std::memcmp(home, Tcl_DStringValue(&back), std::strlen(home)) == 0;
    int code = TCL_OK;
    if (same)
        Tcl_SetObjResult(interp, Tcl_NewStringObj(Tcl_DStringValue(&text),
                                                  Tcl_DStringLength(&text)));
    else
        code = failWithKind(interp, "HOME", Tcl_NewStringObj(
            "HOME cannot be represented in this locale", -1));
    Tcl_DStringFree(&text);
    Tcl_DStringFree(&back);
    return code;
}

} // namespace

namespace homeFiles {

void registerCommands(Tcl &wrapper) {
    struct Command {
        const char *name;
        Tcl_ObjCmdProc *procedure;
    } const commands[] = {
        {"copyfile", copyFileCommand},
        {"copydirectory", copyDirectoryCommand},
        {"stagedirectory", stageDirectoryCommand},
        {"replacedirectory", replaceDirectoryCommand},
        {"recoverdirectory", recoverDirectoryCommand},
        {"savecopy", saveCopyCommand},
        {"removetree", removeTreeCommand},
        {"makedirectories", makeDirectoriesCommand},
        {"readfile", readFileCommand},
        {"fingerprint", fingerprintCommand},
        {"writefile", writeFileCommand},
        {"lockinstallation", lockInstallationCommand},
        {"unlockinstallation", unlockInstallationCommand},
        {"homedirectory", homeDirectoryCommand},
    };
    for (const Command &command : commands)
        wrapper.createSubcommand(commandEnsemble, command.name,
                                 command.procedure, nullptr);
}

} // namespace homeFiles
