// Removing files, links and trees without following a link.
//
// Every step works on a name in an open directory, looked at with lstat
// semantics, so no link is ever followed: one swapped in after the look
// makes the step fail instead.  A directory inside that its owner may not
// read, write or search is made so first (which succeeds only for the
// process's own directories).  A removal goes on with what else can be
// removed after a failure, and returns the first; only a Counter that
// asks to stop ends it at once, leaving the rest where it is.

#ifndef INSTALLER_HOMEFILES_REMOVAL_H
#define INSTALLER_HOMEFILES_REMOVAL_H

#include "installer/homefiles/Counter.h"

#include <string>

namespace homefiles {

// removeEntry --
//     Removes the file, link or tree `name` in the open directory `dir`,
//     counting each file and link removed for `counter` and polling it
//     after each directory.
// Results:
//     0 (nothing at `name` too), ECANCELED when the counter stopped it, or
//     the errno value of the first step that failed (EACCES, EPERM,
//     ENOTEMPTY for a directory whose content could not all go ...).
int removeEntry(int dir, const std::string &name, Counter *counter = nullptr);

// removeTree --
//     Removes the file, link or tree at `path`; links on the way to it are
//     followed as Directories.h says, none at or below it.  A directory is
//     first renamed to a temporary of the kind tmp beside it, as
//     Temporaries.h's renameForRemoval renames it (a tmp temporary keeps
//     its name, a directory set aside gets one of its target's), so that
//     `path` is either whole or gone and no directory that recovery puts
//     back is ever half removed: what cannot be removed stays under the
//     temporary.  The files are counted as removeEntry counts them.  Once
//     all is gone, the directory that held it is synced (Durability.h).
// Results:
//     0 (nothing at `path` too), ECANCELED as removeEntry, or the errno
//     value of the first failure: opening the directory holding `path`,
//     renaming the directory, as removeEntry, or syncing.
int removeTree(const std::string &path, Counter *counter = nullptr);

} // namespace homefiles

#endif
