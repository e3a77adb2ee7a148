// Script texts compiled into the program: the scripts of the Tcl and Tk
// libraries that the start-up evaluates, and the installer's own scripts.
// The build generates the source that defines them (cmake/EmbedFiles.cpp);
// the library texts come without their comment lines, which are left empty.
// The rest of the libraries is served on demand (PackedFiles.h).

#ifndef INSTALLER_BUILTINSCRIPTS_H
#define INSTALLER_BUILTINSCRIPTS_H

#include <cstddef>

struct BuiltinScript {
    const char *group;  // "tcl", "tk" or "setup"
    const char *name;   // file name relative to its group's directory
    const char *text;
    std::size_t size;   // the text's length in bytes
};

// The table ends with an entry whose group is null.
extern const BuiltinScript builtinScripts[];

// The Tk library scripts the start-up evaluates itself, in their order, by
// name without ".tcl" ("tk", "button", ...); each has its entry in group
// "tk" of builtinScripts.  The list ends with a null.
extern const char *const builtinTkStartupScripts[];

#endif
