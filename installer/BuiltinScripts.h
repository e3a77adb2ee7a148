// Script texts compiled into the program: the Tcl and Tk script libraries
// and the installer's own scripts.  The build generates the source that
// defines them (cmake/BuiltinScripts.cmake).

#ifndef INSTALLER_BUILTINSCRIPTS_H
#define INSTALLER_BUILTINSCRIPTS_H

#include <cstddef>

struct BuiltinScript {
    const char *group;  // "tcl", "tk" or "setup"
    const char *name;   // file name relative to its group's directory
    const char *text;
    std::size_t size;   // the text's length in bytes
    // True for a library file that the start-up does not evaluate, which
    // the program serves to Tcl at its path instead (see BuiltinFiles.h).
    bool onDemand;
};

// The table ends with an entry whose group is null.
extern const BuiltinScript builtinScripts[];

// The Tk library scripts the start-up evaluates itself, in their order, by
// name without ".tcl" ("tk", "button", ...); each has its entry in group
// "tk" of builtinScripts.  The list ends with a null.
extern const char *const builtinTkStartupScripts[];

#endif
