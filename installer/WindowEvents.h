// The window events a run handles while it works.
//
// An installation run does not return to the event loop until it is over,
// and a run handles no user input: a click on Install made during the run
// waits until the run has ended, and then counts.  Yet during a long copy
// the windows must stay painted and answer the window manager, and the
// Exit button must show at once that it was taken.  The command registered
// here lets a long operation (through its progress script) handle
// everything but the user's input now, and leaves the input in the queue,
// in its order, for the event loop; only the input of one window named by
// the caller is handled now as well.
//
// setup handlewindowevents ?-input window?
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
//     With -input, the input of that window is handled now too: the
//     pointer's buttons, motion and crossings in it, and the keys while it
//     has the keyboard focus; so are the pointer's crossings of the other
//     windows while no pointer button is held.  Those only tell the
//     widgets where the pointer is, which a button's bindings must know in
//     the real order (a button invokes its command only when the pointer
//     is still in it at the release): had the pointer's entering the
//     window been handled before its leaving the previous one, a click on
//     the window right after the run would be lost.  Input handled now
//     goes ahead of the input that stays queued.  A window that does not
//     exist counts as none.  Without a main window, nothing is done.
//     Result: empty.

#ifndef INSTALLER_WINDOWEVENTS_H
#define INSTALLER_WINDOWEVENTS_H

class Tcl;

namespace windowEvents {

// Creates the command above in the wrapper's interpreter.
void registerCommand(Tcl &wrapper);

} // namespace windowEvents

#endif
