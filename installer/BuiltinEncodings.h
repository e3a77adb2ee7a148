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
// The order matters with Tcl 8.6.  Tcl_FindExecutable is where Tcl picks
// the system encoding from the locale (nl_langinfo(CODESET)), loading its
// table from the search path; a search path not set by then is made from
// the library directory compiled into Tcl, on disk, and where the table is
// not found there, Tcl silently keeps Latin-1.  So this must run before
// Tcl_FindExecutable, but after Tcl's subsystems are up, which besides
// Tcl_FindExecutable only Tcl_CreateInterp brings about: the program
// creates its interpreter first.  The interpreter keeps nothing converted
// with the system encoding from its creation: env() reads the process
// environment afresh at every access.
void serve();

} // namespace builtinEncodings

#endif
