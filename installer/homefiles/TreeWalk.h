// The one walk over a directory tree, and the one way a directory is read.
//
// Copying a tree, counting the files a copy will meet and removing a tree
// all walk it depth first on open directory descriptors.  TreeWalk does
// the walking; what happens to each entry, and which entries a directory
// gives, is the business of the class derived from it.

#ifndef INSTALLER_HOMEFILES_TREEWALK_H
#define INSTALLER_HOMEFILES_TREEWALK_H

#include "installer/homefiles/Failure.h"

#include <string>
#include <vector>

namespace homefiles {

// A name in a directory with its type as the directory gives it: DT_REG,
// DT_DIR, DT_LNK ..., or DT_UNKNOWN where the file system does not say.
struct DirectoryEntry {
    std::string name;
    unsigned char type;
};

// readDirectory --
//     Appends the entries of the open directory `fd` to `entries`, "." and
//     ".." left out, reading from its start whatever an earlier reading
//     left.
// Results:
//     0, or the errno value of dup, fdopendir or readdir (EACCES, EIO,
//     ENOMEM ...); the entries read until then are kept.
int readDirectory(int fd, std::vector<DirectoryEntry> &entries);

// typeBehindLinks --
//     What the entry of the open directory `dir` is, links followed.  Only
//     links, and entries of file systems that give no type, are looked at.
// Results:
//     DT_REG, DT_DIR, or DT_UNKNOWN for anything else, for a dangling link
//     and for a loop of links.
unsigned char typeBehindLinks(int dir, const DirectoryEntry &entry);

// A walk.  Calling sequence: walk(dir, path) for an open directory the
// caller has dealt with itself, or walkEntry(dir, path, entry) for one
// entry of it.  For each directory the walk reaches, list() gives its
// entries; visit() deals with each and may open it as a directory to walk
// into, which the walk lists and walks in turn, closes, and then hands to
// leave().  A failure ends the walk unless goesOn() says otherwise: then
// the walk deals with the other entries and returns the first failure.
// The paths are native paths under the one the caller gave, for the
// derived class's Failures; the walk itself opens nothing by them.
class TreeWalk {
public:
    virtual ~TreeWalk() = default;

    // Results: 0, or the errno value of the first failure, which the
    // derived class reported in its Failure.
    int walk(int dir, const std::string &path);
    int walkEntry(int dir, const std::string &path, DirectoryEntry &entry);

protected:
    // The entries of the directory `dir` in the order they are visited.
    // The default reads the directory.  Returns 0 or an errno value.
    virtual int list(int dir, const std::string &path, std::vector<DirectoryEntry> &entries);
    // Deals with `entry` of `dir`; sets `inner` to a descriptor the walk
    // is to walk into and close.  Returns 0 or an errno value.
    virtual int visit(int dir, const std::string &path, DirectoryEntry &entry,
                      int &inner) = 0;
    // Called once the directory visit() opened for `entry` has been walked
    // (or has failed to be), with the walk's result; returns what the
    // walk of `entry` gives.
    virtual int leave(int dir, const std::string &path, DirectoryEntry &entry, int error) {
        (void)dir, (void)path, (void)entry;
        return error;
    }
    // Whether the walk goes on after the failure `error`.
    virtual bool goesOn(int error) const {
        (void)error;
        return false;
    }
};

} // namespace homefiles

#endif
