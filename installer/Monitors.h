// The monitors that make up the screen, as the X server reports them.

#ifndef INSTALLER_MONITORS_H
#define INSTALLER_MONITORS_H

class Tcl;

namespace monitors {

// Creates the script command
//
// setup monitors
//     The monitors of the display the main window is on, in the order the
//     server lists them (the primary monitor first where there is one):
//     a list with one element {x y width height} per monitor, in pixels of
//     the root window.  The server reports them through the Xinerama
//     extension, which a server that knows its monitors through RandR
//     answers as well; a server without it, or one that does not use it,
//     gives the empty list.  Fails when there is no main window.
//
// Call once, after Tk_Init.
void registerCommand(Tcl &wrapper);

} // namespace monitors

#endif
