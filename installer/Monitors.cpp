/*
 * Answers a script's question about the screen layout by turning Xinerama's array of screens into
 * a Tcl list. The command checks its arguments and finds the main window's display, and
 * monitorList queries that display.
 */
#include "installer/Monitors.h"

#include "host/Tcl.h"
#include "installer/CommandEnsemble.h"

#include <tk.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xinerama.h>

namespace {

Tcl_Obj *monitorList(Display *display) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    int eventBase = 0;
    int errorBase = 0;
    // XineramaIsActive is asked only once the extension is known to exist. A no to either returns
    // the still empty list, a valid result rather than an error.
    if (!XineramaQueryExtension(display, &eventBase, &errorBase)
        || !XineramaIsActive(display))
        return list;
    int count = 0;
    XineramaScreenInfo *screens = XineramaQueryScreens(display, &count);
    for (int i = 0; i < count; ++i) {
        Tcl_Obj *area[] = {
            Tcl_NewIntObj(screens[i].x_org), Tcl_NewIntObj(screens[i].y_org),
            Tcl_NewIntObj(screens[i].width), Tcl_NewIntObj(screens[i].height),
        };
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewListObj(4, area));
    }
    // Xlib allocated the array; its numbers are already copied into Tcl objects.
    if (screens != nullptr)
        XFree(screens);
    return list;
}

int monitorsCommand(ClientData, Tcl_Interp *interp, int objc,
                    Tcl_Obj *const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    Tk_Window mainWindow = Tk_MainWindow(interp);
    if (mainWindow == nullptr)
        return TCL_ERROR;   // Tk_MainWindow has left its reason as the result
    Tcl_SetObjResult(interp, monitorList(Tk_Display(mainWindow)));
    return TCL_OK;
}

} // namespace

namespace monitors {

void registerCommand(Tcl &wrapper) {
    wrapper.createSubcommand(commandEnsemble, "monitors", monitorsCommand,
                             nullptr);
}

} // namespace monitors
