#include "installer/homefiles/Directories.h"

#include "installer/homefiles/Durability.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

std::string join(const std::string &directory, const std::string &name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path += name;
}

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

std::string pathBeside(const std::string &path, const std::string &name,
                       const std::string &beside) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed + beside.substr(name.size());
}

namespace {

// Links followed on the way to a directory before giving up, as the
// kernel does.
const int maxLinks = 40;

int walkDirectories(int start, const std::string &path, bool create, int &links,
                    std::string::size_type &failedAt);

// Makes the directory `name` in `parent` as "file mkdir" does, and syncs
// `parent` so that the new name is on the disk (Durability.h).  Returns
// whether it did, else sets errno.
bool makeDirectory(int parent, const char *name) {
    if (mkdirat(parent, name, S_IRWXU | S_IRWXG | S_IRWXO) != 0)
        return false;
    if (int error = syncDirectory(parent)) {
        errno = error;
        return false;
    }
    return true;
}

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
// way.  On failure, `failedAt` is the length of the part of `path` that
// names the directory that could not be opened or made.  Returns the
// descriptor, or -1 with errno set.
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
            (makeDirectory(fd, name.c_str()) || errno == EEXIST))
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

} // namespace

int openDirectory(const std::string &path, Descriptor &dir) {
    int links = 0;
    std::string::size_type failedAt;
    dir.reset(walkDirectories(AT_FDCWD, path, false, links, failedAt));
    return dir.valid() ? 0 : errno;
}

int openParent(const std::string &path, Descriptor &dir, std::string &name) {
    name = lastNameOf(path);
    if (name.empty() || name == "." || name == "..")
        return EINVAL;
    return openDirectory(parentOf(path), dir);
}

int makeDirectories(const std::string &path, Descriptor &dir, Failure &failure) {
    int links = 0;
    std::string::size_type failedAt = 0;
    dir.reset(walkDirectories(AT_FDCWD, path, true, links, failedAt));
    if (!dir.valid())
        return fail(failure, errno, Failure::creatingDirectory, path.substr(0, failedAt));
    return 0;
}

} // namespace homefiles
