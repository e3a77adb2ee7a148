// Copying a directory tree into a new directory, on open descriptors.
//
// Each directory of the copy is made in its open parent, private to its
// owner, and opened at once without following a link; files are made and
// modes set through the open directories, so nothing swapped in meanwhile
// can redirect the copy.  Links in the source are followed.

#ifndef INSTALLER_HOMEFILES_DIRECTORYCOPY_H
#define INSTALLER_HOMEFILES_DIRECTORYCOPY_H

#include "installer/homefiles/Counter.h"
#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Failure.h"

#include <string>

#include <sys/stat.h>

namespace homefiles {

// copyTree --
//     Copies the content of the open source directory `from` (whose status
//     is `info`, at the native path `fromPath`) into the new, empty, open
//     directory `to` (at `toPath`), then gives each directory of the copy
//     its installed mode (Files.h) with `mask`, the last one `to`.  First
//     a walk counts the regular files the copy will meet and calls
//     counter->begin(total); the copy counts each file copied, and calls
//     counter->report() when it is done.  A directory's regular files are
//     copied before its directories, each in the order of their names.
//     The count reads each directory once where it can; the copy takes
//     what it read rather than reading the directory again (on a network
//     home that takes its time).  `written` gets each file and directory
//     the copy made, as Durability.h's syncTree takes them: a directory
//     once it has its mode, `to` itself last.
// Results:
//     0, or an errno value with Failure naming native paths under
//     `fromPath` or `toPath`: readingDirectory (a source directory could
//     not be opened or read); neitherFileNorDirectory (an entry, or a
//     file that turned out to be something else when opened); leadsBack
//     (a link to a directory around it); leadsIntoCopy (a link into the
//     copy); creatingDirectory and settingMode (in the copy); copying (a
//     file to its copy, with the errno value of opening the file or of
//     copyToNewFile); stopped.  What the copy made stays: the caller
//     removes the tree.
int copyTree(int from, const struct stat &info, const std::string &fromPath, int to,
             const std::string &toPath, mode_t mask, Counter *counter, WrittenTree &written,
             Failure &failure);

} // namespace homefiles

#endif
