#include "installer/WindowEvents.h"

#include <cstring>
#include <string>

#include <tk.h>

#include "host/Tcl.h"
#include "installer/CommandEnsemble.h"

namespace {

// The window whose input is handled now (none without -input), and
// whether it has the keyboard focus.
struct InputWindow {
    Tk_Window window = nullptr;
    bool focused = false;
};

constexpr unsigned int pointerButtons =
    Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask;

bool inWindow(const XEvent *event, Tk_Window window) {
    return window != nullptr &&
           Tk_IdToWindow(event->xany.display, event->xany.window) == window;
}

// Tk's event filter for the time the command runs: user input waits in
// Tcl's event queue (TK_DEFER_EVENT keeps it there, in order), but for that
// of the input window; everything else is handled.
Tk_RestrictAction deferUserInput(ClientData data, XEvent *event) {
    const InputWindow &input = *static_cast<const InputWindow *>(data);
    switch (event->type) {
    case KeyPress:
    case KeyRelease:
        return input.window != nullptr && input.focused ? TK_PROCESS_EVENT
                                                        : TK_DEFER_EVENT;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
        return inWindow(event, input.window) ? TK_PROCESS_EVENT : TK_DEFER_EVENT;
    case EnterNotify:
    case LeaveNotify:
        if (inWindow(event, input.window) ||
            (input.window != nullptr && (event->xcrossing.state & pointerButtons) == 0))
            return TK_PROCESS_EVENT;
        return TK_DEFER_EVENT;
    default:
        return TK_PROCESS_EVENT;
    }
}

// Moves what the X server has sent into Xlib's queue, from which Tk's event
// source takes it for window events.  Tk itself reads the connection in a
// file handler, which would need channel events to be handled as well.
// Returns the main window, or none when there is none (any more).
Tk_Window readDisplay(Tcl_Interp *interp) {
    Tk_Window main = Tk_MainWindow(interp);
    if (main != nullptr)
        XEventsQueued(Tk_Display(main), QueuedAfterReading);
    return main;
}

// The input window named by path, looked up before each event: handling
// one can destroy it or move the focus.
InputWindow findInputWindow(Tcl_Interp *interp, Tk_Window main,
                            const std::string &path) {
    InputWindow input;
    if (path.empty())
        return input;
    input.window = Tk_NameToWindow(interp, path.c_str(), main);
    if (input.window != nullptr &&
        Tcl_EvalEx(interp, "::focus", -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        // Tk tells its focus window to scripts only.
        input.focused = std::strcmp(Tcl_GetStringResult(interp),
                                    Tk_PathName(input.window)) == 0;
    }
    Tcl_ResetResult(interp);
    return input;
}

int handleWindowEventsCommand(ClientData, Tcl_Interp *interp, int objc,
                              Tcl_Obj *const objv[]) {
    std::string inputPath;
    if (objc == 3 && std::strcmp(Tcl_GetString(objv[1]), "-input") == 0) {
        inputPath = Tcl_GetString(objv[2]);
    } else if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "?-input window?");
        return TCL_ERROR;
    }
    InputWindow input;
    ClientData previousData;
    Tk_RestrictProc *previous = Tk_RestrictEvents(deferUserInput, &input, &previousData);
    // Handling an event can destroy the main window, and with it the
    // display, so it is looked up again each time.
    while (Tk_Window main = readDisplay(interp)) {
        input = findInputWindow(interp, main, inputPath);
        if (!Tcl_DoOneEvent(TCL_WINDOW_EVENTS | TCL_IDLE_EVENTS | TCL_DONT_WAIT))
            break;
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
