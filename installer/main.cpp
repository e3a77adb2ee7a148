// The start-up of setup, the per-user installer of kivo (see main.h).
//
// Brings up Tcl and Tk from the script libraries compiled into the program,
// evaluates the script it is given (the built-in installer script) and runs
// the event loop.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xresource.h>
#include <tk.h>

#include "host/Tcl.h"
#include "installer/BuiltinFiles.h"
#include "installer/BuiltinLibrary.h"
#include "installer/BuiltinScripts.h"
#include "installer/Fonts.h"
#include "installer/homefiles/Home.h"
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

// Says why the identity could not be decided or taken on, and ends the
// program: it never goes on as root in a user's home, nor with rights it
// was to give up.
[[noreturn]] void failIdentity(const homefiles::Failure &failure) {
    if (failure.reason == homefiles::Failure::identityKept)
        std::fprintf(stderr, "%s: cannot act as the owner of %s: root's rights remain (%s)\n",
                     application, failure.path.c_str(), failure.other.c_str());
    else
        std::fprintf(stderr, "%s: cannot act as the owner of %s: %s: %s\n", application,
                     failure.path.c_str(), failure.other.c_str(), std::strerror(failure.error));
    std::exit(1);
}

homefiles::HomeOwner findHomeOwner() {
    homefiles::HomeOwner owner;
    homefiles::Failure failure;
    if (homefiles::findHomeOwner(owner, failure) != 0)
        failIdentity(failure);
    return owner;
}

void actAsHomeOwner(const homefiles::HomeOwner &owner) {
    homefiles::Failure failure;
    if (homefiles::actAsHomeOwner(owner, failure) != 0)
        failIdentity(failure);
}

// Tk_Init, for root acting for a user, with nothing of the user's home
// read and no setting of the user's taken: the display is opened with
// root's authority (XAUTHORITY), so the connection is root's, and code the
// user could give it (a resource naming a widget's command, say) would
// run with root's display.  HOME is unset meanwhile: the X library then
// reads no ~/.XCompose, and what is read from a home now is root's own.
// Everything the toolkit and the X libraries would otherwise read from the
// home later, once HOME names the user's again, is read now: Tk's option
// database (the display's resources, or else ~/.Xdefaults), Xlib's
// resources that Xft asks for, and fontconfig's configuration, which the
// first font loads.  The X cursor library, which would read cursor themes
// from ~/.icons, is sent to the system's directories alone.
const char systemCursorPath[] = "/usr/share/icons:/usr/share/pixmaps:/usr/X11R6/lib/X11/icons";

void initialiseTkWithoutHome(Tcl &wrapper) {
    const char *variable = std::getenv("HOME");
    std::string home = variable != nullptr ? variable : "";
    unsetenv("HOME");
    initialiseTk(wrapper);
    if (Tk_Window mainWindow = Tk_MainWindow(wrapper.interp())) {
        wrapper.evalCopy("option get . installer Installer; font actual {Helvetica -12}");
        // Xlib reads its resources at the first XGetDefault (Xcursor's and
        // Xft's), and again at each one while it has found none: an empty
        // database of its own is never looked for again.
        Display *display = Tk_Display(mainWindow);
        XGetDefault(display, "Xft", "dpi");
        if (XrmGetDatabase(display) == nullptr)
            XrmSetDatabase(display, XrmGetStringDatabase("setup.noResources: 1\n"));
    }
    if (variable != nullptr)
        setenv("HOME", home.c_str(), 1);
    // Cursors are loaded as they are first shown, from the directories of
    // this path; without it, from the home's ~/.icons first.
    setenv("XCURSOR_PATH", systemCursorPath, 1);
}

// Opens the home once (Home.h), as the identity the program now has: every
// run works below that directory.  Root acting for a user takes it only
// where its owner is the user the program became.  A home that cannot be
// opened is said when a run starts (setup homedirectory).
void openHome(const homefiles::HomeOwner &owner) {
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        homefiles::openHome(home, owner.change ? owner.user : static_cast<uid_t>(-1));
}

// Root installing for a user becomes that user (see HomeOwner.h), or the
// program ends; so does a process that would keep rights it does not
// need.  Where root's environment names the display's authority file, the
// display is opened as root first, without the user's settings; without
// it, the authority file would be the user's ~/.Xauthority, which is read
// as the user, the display being one the user can reach anyway.
void initialiseTkAsHomeOwner(Tcl &wrapper) {
    homefiles::HomeOwner owner = findHomeOwner();
    const char *authority = std::getenv("XAUTHORITY");
    if (owner.change && authority != nullptr && authority[0] != '\0') {
        initialiseTkWithoutHome(wrapper);
        actAsHomeOwner(owner);
    } else {
        actAsHomeOwner(owner);
        initialiseTk(wrapper);
    }
    openHome(owner);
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
    initialiseTkAsHomeOwner(wrapper);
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
