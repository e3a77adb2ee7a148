#include "installer/homefiles/Removal.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/TreeWalk.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

namespace {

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

// The removal as a walk: each entry is looked at, a file or link removed,
// a directory opened for emptying and removed once it has been walked.
class Removal : public TreeWalk {
public:
    explicit Removal(Counter *counter) : counter_(counter) {}

protected:
    int visit(int dir, const std::string &, DirectoryEntry &entry, int &inner) override {
        struct stat info;
        const char *name = entry.name.c_str();
        if (fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        if (S_ISDIR(info.st_mode)) {
            inner = openForEmptying(dir, name, info);
            return inner < 0 ? errno : 0;
        }
        if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
            return errno;
        return counted(counter_) ? 0 : ECANCELED;
    }

    int leave(int dir, const std::string &, DirectoryEntry &entry, int error) override {
        if (error == ECANCELED)
            return error;
        if (unlinkat(dir, entry.name.c_str(), AT_REMOVEDIR) != 0 && error == 0)
            error = errno;
        return polled(counter_) ? error : ECANCELED;
    }

    bool goesOn(int error) const override { return error != ECANCELED; }

private:
    Counter *counter_;
};

} // namespace

int removeEntry(int dir, const std::string &name, Counter *counter) {
    Removal removal(counter);
    DirectoryEntry entry{name, 0};
    return removal.walkEntry(dir, std::string(), entry);
}

} // namespace homefiles
