// Replacing an installed directory so that a run broken off at any moment
// leaves the old directory or the new one, never neither.
//
// Calling sequence, each step under the installation lock (Lock.h), and
// the state each leaves (what a kill at that point leaves; a power cut
// leaves the same, since each step syncs what it did before the next
// begins, as said with each):
//
//   1. recoverDirectory(target)
//        Puts back a directory that a run killed in step 3's fallback set
//        aside, and syncs the directory holding target.  Leaves: the
//        target as a complete directory if any was installed before.
//   2. stageDirectory(source, target, counter, staged, failure)
//        Sweeps the target's tmp temporaries, then copies source into a
//        new tmp directory beside target and syncs each file and
//        directory of the copy.  Killed: a tmp directory beside an untouched target,
//        swept by the next run's step 2.  Failed: nothing of it is left.
//   3. replaceDirectory(staged, target, displaced, failure)
//        Exchanges the staged directory with what is at target in one
//        renameat2(RENAME_EXCHANGE).  Killed before or after it: the old
//        or the new directory at target, the other one under the staged
//        tmp name, swept by the next run's step 2.  Where the file system
//        cannot exchange, what is at target is first set aside under a
//        name of its own, the directory holding target synced, and the
//        staged directory then renamed to target; a kill between the two
//        leaves no target but the old directory set aside, which the next
//        run's step 1 puts back; a failure of the second rename (or of the
//        sync) moves the old one back at once.  Once a directory
//        is in place, the directory holding target is synced, and the
//        directories that killed runs set aside are swept.
//   4. removeTree(displaced, counter), when displaced is not empty; a
//        displaced directory that was set aside is renamed to a tmp name
//        first, so that step 1 never puts back a half-removed
//        tree.  Killed: the new directory at target and what is left of
//        the old one under a tmp name, swept by the next run's step 2.
//        Once it is gone, the directory holding target is synced.

#ifndef INSTALLER_HOMEFILES_DIRECTORYREPLACEMENT_H
#define INSTALLER_HOMEFILES_DIRECTORYREPLACEMENT_H

#include "installer/homefiles/Counter.h"
#include "installer/homefiles/Failure.h"

#include <string>

namespace homefiles {

// recoverDirectory --
//     When nothing is at `target`, renames the first directory set aside
//     for it, owned by the process's user, back to it and syncs the
//     directory holding it.
// Results:
//     true when it renamed it (a failed sync is left to replaceDirectory's
//     sync of the same directory, which fails the run).
bool recoverDirectory(const std::string &target);

// stageDirectory --
//     Copies the directory `source`, links followed, into a new temporary
//     directory beside `target`, which itself may exist and is not
//     touched.  The directories leading to `target` are made as "file
//     mkdir" makes them.  `counter` counts first the files of the swept
//     temporaries, then the copy as DirectoryCopy.h's copyTree counts it.
//     `staged` is the temporary's native path, spelt as `target` is; it
//     is set as soon as the temporary exists, so that a Failure naming a
//     path in it can be told apart.  Once the copy is complete, each file
//     and directory it made is synced as Durability.h's syncTree does,
//     `counter` polled meanwhile.
// Results:
//     0, or an errno value with Failure: looking or notDirectory on
//     `source`; creatingDirectory naming the directory leading to
//     `target` (a prefix of it) that could not be made, or `target` where
//     the temporary could not be made (as Temporaries.h's
//     createTemporaryDirectory) or the sweep found the installation lock
//     lost (ENOLCK); stopped; as copyTree; copying
//     `source` to `staged` with the errno value of the sync (EIO ...).
//     Nothing of the temporary is left on failure.
int stageDirectory(const std::string &source, const std::string &target, Counter *counter,
                   std::string &staged, Failure &failure);

// replaceDirectory --
//     Puts the staged directory `staged`, which must stand beside
//     `target`, at `target` in one step, as step 3 above says; what is at
//     `target` (a directory, a file, a link, which is not followed)
//     changes places with it.  `displaced` is the native path where what
//     stood at `target` is now (`staged` itself after an exchange), or
//     empty when nothing stood there.
// Results:
//     0, or an errno value with Failure: notBeside; looking or
//     notDirectory on `staged`; changing with the errno value of the
//     renames (ENOTEMPTY, EXDEV, EACCES ...; where what is at `target` is
//     set aside, as Temporaries.h's renameToTemporary) or of syncing the
//     directory after them (EIO ...: the staged directory is in place
//     then, but not known to be on the disk).
int replaceDirectory(const std::string &staged, const std::string &target,
                     std::string &displaced, Failure &failure);

// removeTree --
//     Removes the file, link or tree at `path`; links on the way to it are
//     followed as Directories.h says, none at or below it.  A directory is
//     first renamed to a temporary of the kind tmp beside it, as
//     Temporaries.h's renameForRemoval renames it (a tmp temporary keeps
//     its name, a directory set aside gets one of its target's), so that
//     `path` is either whole or gone and no directory that recovery puts
//     back is ever half removed: what cannot be removed stays under the
//     temporary.  The files are counted as Removal.h's removeEntry counts
//     them.  Once all is gone, the directory that held it is synced
//     (Durability.h).
// Results:
//     0 (nothing at `path` too), ECANCELED as removeEntry, or the errno
//     value of the first failure: opening the directory holding `path`,
//     renaming the directory (as renameForRemoval), as removeEntry, or
//     syncing.
int removeTree(const std::string &path, Counter *counter = nullptr);

} // namespace homefiles

#endif
