/* floor: the least a Tk program does to show a window.
 *
 * Creates an interpreter, runs the standard Tcl and Tk initialisation (both
 * read their script libraries from disk) and enters the event loop, which
 * maps the empty main window at the first idle moment.  Nothing else: this
 * is the start-up cost no Tk program can avoid, the floor the installer's
 * own start-up is compared with. */

#include <stdio.h>

#include <tk.h>

int main(int argc, char *argv[]) {
    (void)argc;
    Tcl_FindExecutable(argv[0]);
    Tcl_Interp *interp = Tcl_CreateInterp();
    if (Tcl_Init(interp) != TCL_OK || Tk_Init(interp) != TCL_OK) {
        fprintf(stderr, "floor: %s\n", Tcl_GetStringResult(interp));
        return 1;
    }
    Tk_MainLoop();
    return 0;
}
