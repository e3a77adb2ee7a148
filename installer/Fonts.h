// Whether the toolkit can draw text at all.

#ifndef INSTALLER_FONTS_H
#define INSTALLER_FONTS_H

class Tcl;

namespace fonts {

// Makes sure Tk can open a font, which every window of the installer
// needs.  Where it cannot (fontconfig finds no font: a stripped machine,
// or a program shown through ssh -X from a server without fonts), no
// widget with text can be made, and the error dialog that would say so
// cannot be drawn either: the program would show a blank window and wait
// for ever.  So this writes
//     setup: no fonts found: the window cannot be drawn; install a font
//     package such as fonts-dejavu-core
// (one line) to standard error and ends the process with status 1.
//
// Returns at once when the toolkit is not up (no main window: Tk_Init
// failed, which the start-up reports itself).  Call after Tk_Init and
// before the installer builds any window.
void requireFonts(Tcl &wrapper);

} // namespace fonts

#endif
