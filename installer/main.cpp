// The start-up of setup, the per-user installer of kivo (see main.h).
//
// Brings up Tcl and Tk from the script libraries compiled into the program,
// evaluates the script it is given (the built-in installer script) and runs
// the event loop.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tk.h>

#include "host/Tcl.h"
#include "installer/BuiltinFiles.h"
#include "installer/BuiltinLibrary.h"
#include "installer/BuiltinScripts.h"
#include "installer/Fonts.h"
#include "installer/homefiles/HomeFiles.h"
#include "installer/homefiles/HomeOwner.h"
#include "installer/Logo.h"
#include "installer/Monitors.h"
#include "installer/ProgramDirectory.h"
#include "installer/WindowEvents.h"
#include "installer/main.h"

namespace {

const char application[] = "setup";

// While Tk initialises, source does nothing: Tk's search for its library
// then reads no file, and the library is evaluated from the program instead.
const char makeSourceInert[] = "rename source __source__; proc source {args} {}";
const char restoreSource[] = "rename source {}; rename __source__ source";
const char version[] = "set version " SETUP_VERSION "\n";
void initialiseTk(Tcl &wrapper) {
    if (Tk_Init(wrapper.interp()) == TCL_ERROR)
        std::fprintf(stderr, "Tk_Init failed: %s\n", wrapper.result());
}

// Root installing into another user's home becomes that user (see
// HomeOwner.h), or the program ends: it never goes on as root there.
// Called right after Tk_Init, which has opened the display as root: Tk and
// the X library have read the authority file and, from the home,
// ~/.XCompose and ~/.Xdefaults (and ~/.Xauthority when XAUTHORITY is not
// set).
void actAsHomeOwner() {
    homefiles::Failure failure;
    if (homefiles::actAsHomeOwner(failure) == 0)
        return;
    if (failure.reason == homefiles::Failure::identityKept)
        std::fprintf(stderr, "%s: cannot act as the owner of %s: root's rights remain (%s)\n",
                     application, failure.path.c_str(), failure.other.c_str());
    else
        std::fprintf(stderr, "%s: cannot act as the owner of %s: %s: %s\n", application,
                     failure.path.c_str(), failure.other.c_str(), std::strerror(failure.error));
    std::exit(1);
}

// Evaluates the Tk start-up scripts (builtinTkStartupScripts, see
// BuiltinScripts.h) in their order.  Files they source are served from the
// program; tkerror becomes the background-error dialog as soon as the
// bgerror script has defined it.
void evaluateTkLibrary(Tcl &wrapper) {
    for (const char *const *script = builtinTkStartupScripts; *script; ++script)
        Tcl_SetVar2(wrapper.interp(), "::builtin::startupScripts", nullptr, *script,
                    TCL_GLOBAL_ONLY | TCL_APPEND_VALUE | TCL_LIST_ELEMENT);
    wrapper.evalCopy("::builtin::serveLibrary");

    for (const char *const *script = builtinTkStartupScripts; *script; ++script) {
        const char *name = *script;
        char file[32];
        std::snprintf(file, sizeof file, "%s.tcl", name);
        wrapper.evalCopy(builtinLibrary::text("tk", file));
        if (std::strcmp(name, "bgerror") == 0)
            wrapper.evalCopy("::builtin::bindTkerror");
    }
    wrapper.evalCopy("::builtin::endServing");
}

void registerLogo(Tcl &wrapper) {
    Tk_DefineBitmap(wrapper.interp(), Tk_GetUid("logo"), logo::bits,
                    logo::width, logo::height);
}

} // namespace

int runProgram(const char *argv0, const char *script) {
    Tcl::init(application);
    // Tcl_FindExecutable picks the system encoding from the locale, so the
    // built-in encoding tables are served first (see BuiltinFiles.h).
    builtinFiles::serve();
    Tcl_FindExecutable(argv0);
    Tcl &wrapper = Tcl::instance();
    builtinLibrary::attach(wrapper);

    wrapper.evalCopy(builtinLibrary::text("tcl", "init.tcl"));
    wrapper.evalCopy(makeSourceInert);
    initialiseTk(wrapper);
    actAsHomeOwner();
    evaluateTkLibrary(wrapper);
    wrapper.evalCopy(restoreSource);
    fonts::requireFonts(wrapper);

    wrapper.evalCopy("wm iconify .");
    registerLogo(wrapper);
    wrapper.evalCopy(version);
    homefiles::registerCommands(wrapper);
    programDirectory::registerCommand(wrapper);
    monitors::registerCommand(wrapper);
    windowEvents::registerCommand(wrapper);
    wrapper.evalCopy(script);

    Tk_Window mainWindow = Tk_MainWindow(wrapper.interp());
    if (mainWindow == nullptr) {
        std::fprintf(stderr, "%s\n", wrapper.result());
        return 1;
    }
    wrapper.setMainWindow(mainWindow);
    wrapper.evalCopy("wm deiconify .");

    Tk_MainLoop();
    return 0;
}
