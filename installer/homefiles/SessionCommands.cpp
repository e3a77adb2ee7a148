// The commands of a run rather than of a file: lockinstallation,
// unlockinstallation, homedirectory, failurereason (see HomeFiles.h).

#include "installer/homefiles/Commands.h"
#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Home.h"
#include "installer/homefiles/Lock.h"

#include <cerrno>
#include <string>

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

namespace homefiles {

namespace {

// What a file of the mode is, in a word or two.
const char *fileKind(mode_t mode) {
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISFIFO(mode))
        return "named pipe";
    if (S_ISSOCK(mode))
        return "socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "device";
    return "regular file";
}

int failHome(Tcl_Interp *interp, const char *message) {
    return failWithKind(interp, "HOME", Tcl_NewStringObj(message, -1));
}

// Fails unless the home opened at start-up (Home.h) is `home` and still
// usable: a message of the log's width, naming no path, since the caller
// says which home it means.
int checkOpenedHome(Tcl_Interp *interp, const char *home) {
    std::string opened;
    int error = checkHome(opened);
    if (error == 0 && !opened.empty() && opened != withSingleSlashes(home))
        return failHome(interp, "HOME changed since the installer started");
    if (error == EPERM)
        return failHome(interp, "HOME does not belong to the installing user");
    if (error != 0)
        return failWithErrno(interp, error, Tcl_NewStringObj("HOME", -1));
    return TCL_OK;
}

} // namespace

int lockInstallationCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "path", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Failure failure;
    if (lockInstallation(path.native, failure) == 0)
        return succeed(interp);
    switch (failure.reason) {
    case Failure::wrongKind: {
        // Something other than a lock file in its place is named, so that
        // the user can tell what stands in the way.
        const char *kind = fileKind(failure.mode);
        return failWithKind(interp, "NOTFILE",
                            Tcl_ObjPrintf("\"%s\" is a %s", path.given, kind), kind);
    }
    case Failure::busy:
        return failWithKind(interp, "BUSY", Tcl_ObjPrintf(
            "another installation is running (\"%s\" is locked)", path.given));
    case Failure::notRegularFile:
        return failRefusal(interp, failure, path.given);
    default:
        return failNaming(interp, failure,
                          failure.step == Failure::opening ? "couldn't open \"%s\""
                                                           : "couldn't lock \"%s\"",
                          path.given);
    }
}

int unlockInstallationCommand(ClientData, Tcl_Interp *interp, int objc,
                              Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 1, nullptr) != TCL_OK)
        return TCL_ERROR;
    unlockInstallation();
    return succeed(interp);
}

int homeDirectoryCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 1, nullptr) != TCL_OK)
        return TCL_ERROR;
    // Tcl keeps the C environment in step with ::env, so this is the value
    // the script sees now.
    const char *home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0')
        return failHome(interp, "HOME is empty or not set");
    if (home[0] != '/')
        return failHome(interp, "HOME is not an absolute path");
    // Bytes the system encoding cannot decode come back as something else
    // (Tcl reads invalid UTF-8 as Latin-1), and a path made from that
    // text would name another directory.
    Tcl_DString text;
    Tcl_DString back;
    Tcl_ExternalToUtfDString(nullptr, home, -1, &text);
    Tcl_UtfToExternalDString(nullptr, Tcl_DStringValue(&text), Tcl_DStringLength(&text), &back);
    bool same = std::strlen(home) == static_cast<std::size_t>(Tcl_DStringLength(&back)) &&
                std::memcmp(home, Tcl_DStringValue(&back), std::strlen(home)) == 0;
    int code = TCL_OK;
    if (!same)
        code = failHome(interp, "HOME cannot be represented in this locale");
    else if (checkOpenedHome(interp, home) != TCL_OK)
        code = TCL_ERROR;
    else
        Tcl_SetObjResult(interp,
                         Tcl_NewStringObj(Tcl_DStringValue(&text), Tcl_DStringLength(&text)));
    Tcl_DStringFree(&text);
    Tcl_DStringFree(&back);
    return code;
}

int failureReasonCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 1, nullptr) != TCL_OK)
        return TCL_ERROR;
    Tcl_SetObjResult(interp, takeFailureNote());
    return TCL_OK;
}

} // namespace homefiles
