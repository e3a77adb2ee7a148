// The directories on the way to a target, and native paths.
//
// Every change the layer makes below a target's directory, and every read
// and look at a path, is made relative to an open descriptor of that
// directory.  The directories leading to it are opened one name at a
// time, and a symbolic link among them is followed only when the
// process's user or root owns it and it has one name only: the user's own
// links and the system's lead where they always did, while a link another
// user put into a directory of theirs (root installing into that user's
// home, say), or a hard link made there to one of root's links, cannot
// send a write, a read, a mode change or a removal elsewhere.  The last
// name is opened relative to its open directory without following a link;
// where a link there is to be followed (a file to read), it is followed
// by the same rule, name by name, never by the kernel's own lookup.
//
// Paths here are native: in the system encoding, "~" expanded, with no
// repeated or trailing slashes (the command layer makes them so); relative
// paths are taken from the current directory.

#ifndef INSTALLER_HOMEFILES_DIRECTORIES_H
#define INSTALLER_HOMEFILES_DIRECTORIES_H

#include "installer/homefiles/Failure.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>

namespace homefiles {

// The flags every directory of a tree is opened with; O_NOFOLLOW is added
// where a link must not be followed.
const int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// `path` with repeated and trailing slashes dropped: the native form
// the rest of this layer takes ("/" stays "/").
std::string withSingleSlashes(const std::string &path);
// `name` in `directory`.
std::string join(const std::string &directory, const std::string &name);
// The directory holding `path` ("." for a single name) and the last name.
std::string parentOf(const std::string &path);
std::string lastNameOf(const std::string &path);
// The native path of `sibling`, a name made beside `path` by appending to
// `lastName`, the last name of `path` (a temporary's or a saved copy's
// name): `path` with what `sibling` appends to `lastName`.
std::string pathBeside(const std::string &path, const std::string &lastName,
                       const std::string &sibling);

// openDirectory --
//     Opens the directory `path` into `dir` one name at a time, following
//     only the links of the process's user or root that have one name, at
//     most 40 of them.
//     The descriptor is open for reading where it can be, else O_PATH.
// Results:
//     0, or an errno value: ELOOP for a link not to be followed or too
//     many, and what openat, readlinkat and fstatat give (ENOENT, ENOTDIR,
//     EACCES ...).
int openDirectory(const std::string &path, Descriptor &dir);

// openParent --
//     Opens the directory holding `path` into `dir`, as openDirectory
//     does, and gives the last name of `path` in `name`.
// Results:
//     0, or an errno value: EINVAL when `path` ends in no name ("/", ".",
//     ".."), else as openDirectory.
int openParent(const std::string &path, Descriptor &dir, std::string &name);

// resolvePath --
//     Opens the directory holding what `path` names into `dir` and gives
//     its name there in `name`: without `followLast`, as openParent does;
//     with it, a symbolic link at the last name is followed as those on
//     the way are, again while one stands there, so that `name` is no link
//     (or nothing, where the last link leads nowhere); a path that ends in
//     no name ("/", "..") then leaves `dir` at that directory and `name`
//     ".".  The caller opens `name` in `dir` with O_NOFOLLOW.
// Results:
//     0, or an errno value as openParent's; with `followLast`, ELOOP also
//     for a link at the last name not to be followed, and EINVAL never.
int resolvePath(const std::string &path, bool followLast, Descriptor &dir, std::string &name);

// lookAt --
//     The status of what `path` names, resolved as resolvePath does, the
//     entry itself looked at (a link is a link).
// Results:
//     0, or an errno value: ENOENT when nothing is there or a directory
//     on the way is missing, else as resolvePath.
int lookAt(const std::string &path, bool followLast, struct stat &info);

// makeDirectories --
//     Opens the directory `path` into `dir` as openDirectory does, making
//     those on
//     the way that are missing, as "file mkdir" does (mode 0777 less the
//     umask); each is made in its open parent, which is then synced
//     (Durability.h), and opened at once without following a link.
// Results:
//     0, or an errno value with Failure
//     creatingDirectory naming the first directory of `path` (a prefix of
//     it) that could not be made, synced or opened: EEXIST where something
//     else than a directory stands, ELOOP, EACCES, EIO ...
int makeDirectories(const std::string &path, Descriptor &dir, Failure &failure);

} // namespace homefiles

#endif
