// The window events a run handles while it works.
//
// An installation run does not return to the event loop until it is over,
// and a run handles no user input: a click on Install or Exit made during
// the run waits until the run has ended, and then counts.  Yet during a
// long copy the windows must stay painted and answer the window manager.
// The command registered here lets a long operation (through its progress
// script) handle everything but the user's input now, and leaves the input
// in the queue, in its order, for the event loop.
//
// setup handlewindowevents
//     Handles, without waiting, every event of the display that is there
//     and is not user input, and then the idle work they and the script
//     have caused: exposures are painted, changes of size, mapping,
//     visibility, focus and properties take effect, selection requests
//     are answered, messages from the window manager run their handlers
//     (WM_DELETE_WINDOW runs the window's protocol script), and scripts
//     sent with Tk's send are evaluated.  What is drawn reaches the X
//     server before the command returns.  User input, that is keys,
//     buttons, pointer motion and the pointer entering or leaving a
//     window, stays queued, as do timer events ("after" scripts) and
//     channel events, until the event loop or "update" gets to them.
//     Without a main window, nothing is done.  Result: empty.

#ifndef INSTALLER_WINDOWEVENTS_H
#define INSTALLER_WINDOWEVENTS_H

class Tcl;

namespace windowEvents {

// Creates the command above in the wrapper's interpreter.
void registerCommand(Tcl &wrapper);

} // namespace windowEvents

#endif
