/*
 * Reads directories and recurses through trees on open descriptors. walk() takes in a directory's
 * whole listing before it visits the first entry, and walkEntry() calls walk() again for a
 * descriptor that visit() hands over, so each level being walked keeps one open.
 */
#include "installer/homefiles/TreeWalk.h"

#include "installer/homefiles/Directories.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

int readDirectory(int fd, std::vector<DirectoryEntry> &entries) {
    // closedir() closes the descriptor its stream was made from, so the stream gets a duplicate
    // and `fd` stays open for the caller.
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
        // readdir() returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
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

int TreeWalk::list(int dir, const std::string &, std::vector<DirectoryEntry> &entries) {
    return readDirectory(dir, entries);
}

int TreeWalk::walk(int dir, const std::string &path) {
    std::vector<DirectoryEntry> entries;
    int error = list(dir, path, entries);
    if (error != 0 && !goesOn(error))
        return error;
    for (DirectoryEntry &entry : entries) {
        int entryError = walkEntry(dir, path, entry);
        if (entryError != 0 && !goesOn(entryError))
            return entryError;
        // Later failures don't replace the first: results 0, EACCES, EIO, all gone on from, return
        // EACCES.
        if (error == 0)
            error = entryError;
    }
    return error;
}

int TreeWalk::walkEntry(int dir, const std::string &path, DirectoryEntry &entry) {
    int inner = -1;
    int error = visit(dir, path, entry, inner);
    if (inner < 0)
        return error;
    // If visit() fails with `inner` set, the descent is skipped, but the descriptor is still
    // closed and leave() still decides the result.
    if (error == 0)
        error = walk(inner, join(path, entry.name));
    close(inner);
    return leave(dir, path, entry, error);
}

} // namespace homefiles
