// The encoding tables of the Tcl library, served to Tcl from the program.
//
// Tcl has UTF-8 and Latin-1 built in; every other character set, among them
// the one a locale may name (EUC-JP, ISO-8859-15, ...), it loads from a
// table file "NAME.enc" that it looks for in the directories of its encoding
// search path (`encoding dirs`).  The program carries all those tables and
// shows them to Tcl as a read-only directory of its own, through a Tcl
// filesystem: nothing is read from disk for them.

#ifndef INSTALLER_BUILTINENCODINGS_H
#define INSTALLER_BUILTINENCODINGS_H

namespace builtinEncodings {

// Registers the filesystem and makes its directory, named like the
// encoding directory of the Tcl library the program was built from, the
// whole encoding search path.
//
// Tcl must be initialised (Tcl_CreateInterp does that), and Tcl_FindExecutable
// must come after: that is where Tcl picks the system encoding from the
// locale, loading its table from the search path.  Before the search path
// is set, Tcl takes it from the library directory compiled into Tcl, on disk;
// when the table is not there, it silently keeps Latin-1.
void serve();

} // namespace builtinEncodings

#endif
