// What the layer makes beside a target: temporaries, and the sweep of
// those that killed runs left.
//
// Their names are those HomeFiles.h gives, of three kinds:
//   tmp       made by the program and of no use to anyone once its run is
//             over: a file or tree being written, a tree being removed,
//             the old tree that a replacement has exchanged out;
//   setAside  an installed directory set aside while its replacement moves
//             in (only where the file system cannot exchange two names at
//             once); it is put back, or removed, only once a whole
//             directory is at the target again (see DirectoryReplacement.h).
//             Its name on disk carries the mark "-old-";
//   backup    a whole copy of an installed directory that cannot be
//             renamed (overlayfs' lower layer), made before that directory
//             is removed in place; it stands only while the removal lasts,
//             and is then renamed to a setAside name (see
//             DirectoryReplacement.h).  Its mark is "-bak-".
//
// The random part of a new name comes from the kernel (getrandom, without
// waiting); where the kernel gives none, the function that wanted the name
// fails with getrandom's errno value: EAGAIN before it has gathered enough
// entropy, early at boot; ENOSYS where the call is refused.
//
// Every function here works on names in an open directory `dir`.

#ifndef INSTALLER_HOMEFILES_TEMPORARIES_H
#define INSTALLER_HOMEFILES_TEMPORARIES_H

#include "installer/homefiles/Counter.h"

#include <string>

namespace homefiles {

enum class TemporaryKind { tmp, setAside, backup };

// Whether `name` is a temporary name of any kind, of any target.
bool isTemporaryName(const std::string &name);

// createTemporaryFile --
//     Creates a new file for writing, of the kind tmp beside `name`, with
//     O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600; gives its name in
//     `temporary` and its descriptor in `fd`.
// Results:
//     0, or the errno value of getrandom or openat; EEXIST after 100 names
//     taken.
int createTemporaryFile(int dir, const std::string &name, std::string &temporary, int &fd);

// createTemporaryDirectory --
//     Makes a new directory of the kind tmp beside `name`, open to its
//     owner only, and opens it without following a link into `fd`.
// Results:
//     0, or the errno value of getrandom, mkdirat or openat; EEXIST after
//     100 names taken.
int createTemporaryDirectory(int dir, const std::string &name, std::string &temporary,
                             int &fd);

// Whether `error`, given by renameat2, says only that the file system does
// not know the flag asked for.
bool renameFlagUnsupported(int error);

// renameNoReplace --
//     Renames `from` to `to` unless something, a link too, is at `to`:
//     renameat2(RENAME_NOREPLACE), or where the file system lacks the flag
//     a look and renameat (the installation lock keeps other installers
//     away between the two).
// Results:
//     0, or an errno value: EEXIST when `to` is taken, else renameat's.
int renameNoReplace(int dir, const std::string &from, const std::string &to);

// renameToTemporary --
//     Renames `name`, or `from` when given, to a new temporary name of
//     `kind` beside `name`, given in `temporary`.
// Results:
//     0, or an errno value: getrandom's, or as renameNoReplace; EEXIST
//     after 100 names taken.
int renameToTemporary(int dir, const std::string &name, TemporaryKind kind,
                      std::string &temporary, const std::string &from = std::string());

// renameForRemoval --
//     Gives `name` a name of the kind tmp before it is removed, so that a
//     removal broken off leaves what the next sweep takes and nothing
//     that recovery would put back: a temporary of the kind tmp keeps its
//     name (given in `temporary`), a directory set aside or a backup gets
//     a tmp name of its target, synced before the removal begins, and any
//     other name a tmp name of itself.
// Results:
//     0, or an errno value as renameToTemporary or syncDirectory.
int renameForRemoval(int dir, const std::string &name, std::string &temporary);

// sweepTemporaries --
//     Removes what killed runs left of `name`: its temporaries of the kind
//     tmp owned by the process's user, without following a link, counting
//     the files removed for `counter`.  What cannot be removed stays; a
//     new temporary never collides with it.  The caller must hold the
//     installation lock (Lock.h), without which another installer's
//     temporary in the making could be taken: the program aborts when it
//     does not.  Where the lock was lost (Lock.h's installationLockLost),
//     another installer may be writing here: nothing is removed.
// Results:
//     0, ECANCELED when the counter stopped the sweep, or ENOLCK when the
//     lock was lost.
int sweepTemporaries(int dir, const std::string &name, Counter *counter = nullptr);

// sweepSetAside --
//     Removes the directories set aside for `name`, now
//     that another is in place, all but `keep`; owned by the process's
//     user and without following a link, as sweepTemporaries, and under
//     the installation lock likewise (none, where it was lost).  Each is first renamed as
//     renameForRemoval renames it; one that cannot be renamed stays.
void sweepSetAside(int dir, const std::string &name, const std::string &keep);

// findSetAside --
//     The first directory set aside for `name` (of `kind` setAside, or
//     backup when asked) and owned by the process's user, in `found`; with
//     `files`, the first regular file set aside instead (Files.h's
//     replaceFile, where a file cannot be renamed over another).
// Results:
//     true when there is one.
bool findSetAside(int dir, const std::string &name, std::string &found,
                  TemporaryKind kind = TemporaryKind::setAside, bool files = false);

} // namespace homefiles

#endif
