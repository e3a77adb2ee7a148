#include "installer/homefiles/Directories.h"

#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Home.h"

#include <cerrno>
#include <climits>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

std::string withSingleSlashes(const std::string &path) {
    std::string single;
    for (char c : path)
        if (c != '/' || single.empty() || single.back() != '/')
            single += c;
    while (single.size() > 1 && single.back() == '/')
        single.pop_back();
    return single;
}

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

std::string pathBeside(const std::string &path, const std::string &lastName,
                       const std::string &sibling) {
    return path + sibling.substr(lastName.size());
}

namespace {

// Links followed on the way to a directory before giving up, as the
// kernel does.
const int maxLinks = 40;

int walkDirectories(int start, const std::string &path, bool create, int &links,
                    std::string::size_type &failedAt);

// Whether a symbolic link of this status may be followed: its owner is
// the process's user or root, and it has no other name.  A second name is
// a hard link to the link, which anyone may make of anyone's link (where
// the kernel does not protect hard links): through it, a link of root's
// would lead root wherever that link leads, from a place the user chose.
bool mayFollow(const struct stat &link) {
    return (link.st_uid == geteuid() || link.st_uid == 0) && link.st_nlink == 1;
}

// Reads the link `name` in `dir` into `target` when it is one to follow,
// counting it in `links`.  The link is opened itself first, so that the
// owner looked at and the text read are one link's, whatever is renamed
// in meanwhile.  Returns 0, or an errno value: ENOENT when nothing is
// there, EINVAL for something other than a link, ELOOP for a link not
// to be followed or one too many.
int readLinkToFollow(int dir, const char *name, int &links, std::string &target) {
    Descriptor link(openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!link.valid() || fstat(link.get(), &info) != 0)
        return errno;
    if (!S_ISLNK(info.st_mode))
        return EINVAL;
    if (!mayFollow(info) || ++links > maxLinks)
        return ELOOP;
    std::vector<char> text(PATH_MAX);
    ssize_t length = readlinkat(link.get(), "", text.data(), text.size());
    if (length < 0)
        return errno;
    if (static_cast<std::size_t>(length) == text.size())
        return ENAMETOOLONG;
    target.assign(text.data(), static_cast<std::size_t>(length));
    return 0;
}

// Makes the directory `name` in `parent` as "file mkdir" does, and syncs
// `parent` so that the new name is on the disk (Durability.h).  Returns
// whether it did, else sets errno.
bool makeDirectory(int parent, const char *name) {
    if (mkdirat(parent, name, S_IRWXU | S_IRWXG | S_IRWXO) != 0)
        return false;
    if (int error = syncName(parent, name)) {
        errno = error;
        return false;
    }
    return true;
}

// Opens the directory that the link `name` in `dir` leads to, when the
// link is one to follow.  Returns the descriptor, or -1 with errno set
// (ENOTDIR for no link, ELOOP for a link not to be followed).
int followLink(int dir, const char *name, int &links) {
    std::string target;
    int error = readLinkToFollow(dir, name, links, target);
    if (error != 0) {
        errno = error == EINVAL ? ENOTDIR : error;
        return -1;
    }
    std::string::size_type ignored;
    return walkDirectories(dir, target, false, links, ignored);
}

// Opens the directory a walk along `path` begins in: the open home
// (Home.h) for the home and the paths below it, the root for other
// absolute paths, `start` for relative ones.  `begin` is where the walk
// goes on in `path`; where the home could not be opened, the end of the
// home's path.  Returns the descriptor, or -1 with errno set.
int openStart(int start, const std::string &path, std::string::size_type &begin) {
    const int passFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    begin = 0;
    if (path.empty() || path[0] != '/')
        return openat(start, ".", passFlags);
    std::string rest;
    int home = homeDescriptor(path, rest);
    if (home == -2)
        return open("/", passFlags);
    begin = path.size() - rest.size();
    return home < 0 ? -1 : openat(home, ".", passFlags);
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
    std::string::size_type begin = 0;
    int fd = openStart(start, path, begin);
    if (fd < 0)
        failedAt = begin;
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

// Whether `name`, a path's last name, names no entry of its own but the
// directory the path leads to.
bool namesNoEntry(const std::string &name) {
    return name.empty() || name == "." || name == "..";
}

// resolvePath() from the open directory `start`, counting the links
// followed in `links`.
int resolveFrom(int start, const std::string &path, bool followLast, int &links,
                Descriptor &dir, std::string &name) {
    Descriptor base;  // the directory holding the last link followed
    std::string rest = path;
    for (;;) {
        name = lastNameOf(rest);
        bool noEntry = namesNoEntry(name);
        if (noEntry && !followLast)
            return EINVAL;
        std::string::size_type ignored;
        dir.reset(walkDirectories(start, noEntry ? rest : parentOf(rest), false, links,
                                  ignored));
        if (!dir.valid())
            return errno;
        if (noEntry) {
            name = ".";
            return 0;
        }
        if (!followLast)
            return 0;
        std::string target;
        int error = readLinkToFollow(dir.get(), name.c_str(), links, target);
        if (error == ENOENT || error == EINVAL)
            return 0;  // nothing there, or no link: the entry itself
        if (error != 0)
            return error;
        // A relative link leads on from the directory that holds it.
        base.reset(dir.release());
        start = base.get();
        rest = target;
    }
}

} // namespace

int openDirectory(const std::string &path, Descriptor &dir) {
    int links = 0;
    std::string::size_type failedAt;
    dir.reset(walkDirectories(AT_FDCWD, path, false, links, failedAt));
    return dir.valid() ? 0 : errno;
}

int resolvePath(const std::string &path, bool followLast, Descriptor &dir, std::string &name) {
    int links = 0;
    return resolveFrom(AT_FDCWD, path, followLast, links, dir, name);
}

int openParent(const std::string &path, Descriptor &dir, std::string &name) {
    return resolvePath(path, false, dir, name);
}

int lookAt(const std::string &path, bool followLast, struct stat &info) {
    Descriptor dir;
    std::string name;
    if (int error = resolvePath(path, followLast, dir, name))
        return error;
    return fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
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
