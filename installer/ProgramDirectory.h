// Where the running program's file lies.

#ifndef INSTALLER_PROGRAMDIRECTORY_H
#define INSTALLER_PROGRAMDIRECTORY_H

class Tcl;

namespace programDirectory {

// Creates the script command
//
// setup programdirectory
//     The directory that holds the running program's file, as the system
//     knows it (/proc/self/exe): symbolic links resolved, the same whatever
//     the program was started as, so neither argv[0] nor the search path
//     can mislead it.  Result: the absolute path of that directory.
//     Fails, with errorCode POSIX ..., when the system does not tell.
//
// Call once, after Tcl::init.
void registerCommand(Tcl &wrapper);

} // namespace programDirectory

#endif
