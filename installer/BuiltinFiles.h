// Files of the Tcl and Tk libraries, served to Tcl from the program.
//
// Tcl reads some library files at run time, not only at start-up:
//  - the encoding tables.  Tcl has UTF-8 and Latin-1 built in; every other
//    character set, among them the one a locale may name (EUC-JP,
//    ISO-8859-15, ...), it loads from a table file "NAME.enc" that it looks
//    for in the directories of its encoding search path (`encoding dirs`);
//  - the library scripts the start-up does not evaluate.  Tk's bindings and
//    dialogs call procedures that Tcl's autoloader finds through the
//    libraries' indexes (tclIndex) and loads with `source`: the word
//    boundaries of word.tcl for double-clicks, the icon list of
//    iconlist.tcl for the file dialog, and so on; init.tcl's clock commands
//    source clock.tcl on first use.
// The program carries all those files, compressed (PackedFiles.h), and shows
// them to Tcl through a read-only Tcl filesystem of its own: the encoding
// tables as a directory, named like the encoding directory of the Tcl
// library the program was built from, and each library script as a file at
// its path in its library directory.  Nothing is read from disk for them.
// A file is inflated into memory of its own when it is opened, and that
// memory is freed when it is closed, so that the compressed data are all
// the program keeps of a file it never reads, and no more than that once
// Tcl has read it.  Every other path of the
// library directories stays the disk's: Tk's message catalogues (msgs/), for
// one, which the program does not carry, and init.tcl, which a new
// interpreter would read: child interpreters are not supported.

#ifndef INSTALLER_BUILTINFILES_H
#define INSTALLER_BUILTINFILES_H

namespace builtinFiles {

// Registers the filesystem and makes its encoding directory the whole
// encoding search path.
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

} // namespace builtinFiles

#endif
