// The installer's copy commands: "CopyFile source target" and
// "CopyDirectory source target".
//
// "file copy" copies what it is given as it is (a symbolic link as a link,
// a named pipe as a pipe) and moves data in 4 KiB reads and writes.  These
// commands put content in place instead: they accept only regular files and
// directories as sources, follow symbolic links to what they name, fail on
// anything else, and let the kernel move the data where it can.
//
// CopyFile replaces a file at the target path (never a directory) with the
// source's content, permission bits and times; it checks that the source is
// a readable regular file before it touches the target.  The copy is made as
// "<target>.new" and renamed into place, replacing any such file a killed
// run left behind.
//
// CopyDirectory makes a new directory (it fails when anything, a link too,
// has the target path) and copies the source tree into it with every link
// followed.  A copy that fails is removed, so the target is either whole or
// missing.
//
// Both return an empty result, or fail with a message naming the path at
// fault (and errorCode POSIX ... when the system refused something).

#ifndef INSTALLER_FILECOPY_H
#define INSTALLER_FILECOPY_H

class Tcl;

namespace fileCopy {

// Creates the two commands in the wrapper's interpreter.
void registerCommands(Tcl &wrapper);

} // namespace fileCopy

#endif
