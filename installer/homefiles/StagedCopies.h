// Copies made ahead of their turn: the new files of several later
// copyfile replacements (FileOperations.h's copyFile) written together and
// synced at once, so that their syncs wait on the disk together rather
// than one after another; each copyFile then only renames its own into
// place.
//
// A staged file is a temporary of its target (Temporaries.h), made as
// replaceFile makes one, under the installation lock the caller holds: a
// killed run leaves it for the next sweep of that target.  What no
// copyFile took is removed by discardStagedCopies, before the lock is
// released.

#ifndef INSTALLER_HOMEFILES_STAGEDCOPIES_H
#define INSTALLER_HOMEFILES_STAGEDCOPIES_H

#include "installer/homefiles/Files.h"

#include <string>
#include <vector>

#include <sys/stat.h>

namespace homefiles {

// A copy to make ahead: copyFile's arguments.
struct CopyRequest {
    std::string source;
    std::string target;
    std::vector<unsigned char> trailer;
    bool hasTrailer = false;
};

// stageCopies --
//     For each request whose source is a readable regular file (links
//     followed) and whose target's directory is there, with no directory
//     and not the source itself at the target: the target's temporaries
//     are swept and the copy that copyFile would make is written into a
//     new temporary beside the target; then all of them are synced at
//     once (Durability.h's syncFiles) and kept for takeStagedCopy.  A
//     request that cannot be staged is left to copyFile, which fails
//     saying why: nothing here fails, and whatever failed is removed.
void stageCopies(const std::vector<CopyRequest> &requests);

// takeStagedCopy --
//     The staged copy of the regular file with status `source`, followed
//     by `trailer`, to the entry `name` of the open directory `dir`: when
//     one was staged there, from a source with the same identity, size
//     and times, its temporary's name in `temporary`; it is no longer
//     kept, and is the caller's to rename or remove.
// Results:
//     true when there was one.
bool takeStagedCopy(int dir, const std::string &name, const struct stat &source,
                    const Trailer &trailer, std::string &temporary);

// discardStagedCopies --
//     Removes the staged copies no copyFile took, before the installation
//     lock that keeps them safe is released.
void discardStagedCopies();

} // namespace homefiles

#endif
