#include "installer/homefiles/Home.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Failure.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

namespace {

// The home of this process, as openHome left it.
struct Home {
    bool opened = false;  // openHome was called
    std::string path;
    Descriptor dir;
    int error = 0;         // what its paths fail with, when dir is not valid
    uid_t owner = 0;       // findOwner's user, root when it found none
};

Home &home() {
    static Home theHome;
    return theHome;
}

// Directories above a directory looked at before giving up: a tree that
// deep is no home.
const int maxDepth = 4096;

// findOwner's answer as one uid: root when root owns the whole way.
int ownerOf(int dir, uid_t &owner) {
    gid_t group;
    bool found;
    if (int error = findOwner(dir, owner, group, found))
        return error;
    if (!found)
        owner = 0;
    return 0;
}

} // namespace

int findOwner(int dir, uid_t &user, gid_t &group, bool &found) {
    found = false;
    struct stat root;
    if (stat("/", &root) != 0)
        return errno;
    Descriptor current(openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat below = {};
    for (int depth = 0; current.valid() && depth < maxDepth; ++depth) {
        struct stat info;
        if (fstat(current.get(), &info) != 0)
            return errno;
        // The top of a tree is its own "..": the root, or a mount that
        // has been detached from it.
        if (depth > 0 && info.st_dev == below.st_dev && info.st_ino == below.st_ino)
            return 0;
        below = info;
        // The deepest is the first met on the way up.
        if (!found && info.st_uid != 0) {
            user = info.st_uid;
            group = info.st_gid;
            found = true;
        }
        if (found || (info.st_dev == root.st_dev && info.st_ino == root.st_ino))
            return 0;
        current.reset(openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return current.valid() ? ELOOP : errno;
}

int openHome(const std::string &path, uid_t expectedOwner) {
    closeHome();
    Home &h = home();
    Descriptor dir;
    int error = openDirectory(withSingleSlashes(path), dir);
    uid_t owner = 0;
    if (error == 0)
        error = ownerOf(dir.get(), owner);
    if (error == 0 && expectedOwner != static_cast<uid_t>(-1) && owner != expectedOwner)
        error = EPERM;
    h.path = withSingleSlashes(path);
    h.owner = owner;
    h.error = error;
    if (error == 0)
        h.dir.reset(dir.release());
    // Set last: openDirectory above looked the home up by its name.
    h.opened = true;
    return error;
}

void closeHome() {
    Home &h = home();
    h.opened = false;
    h.dir.reset(-1);
    h.path.clear();
    h.error = 0;
    h.owner = 0;
}

int homeDescriptor(const std::string &path, std::string &rest) {
    const Home &h = home();
    if (!h.opened || path.compare(0, h.path.size(), h.path) != 0)
        return -2;
    if (path.size() == h.path.size())
        rest.clear();
    else if (h.path == "/")
        rest = path.substr(1);
    else if (path[h.path.size()] == '/')
        rest = path.substr(h.path.size() + 1);
    else
        return -2;
    if (!h.dir.valid()) {
        errno = h.error;
        return -1;
    }
    return h.dir.get();
}

int checkHome(std::string &text) {
    const Home &h = home();
    text = h.path;
    if (!h.opened)
        return 0;
    if (!h.dir.valid())
        return h.error;
    uid_t owner;
    if (int error = ownerOf(h.dir.get(), owner))
        return error;
    return owner == h.owner ? 0 : EPERM;
}

} // namespace homefiles
