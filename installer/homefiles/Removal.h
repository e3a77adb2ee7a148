// Removing files, links and trees without following a link.
//
// Every step works on a name in an open directory, looked at with lstat
// semantics, so no link is ever followed: one swapped in after the look
// makes the step fail instead.  A directory inside that its owner may not
// read, write or search is made so first (which succeeds only for the
// process's own directories).  A removal goes on with what else can be
// removed after a failure, and returns the first; only a Counter that
// asks to stop ends it at once, leaving the rest where it is.
//
// A removal knows nothing of temporaries: the sweeps of Temporaries.h
// remove through it, and DirectoryReplacement.h's removeTree renames a
// tree to a temporary before it removes it.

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

} // namespace homefiles

#endif
