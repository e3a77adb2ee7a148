// The Tcl and Tk script libraries built into the program, and what lets the
// 8.6 libraries start from them without reading a file.

#ifndef INSTALLER_BUILTINLIBRARY_H
#define INSTALLER_BUILTINLIBRARY_H

class Tcl;

namespace builtinLibrary {

// Gives the wrapper's interpreter the ::builtin commands and the
// library locations, then evaluates the built-in glue script.  Must run
// before the Tcl initialisation script.
void attach(Tcl &wrapper);

// The built-in text of a Tcl or Tk library file, e.g. text("tk", "tk.tcl").
// A missing text is a build fault: it ends the process.
const char *text(const char *group, const char *name);

} // namespace builtinLibrary

#endif
