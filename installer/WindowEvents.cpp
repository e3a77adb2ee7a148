#include "installer/WindowEvents.h"

#include <tk.h>

#include "host/Tcl.h"
#include "installer/CommandEnsemble.h"

namespace {

// Tk's event filter for the time the command runs: user input waits in
// Tcl's event queue (TK_DEFER_EVENT keeps it there, in order), everything
// else is handled.
Tk_RestrictAction deferUserInput(ClientData, XEvent *event) {
    switch (event->type) {
    case KeyPress:
    case KeyRelease:
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify:
        return TK_DEFER_EVENT;
    default:
        return TK_PROCESS_EVENT;
    }
}

// Moves what the X server has sent into Xlib's queue, from which Tk's event
// source takes it for window events.  Tk itself reads the connection in a
// file handler, which would need channel events to be handled as well.
// Returns false when there is no main window (any more).
bool readDisplay(Tcl_Interp *interp) {
    Tk_Window main = Tk_MainWindow(interp);
    if (main == nullptr)
        return false;
    XEventsQueued(Tk_Display(main), QueuedAfterReading);
    return true;
}

int handleWindowEventsCommand(ClientData, Tcl_Interp *interp, int objc,
                              Tcl_Obj *const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    ClientData previousData;
    Tk_RestrictProc *previous = Tk_RestrictEvents(deferUserInput, nullptr, &previousData);
    // Handling an event can destroy the main window, and with it the
    // display, so it is looked up again each time.
    while (readDisplay(interp) &&
           Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_IDLE_EVENTS | TCL_DONT_WAIT)) {
    }
    ClientData ours;
    Tk_RestrictEvents(previous, previousData, &ours);
    if (Tk_Window main = Tk_MainWindow(interp))
        XFlush(Tk_Display(main));
    Tcl_ResetResult(interp);
    return TCL_OK;
}

} // namespace

namespace windowEvents {

void registerCommand(Tcl &wrapper) {
    wrapper.createSubcommand(commandEnsemble, "handlewindowevents",
                             handleWindowEventsCommand, nullptr);
}

} // namespace windowEvents
