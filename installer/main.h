// The start-up of the program, shared by the installer's main (setup.cpp)
// and the test shell of the conformance suite, which runs another script in
// place of the installer's, so that both start exactly alike.

#ifndef INSTALLER_MAIN_H
#define INSTALLER_MAIN_H

// Runs the program: creates the interpreter, named "setup", serves the
// built-in files (see BuiltinFiles.h), brings Tcl and Tk up from the
// built-in library (Tcl's initialisation script, Tk_Init with `source`
// inert; then, run by root for another user's home, takes on that user's
// identity, see homefiles/HomeOwner.h; the Tk library scripts, `source`
// restored), makes sure a font can be opened (see Fonts.h), iconifies the
// main window, registers the logo bitmap, sets `version`, adds the
// home-file, program-directory, monitor and window-event commands (`setup
// handlewindowevents`, see WindowEvents.h), evaluates the script,
// deiconifies the main window and runs the event loop until no main window
// remains.  A failing step is reported through tkerror and the next one
// runs; a failing Tk_Init writes "Tk_Init failed: REASON" to standard
// error.  argv0 is the program's path as main got it.
//
// Returns the exit status: 0, or 1 after writing the interpreter's result to
// standard error when no main window is left after the script.  Where the
// identity cannot be taken on, the process ends with status 1 after writing
// "setup: cannot act as the owner of HOME: CALL: REASON" (Fonts.h and the X
// library end the process themselves in their cases too).  Called once per
// process.
int runProgram(const char *argv0, const char *script);

#endif
