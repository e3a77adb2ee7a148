// Script texts compiled into the program: the Tcl and Tk script libraries
// and the installer's own scripts.

#ifndef INSTALLER_EMBEDDEDSCRIPTS_H
#define INSTALLER_EMBEDDEDSCRIPTS_H

#include <cstddef>

struct EmbeddedScript {
    const char *group;  // "tcl", "tk" or "setup"
    const char *name;   // file name relative to its group's directory
    const char *text;
    std::size_t size;   // the text's length in bytes
    // True for a library file that the start-up does not evaluate, which
    // the program serves to Tcl at its path instead (see BuiltinFiles.h).
    bool onDemand;
};

// The table ends with an entry whose group is null.
extern const EmbeddedScript embeddedScripts[];

// The text of a built-in script, or null when the program has none by that
// name.
const char *embeddedScript(const char *group, const char *name);

#endif
