#include "installer/Fonts.h"

#include "host/Tcl.h"

#include <cstdio>
#include <cstdlib>

#include <tk.h>

namespace {

// Opens the font every widget uses unless told otherwise.  Evaluated
// directly, not through the wrapper: a failure must not reach the error
// dialog, which needs a font as well.
const char openDefaultFont[] = "font metrics TkDefaultFont -linespace";

} // namespace

namespace fonts {

void requireFonts(Tcl &wrapper) {
    Tcl_Interp *interp = wrapper.interp();
    if (Tk_MainWindow(interp) == nullptr) {
        Tcl_ResetResult(interp);
        return;
    }
    if (Tcl_EvalEx(interp, openDefaultFont, -1, TCL_EVAL_GLOBAL) == TCL_OK) {
        Tcl_ResetResult(interp);
        return;
    }
    std::fprintf(stderr, "%s: no fonts found: the window cannot be drawn; "
                         "install a font package such as fonts-dejavu-core\n",
                 wrapper.application());
    std::exit(1);
}

} // namespace fonts
