#include "installer/FileCopy.h"

#include "host/Tcl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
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

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// The content, permission bits and times of `source` (opened as `from`)
// into the new, empty file `to`, as "file copy" gives them.
int fillCopy(int from, const struct stat &source, int to) {
    int error = copyContent(from, to);
    if (error != 0)
        return error;
    // Set-user/group-ID bits are kept when the system lets the copier set
    // them; the sticky bit never is.
    mode_t mode = source.st_mode & (S_ISUID | S_ISGID | S_IRWXU | S_IRWXG | S_IRWXO);
    if (fchmod(to, mode) != 0 && fchmod(to, mode & ~(S_ISUID | S_ISGID)) != 0)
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
// last look from hanging the open.  Returns the descriptor, notRegular, or
// -1 with errno set.
int openRegular(const char *path, struct stat &info) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
// not exist.  Returns 0 or an errno value; nothing is left behind on failure.
int copyToNewFile(int from, const struct stat &source, const char *target) {
    int to = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  S_IRUSR | S_IWUSR);
    if (to < 0)
        return errno;
    int error = fillCopy(from, source, to);
    int closeError = closeChecked(to);
    if (error == 0)
        error = closeError;
    if (error != 0)
        unlink(target);
    return error;
}

// Replaces whatever non-directory is at `target` by a copy of `from`.  The
// copy is made beside it, as "<target>.new", and renamed over it, so a
// failure leaves the old file as it was.  The name is fixed rather than
// random so that the copy left by a run that was killed is taken over and
// gone after the next run, instead of staying beside the target for ever.
int replaceFile(int from, const struct stat &source, const std::string &target) {
    std::string::size_type slash = target.rfind('/');
    // The temporary name must stay within the system's limit for one name.
    std::string temporary =
        target.substr(0, slash + 1) + target.substr(slash + 1, 200) + ".new";
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return errno;
    int error = copyToNewFile(from, source, temporary.c_str());
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
        unlink(temporary.c_str());
    }
    return error;
}

// ---------------------------------------------------------------------------
// Directory trees.

// Removes a tree this program made: a directory it made read-only is made
// writable again first.  Links are removed, never followed.  Failures are
// ignored: there is nothing better to do with what cannot be removed.
void removeTree(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        unlink(path.c_str());
        return;
    }
    chmod(path.c_str(), S_IRWXU);
    if (DIR *directory = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (struct dirent *entry = readdir(directory)) {
            if (std::strcmp(entry->d_name, ".") != 0 &&
                std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(directory);
        for (const std::string &name : names)
            removeTree(join(path, name.c_str()));
    }
    rmdir(path.c_str());
}

// One copy of a tree: where it comes from and goes to, as the system and as
// the caller name them, and the directories it passes through.
class TreeCopy {
public:
    TreeCopy(Tcl_Interp *interp, const char *source, const char *target,
             std::string sourceNative, std::string targetNative)
        : interp_(interp), source_(source), target_(target),
          sourceRoot_(std::move(sourceNative)),
          targetRoot_(std::move(targetNative)) {}

    int run();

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

    // A native path under one of the roots, named as the caller would.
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
    // The source directories around the one being copied: a link back to
    // one of them would make the copy endless.
    std::vector<Id> ancestors_;
    // Every directory of the copy so far: a link into the copy would make
    // it endless too.
    std::vector<Id> made_;
};

std::string TreeCopy::shown(const std::string &path) const {
    const std::string *root = &sourceRoot_;
    const char *given = source_;
    if (path.compare(0, targetRoot_.size(), targetRoot_) == 0 &&
        (path.size() == targetRoot_.size() || path[targetRoot_.size()] == '/')) {
        root = &targetRoot_;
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

int TreeCopy::run() {
    struct stat target;
    if (lstat(targetRoot_.c_str(), &target) == 0)
        return failWith(interp_, Tcl_ObjPrintf("\"%s\" already exists", target_));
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
    if (mkdir(targetRoot_.c_str(), S_IRWXU) != 0) {
        // Made by someone else since the look above: not ours to remove.
        if (errno == EEXIST)
            return failWith(interp_,
                            Tcl_ObjPrintf("\"%s\" already exists", target_));
        return failWithErrno(interp_, errno,
                             Tcl_ObjPrintf("can't create directory \"%s\"", target_));
    }
    int code = copyDirectory(sourceRoot_, source, targetRoot_);
    if (code != TCL_OK)
        removeTree(targetRoot_);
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
// `to`, then gives `to` the permissions of `from`: a read-only directory
// must have been filled by then.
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

    if (chmod(to.c_str(), info.st_mode & 07777) != 0)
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
    int error = fd < 0 ? errno : copyToNewFile(fd, info, to.c_str());
    if (fd >= 0)
        close(fd);
    if (error == 0)
        return TCL_OK;
    return failWithErrno(interp_, error, Tcl_ObjPrintf(
        "error copying \"%s\" to \"%s\"", shown(from).c_str(), shown(to).c_str()));
}

// ---------------------------------------------------------------------------
// The commands.

int wrongArguments(Tcl_Interp *interp, const char *name) {
    return failWith(interp, Tcl_ObjPrintf(
        "wrong # args: should be \"%s source target\"", name));
}

int copyFileCommand(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc != 3)
        return wrongArguments(interp, argv[0]);
    const char *source = argv[1];
    const char *target = argv[2];
    std::string sourcePath;
    std::string targetPath;
    if (!nativePath(interp, source, sourcePath) ||
        !nativePath(interp, target, targetPath))
        return TCL_ERROR;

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
    } else if (int error = replaceFile(from, info, targetPath)) {
        code = failWithErrno(interp, error, Tcl_ObjPrintf(
            "error copying \"%s\" to \"%s\"", source, target));
    }
    close(from);
    if (code == TCL_OK)
        Tcl_ResetResult(interp);
    return code;
}

int copyDirectoryCommand(ClientData, Tcl_Interp *interp, int argc,
                         const char *argv[]) {
    if (argc != 3)
        return wrongArguments(interp, argv[0]);
    std::string sourcePath;
    std::string targetPath;
    if (!nativePath(interp, argv[1], sourcePath) ||
        !nativePath(interp, argv[2], targetPath))
        return TCL_ERROR;
    TreeCopy copy(interp, argv[1], argv[2], std::move(sourcePath),
                  std::move(targetPath));
    int code = copy.run();
    if (code == TCL_OK)
        Tcl_ResetResult(interp);
    return code;
}

} // namespace

namespace fileCopy {

void registerCommands(Tcl &wrapper) {
    wrapper.createCommand("CopyFile", copyFileCommand, nullptr, nullptr);
    wrapper.createCommand("CopyDirectory", copyDirectoryCommand, nullptr, nullptr);
}

} // namespace fileCopy
