// The home directory, opened once.
//
// A run works below one directory: the home the program found when it
// started.  It is opened then, one name at a time as Directories.h opens
// every directory, and every path of the home is afterwards resolved from
// that open directory rather than looked up again by its name.  So what
// is done to the name meanwhile changes nothing: a home made, moved aside
// and made anew, or swapped for a link after start-up is not the one the
// run writes into, and a home on a mount that goes away (a network home
// whose connection drops) fails the steps that follow instead of sending
// them into the empty directory beneath it.  Root installing for a user
// opens it after becoming the user (HomeOwner.h), and the home's owner is
// checked against whom the program became.

#ifndef INSTALLER_HOMEFILES_HOME_H
#define INSTALLER_HOMEFILES_HOME_H

#include <string>

#include <sys/types.h>

namespace homefiles {

// openHome --
//     Opens the directory `path` (native and absolute; repeated and
//     trailing slashes are dropped) as the home directory of this process, replacing any
//     home opened before.  From then on, openDirectory, resolvePath and
//     the rest of Directories.h resolve `path` and every path below it
//     from the open directory; when it could not be opened, they fail
//     with the errno value it failed with.  With `expectedOwner` other
//     than -1, a home whose owner, of the directory itself and the
//     directories above it (HomeOwner.h), is not that user is not taken:
//     its paths fail with EPERM.
// Results:
//     0, or the errno value the paths of the home will fail with.
int openHome(const std::string &path, uid_t expectedOwner = static_cast<uid_t>(-1));

// closeHome --
//     Forgets the home: paths are again looked up by their names.
void closeHome();

// homeDescriptor --
//     When `path` is the home opened by openHome or a path below it,
//     gives in `rest` the part of `path` below the home ("" for the home
//     itself) and returns the open home directory's descriptor, or -1
//     with errno set to the value openHome failed with.  For any other
//     path (or no home opened) returns -2.
int homeDescriptor(const std::string &path, std::string &rest);

// findOwner --
//     Of the open directory `dir` and the directories above it (each
//     directory's "..", up to the root of the file-system tree), the
//     deepest one that a user other than root owns: whoever owns one of
//     them can put anything below it.  Gives that user and that
//     directory's group, and sets `found`; `found` false when root owns
//     them all.
// Results:
//     0, or an errno value of openat or fstat.
int findOwner(int dir, uid_t &user, gid_t &group, bool &found);

// checkHome --
//     Whether the home opened at start-up is still usable for a run: it
//     was opened, and its owner is still who it was then.  `text` gets
//     the home's path as openHome took it, or "" when no home was opened
//     (paths are then looked up by their names).
// Results:
//     0, or an errno value: that openHome failed with; EPERM when the
//     owner changed; what fstat gives (ENOTCONN for a network home
//     whose connection dropped ...).
int checkHome(std::string &text);

} // namespace homefiles

#endif
