#include "installer/HomeFiles.h"

#include "host/Tcl.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Native form of a path as Tcl's file commands see it: "~" expanded,
// relative paths taken from the current directory.  The last component is
// left alone, so a link there stays a link.
bool nativePath(Tcl_Interp *interp, const char *given, std::string &native) {
    Tcl_Obj *path = Tcl_NewStringObj(given, -1);
    Tcl_IncrRefCount(path);
    Tcl_ResetResult(interp);
    const char *text = nullptr;
    if (Tcl_FSGetNormalizedPath(interp, path) != nullptr)
        text = static_cast<const char *>(Tcl_FSGetNativePath(path));
    if (text != nullptr)
        native = text;
    else if (Tcl_GetString(Tcl_GetObjResult(interp))[0] == '\0')
        Tcl_SetObjResult(interp,
                         Tcl_ObjPrintf("can't use path \"%s\"", given));
    Tcl_DecrRefCount(path);
    return text != nullptr;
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
// Temporary names: "<target>.setup-" and six random letters or digits.

const char temporaryMark[] = ".setup-";
const std::size_t temporaryMarkLength = sizeof temporaryMark - 1;
const std::size_t randomLength = 6;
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

std::string temporaryNameFor(const std::string &target) {
    unsigned char bytes[randomLength];
    randomBytes(bytes, randomLength);
    std::string name = target + temporaryMark;
    for (unsigned char byte : bytes)
        name += randomLetters[byte % randomLetterCount];
    return name;
}

// Whether `entry` is a temporary name of the target named `name`.
bool isTemporaryOf(const char *entry, const std::string &name) {
    std::size_t length = std::strlen(entry);
    if (length != name.size() + temporaryMarkLength + randomLength ||
        name.compare(0, name.size(), entry, name.size()) != 0 ||
        std::strncmp(entry + name.size(), temporaryMark, temporaryMarkLength) != 0)
        return false;
    for (const char *c = entry + name.size() + temporaryMarkLength; *c; ++c)
        if (!isRandomLetter(*c))
            return false;
    return true;
}

// Whether `name` is a temporary name of any target.
bool isTemporaryName(const std::string &name) {
    std::size_t suffix = temporaryMarkLength + randomLength;
    if (name.size() <= suffix)
        return false;
    std::string target = name.substr(0, name.size() - suffix);
    return isTemporaryOf(name.c_str(), target);
}

// Creates a new file for writing under a temporary name beside `target`.
// Returns the descriptor, or -1 with errno set.
int createTemporaryFile(const std::string &target, std::string &temporary) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        temporary = temporaryNameFor(target);
        int fd = open(temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      S_IRUSR | S_IWUSR);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Creates a new directory, open to its owner only, under a temporary name
// beside `target`.  Returns 0 or an errno value.
int createTemporaryDirectory(const std::string &target, std::string &temporary) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        temporary = temporaryNameFor(target);
        if (mkdir(temporary.c_str(), S_IRWXU) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Renames `from` to `to` unless something, a link too, is at `to`.
// Returns 0 or an errno value (EEXIST when `to` is taken).
int renameNoReplace(const std::string &from, const std::string &to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return errno;
    // A file system without the flag: look first.  The installation lock
    // keeps other installers away between the look and the rename.
    struct stat info;
    if (lstat(to.c_str(), &info) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Renames `path` to a temporary name beside it.  Returns 0 or an errno value.
int renameToTemporary(const std::string &path, std::string &temporary) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        temporary = temporaryNameFor(path);
        int error = renameNoReplace(path, temporary);
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// ---------------------------------------------------------------------------
// Removal.  Every step works on a name in an open directory, looked at with
// lstat semantics, so no link is ever followed: one swapped in after the
// look makes the step fail instead.  Each function returns 0 or the errno
// value of the first failure, and goes on with what else can be removed.

int removeAt(int parent, const char *name);

// The names in the open directory `fd`, "." and ".." left out.
int listNames(int fd, std::vector<std::string> &names) {
    int copy = dup(fd);
    if (copy < 0)
        return errno;
    DIR *directory = fdopendir(copy);
    if (directory == nullptr) {
        int error = errno;
        close(copy);
        return error;
    }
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
            names.emplace_back(entry->d_name);
    }
    closedir(directory);
    return error;
}

// Opens the directory `name` in `parent` for emptying, first giving its
// owner read, write and search permission when any is missing (only the
// owner, or root, can).  Returns the descriptor or -1 with errno set.
int openForEmptying(int parent, const char *name, const struct stat &info) {
    if ((info.st_mode & S_IRWXU) == S_IRWXU)
        return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int removeDirectoryAt(int parent, const char *name, const struct stat &info) {
    int fd = openForEmptying(parent, name, info);
    if (fd < 0)
        return errno;
    std::vector<std::string> names;
    int error = listNames(fd, names);
    for (const std::string &entry : names) {
        int entryError = removeAt(fd, entry.c_str());
        if (error == 0)
            error = entryError;
    }
    close(fd);
    if (unlinkat(parent, name, AT_REMOVEDIR) != 0 && error == 0)
        error = errno;
    return error;
}

int removeAt(int parent, const char *name) {
    struct stat info;
    if (fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(info.st_mode))
        return removeDirectoryAt(parent, name, info);
    if (unlinkat(parent, name, 0) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

// Removes what is at `path`, a tree too; links in the leading directories
// are followed, none at or below `path`.
int removePath(const std::string &path) {
    std::string name = lastNameOf(path);
    if (name.empty() || name == "." || name == "..")
        return EINVAL;
    int parent = open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return errno;
    int error = removeAt(parent, name.c_str());
    close(parent);
    return error;
}

// Removes what killed runs left beside `target` under its temporary names.
// What cannot be removed stays: a new temporary name never collides with it.
void removeStaleTemporaries(const std::string &target) {
    std::string name = lastNameOf(target);
    int parent = open(parentOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return;
    std::vector<std::string> names;
    listNames(parent, names);
    for (const std::string &entry : names)
        if (isTemporaryOf(entry.c_str(), name))
            removeAt(parent, entry.c_str());
    close(parent);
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

int copyContent(int from, int to) {
    off_t copied = 0;
    for (;;) {
        ssize_t count =
            copy_file_range(from, nullptr, to, nullptr, kernelChunk, 0);
        if (count > 0) {
            copied += count;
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

// The content and times of `source` (opened as `from`) into the new, empty
// file `to`, which gets the permission bits `mode`.
int fillCopy(int from, const struct stat &source, int to, mode_t mode) {
    int error = copyContent(from, to);
    if (error != 0)
        return error;
    if (fchmod(to, mode) != 0)
        return errno;
    // Last: writing would move the modification time again.
    struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (futimens(to, times) != 0)
        return errno;
    return 0;
}

int closeChecked(int fd) {
    // Linux releases the descriptor even when close fails; EINTR is no
    // reason to call it again.
    if (close(fd) != 0 && errno != EINTR)
        return errno;
    return 0;
}

// What openRegular() returns when the path names no regular file.
const int notRegular = -2;

// Opens a file for reading that must be a regular file and fills `info`
// from the open file.  O_NONBLOCK keeps a named pipe swapped in since the
// caller's look from hanging the open; O_NOCTTY keeps a terminal from
// becoming the program's.  Returns the descriptor, notRegular, or -1 with
// errno set.
int openRegular(const char *path, struct stat &info) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

// Copies the open regular file `from` to the new path `target`, which must
// not exist, not even as a link.  Returns 0 or an errno value; nothing is
// left behind on failure.
int copyToNewFile(int from, const struct stat &source, const char *target,
                  mode_t mode) {
    int to = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (to < 0)
        return errno;
    int error = fillCopy(from, source, to, mode);
    int closeError = closeChecked(to);
    if (error == 0)
        error = closeError;
    if (error != 0)
        unlink(target);
    return error;
}

// Replaces whatever non-directory is at `target` (a link is replaced, not
// followed) by a new file that fill(fd) writes: the file is made under a
// temporary name beside the target, written and closed, and only then
// renamed over it, so a failure or a killed run leaves the target as it
// was.  The file is not synced: after an Install has copied a large help
// tree, the first fsync waits for the file system to write out all of it
// (a tenth of a second and more), and getting data to the disk across a
// power failure is left to the file system, which for a file renamed over
// another (ext4, btrfs) writes the new one out first.  Returns 0 or an
// errno value.
template <typename Fill>
int replaceFile(const std::string &target, Fill fill) {
    removeStaleTemporaries(target);
    std::string temporary;
    int to = createTemporaryFile(target, temporary);
    if (to < 0)
        return errno;
    int error = fill(to);
    int closeError = closeChecked(to);
    if (error == 0)
        error = closeError;
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary.c_str());
    return error;
}

// ---------------------------------------------------------------------------
// Directory trees.

// One copy of a tree, built in a new temporary directory beside the
// target: where it comes from and goes to, as the system and as the caller
// name them, and the directories it passes through.
class TreeCopy {
public:
    TreeCopy(Tcl_Interp *interp, const char *source, const char *target,
             std::string sourceNative, std::string targetNative, mode_t mask)
        : interp_(interp), source_(source), target_(target),
          sourceRoot_(std::move(sourceNative)),
          targetRoot_(std::move(targetNative)), mask_(mask) {}

    // Copies the source into a new temporary directory beside the target;
    // on failure nothing is left of it.
    int build();
    // The temporary directory build() made.
    const std::string &built() const { return buildRoot_; }
    // Where the target stands, for the caller's messages.
    const std::string &target() const { return targetRoot_; }

private:
    struct Entry {
        std::string name;
        struct stat info;  // links followed
    };
    using Id = std::pair<dev_t, ino_t>;

    int copyDirectory(const std::string &from, const struct stat &info,
                      const std::string &to);
    int makeDirectory(const std::string &from, const struct stat &info,
                      const std::string &to);
    int listEntries(const std::string &from, std::vector<Entry> &files,
                    std::vector<Entry> &directories);
    int copyFile(const std::string &from, const struct stat &info,
                 const std::string &to);
    int makeParents();
    std::string shownParent(std::string::size_type slash) const;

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
    // The source directories around the one being copied: a link back to
    // one of them would make the copy endless.
    std::vector<Id> ancestors_;
    // Every directory of the copy so far: a link into the copy would make
    // it endless too.
    std::vector<Id> made_;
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
    struct stat source;
    if (stat(sourceRoot_.c_str(), &source) != 0)
        return failWithErrno(interp_, errno,
                             Tcl_ObjPrintf("could not read \"%s\"", source_));
    if (!S_ISDIR(source.st_mode))
        return failWith(interp_,
                        Tcl_ObjPrintf("\"%s\" is not a directory", source_));
    // Like "file mkdir", the copy makes the directories that lead to it.
    if (makeParents() != TCL_OK)
        return TCL_ERROR;
    removeStaleTemporaries(targetRoot_);
    if (int error = createTemporaryDirectory(targetRoot_, buildRoot_))
        return failWithErrno(interp_, error,
                             Tcl_ObjPrintf("can't create directory \"%s\"", target_));
    int code = copyDirectory(sourceRoot_, source, buildRoot_);
    if (code != TCL_OK)
        removePath(buildRoot_);
    return code;
}

int TreeCopy::makeParents() {
    for (std::string::size_type slash = targetRoot_.find('/', 1);
         slash != std::string::npos; slash = targetRoot_.find('/', slash + 1)) {
        std::string parent = targetRoot_.substr(0, slash);
        struct stat info;
        if (stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        if (mkdir(parent.c_str(), S_IRWXU | S_IRWXG | S_IRWXO) != 0)
            return failWithErrno(interp_, errno, Tcl_ObjPrintf(
                "can't create directory \"%s\"", shownParent(slash).c_str()));
    }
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

// Copies the content of the directory `from` into the new, empty directory
// `to`, then gives `to` its mode.  The copy's directories stay private to
// the owner until then.
int TreeCopy::copyDirectory(const std::string &from, const struct stat &info,
                            const std::string &to) {
    ancestors_.emplace_back(info.st_dev, info.st_ino);
    struct stat made;
    if (stat(to.c_str(), &made) == 0)
        made_.emplace_back(made.st_dev, made.st_ino);

    std::vector<Entry> files;
    std::vector<Entry> directories;
    int code = listEntries(from, files, directories);
    for (std::size_t i = 0; code == TCL_OK && i < files.size(); ++i)
        code = copyFile(join(from, files[i].name.c_str()), files[i].info,
                        join(to, files[i].name.c_str()));
    for (std::size_t i = 0; code == TCL_OK && i < directories.size(); ++i)
        code = makeDirectory(join(from, directories[i].name.c_str()),
                             directories[i].info,
                             join(to, directories[i].name.c_str()));
    ancestors_.pop_back();
    if (code != TCL_OK)
        return code;

    if (chmod(to.c_str(), installedDirectoryMode(info.st_mode, mask_)) != 0)
        return failWithErrno(interp_, errno,
                             quoted("could not set permissions for file \"%s\"", to));
    return TCL_OK;
}

int TreeCopy::makeDirectory(const std::string &from, const struct stat &info,
                            const std::string &to) {
    if (contains(ancestors_, info))
        return failWith(interp_,
                        quoted("\"%s\" leads back to a directory that contains it", from));
    if (contains(made_, info))
        return failWith(interp_, Tcl_ObjPrintf(
            "\"%s\" leads into the copy \"%s\"", shown(from).c_str(), target_));
    if (mkdir(to.c_str(), S_IRWXU) != 0)
        return failWithErrno(interp_, errno,
                             quoted("can't create directory \"%s\"", to));
    return copyDirectory(from, info, to);
}

// Sorts a directory's entries into regular files and directories, links
// followed, before anything is copied; anything else fails the copy.
int TreeCopy::listEntries(const std::string &from, std::vector<Entry> &files,
                          std::vector<Entry> &directories) {
    DIR *directory = opendir(from.c_str());
    if (directory == nullptr)
        return failWithErrno(interp_, errno,
                             quoted("couldn't read directory \"%s\"", from));
    int code = TCL_OK;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(directory);
        if (entry == nullptr) {
            if (errno != 0)
                code = failWithErrno(interp_, errno,
                                     quoted("couldn't read directory \"%s\"", from));
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 ||
            std::strcmp(entry->d_name, "..") == 0)
            continue;
        Entry item{entry->d_name, {}};
        std::string path = join(from, entry->d_name);
        // stat fails for a dangling link and for a loop of links.
        if (stat(path.c_str(), &item.info) != 0 ||
            !(S_ISREG(item.info.st_mode) || S_ISDIR(item.info.st_mode))) {
            code = failWith(interp_, quoted(
                "\"%s\" is neither a regular file nor a directory", path));
            break;
        }
        (S_ISDIR(item.info.st_mode) ? directories : files).push_back(std::move(item));
    }
    closedir(directory);
    return code;
}

int TreeCopy::copyFile(const std::string &from, const struct stat &listed,
                       const std::string &to) {
    struct stat info = listed;
    int fd = openRegular(from.c_str(), info);
    if (fd == notRegular)
        return failWith(interp_, quoted(
            "\"%s\" is neither a regular file nor a directory", from));
    int error = fd < 0 ? errno
                       : copyToNewFile(fd, info, to.c_str(),
                                       installedFileMode(info.st_mode, mask_));
    if (fd >= 0)
        close(fd);
    if (error == 0)
        return TCL_OK;
    return failWithErrno(interp_, error, Tcl_ObjPrintf(
        "error copying \"%s\" to \"%s\"", shown(from).c_str(), shown(to).c_str()));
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
    TwoPaths paths;
    if (takeTwoPaths(interp, objc, objv, "source target", paths) != TCL_OK)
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
    if (stat(targetPath.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        // Given a directory, "file copy" would put the file inside it.
        code = failWith(interp, Tcl_ObjPrintf("\"%s\" is a directory", target));
    } else if (lstat(targetPath.c_str(), &existing) == 0 &&
               sameFile(existing, info)) {
        // The target is the source itself: "file copy" leaves it alone.
    } else if (int error = replaceFile(targetPath, [&](int to) {
                   return fillCopy(from, info, to,
                                   installedFileMode(info.st_mode, mask));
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
TreeCopy treeCopyOf(Tcl_Interp *interp, TwoPaths &paths) {
    return TreeCopy(interp, paths.first, paths.second,
                    std::move(paths.firstNative), std::move(paths.secondNative),
                    currentUmask());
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
    TreeCopy copy = treeCopyOf(interp, paths);
    if (copy.build() != TCL_OK)
        return TCL_ERROR;
    if (int error = renameNoReplace(copy.built(), copy.target())) {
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
    TwoPaths paths;
    if (takeTwoPaths(interp, objc, objv, "source target", paths) != TCL_OK)
        return TCL_ERROR;
    TreeCopy copy = treeCopyOf(interp, paths);
    if (copy.build() != TCL_OK)
        return TCL_ERROR;
    // The caller's own name, so that "~" and relative paths work as they
    // did.
    std::string given =
        givenTemporaryName(paths.second, copy.target(), copy.built());
    Tcl_SetObjResult(interp, Tcl_NewStringObj(given.c_str(), -1));
    return TCL_OK;
}

int placeDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                          Tcl_Obj *const objv[]) {
    TwoPaths paths;
    if (takeTwoPaths(interp, objc, objv, "staged target", paths) != TCL_OK)
        return TCL_ERROR;
    struct stat info;
    if (lstat(paths.firstNative.c_str(), &info) != 0)
        return failWithErrno(interp, errno,
                             Tcl_ObjPrintf("could not read \"%s\"", paths.first));
    if (!S_ISDIR(info.st_mode))
        return failWith(interp,
                        Tcl_ObjPrintf("\"%s\" is not a directory", paths.first));
    if (int error = renameNoReplace(paths.firstNative, paths.secondNative)) {
        if (error == EEXIST)
            return failAlreadyExists(interp, paths.second);
        return failWithErrno(interp, error, Tcl_ObjPrintf(
            "error renaming \"%s\" to \"%s\"", paths.first, paths.second));
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

int setAsideCommand(ClientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "path", given, path) != TCL_OK)
        return TCL_ERROR;
    std::string temporary;
    if (int error = renameToTemporary(path, temporary))
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error renaming \"%s\"", given));
    std::string name = givenTemporaryName(given, path, temporary);
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name.c_str(), -1));
    return TCL_OK;
}

int removeTreeCommand(ClientData, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[]) {
    const char *given;
    std::string path;
    if (takePath(interp, objc, objv, 2, "path", given, path) != TCL_OK)
        return TCL_ERROR;
    struct stat info;
    int error = 0;
    if (lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            error = errno;
    } else if (!S_ISDIR(info.st_mode)) {
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            error = errno;
    } else {
        // Out of the way first: whatever cannot be removed then stays
        // under a temporary name, and path is gone or was never touched.
        // A temporary is out of the way already; renamed again, its
        // remains would have a name that no cleaning up looks for.
        std::string temporary = path;
        if (!isTemporaryName(lastNameOf(path)))
            error = renameToTemporary(path, temporary);
        if (error == 0)
            error = removePath(temporary);
    }
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error deleting \"%s\"", given));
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
    if (stat(path.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode))
            return failWith(interp, Tcl_ObjPrintf("\"%s\" is a directory", given));
        // The user's choice for the file, say private, stays.
        if (S_ISREG(existing.st_mode))
            mode = existing.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    }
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
        {"CopyFile", copyFileCommand},
        {"CopyDirectory", copyDirectoryCommand},
        {"StageDirectory", stageDirectoryCommand},
        {"PlaceDirectory", placeDirectoryCommand},
        {"SetAside", setAsideCommand},
        {"RemoveTree", removeTreeCommand},
        {"ReadFile", readFileCommand},
        {"WriteFile", writeFileCommand},
        {"LockInstallation", lockInstallationCommand},
        {"UnlockInstallation", unlockInstallationCommand},
        {"HomeDirectory", homeDirectoryCommand},
    };
    for (const Command &command : commands)
        Tcl_CreateObjCommand(wrapper.interp(), command.name, command.procedure,
                             nullptr, nullptr);
}

} // namespace homeFiles
