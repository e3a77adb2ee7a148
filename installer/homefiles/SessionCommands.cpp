// The commands of a run rather than of a file: lockinstallation,
// unlockinstallation, homedirectory, failurereason (see HomeFiles.h).

#include "installer/homefiles/Commands.h"
#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Home.h"
#include "installer/homefiles/Lock.h"
#include "installer/homefiles/StagedCopies.h"

#include <cerrno>
#include <string>

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <time.h>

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

// A time in seconds since 1970 as local date and time.
std::string localTime(long long seconds) {
    time_t time = static_cast<time_t>(seconds);
    struct tm parts;
    char text[64];
    if (localtime_r(&time, &parts) == nullptr ||
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

// Fails with errorCode KIVO BUSY, followed, where the holder is known, by
// a dict of what HomeFiles.h says of it, and a message saying who holds
// the lock and what becomes of it.
int failBusy(Tcl_Interp *interp, const char *given, const HolderReport &holder) {
    Tcl_Obj *message = Tcl_ObjPrintf("another installation is running (\"%s\" is locked", given);
    Tcl_Obj *details = Tcl_NewListObj(0, nullptr);
    auto add = [&](const char *key, Tcl_Obj *value) {
        Tcl_ListObjAppendElement(nullptr, details, Tcl_NewStringObj(key, -1));
        Tcl_ListObjAppendElement(nullptr, details, value);
    };
    bool here = holder.where == HolderReport::thisMachine;
    if (holder.where != HolderReport::unknown)
        add("machine", Tcl_NewStringObj(here ? "this" : "other", -1));
    if (holder.known) {
        add("host", Tcl_NewStringObj(holder.host.c_str(), -1));
        add("pid", Tcl_NewLongObj(holder.pid));
        add("since", Tcl_NewWideIntObj(holder.since));
        if (here)
            Tcl_AppendPrintfToObj(message, " by process %ld of this machine", holder.pid);
        else
            Tcl_AppendPrintfToObj(message, " by a run on %s",
                                  holder.host.empty() ? "another machine" : holder.host.c_str());
        Tcl_AppendPrintfToObj(message, " since %s", localTime(holder.since).c_str());
    } else if (holder.where == HolderReport::otherMachine) {
        Tcl_AppendToObj(message, " by a run on another machine", -1);
    }
    if (holder.where == HolderReport::otherMachine) {
        add("takeover", Tcl_NewLongObj(holder.takenOverIn));
        Tcl_AppendPrintfToObj(message,
                              "; if that run was stopped, its lock is taken over in %ld s",
                              holder.takenOverIn);
    }
    Tcl_AppendToObj(message, ")", -1);
    Tcl_SetObjResult(interp, message);
    Tcl_Obj *code = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, code, Tcl_NewStringObj("KIVO", -1));
    Tcl_ListObjAppendElement(nullptr, code, Tcl_NewStringObj("BUSY", -1));
    int count = 0;
    Tcl_ListObjLength(nullptr, details, &count);
    if (count > 0)
        Tcl_ListObjAppendElement(nullptr, code, details);
    else
        Tcl_DecrRefCount(details);
    Tcl_SetObjErrorCode(interp, code);
    return TCL_ERROR;
}

} // namespace

int lockInstallationCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "path", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Failure failure;
    HolderReport holder;
    if (lockInstallation(path.native, failure, holder) == 0)
        return succeed(interp);
    // The lock file, or the record of its holder beside it.
    std::string given = failure.path == path.native ? std::string(path.given)
                                                    : givenBeside(path, failure.path);
    switch (failure.reason) {
    case Failure::wrongKind: {
        // Something other than a lock file in its place is named, so that
        // the user can tell what stands in the way.
        const char *kind = fileKind(failure.mode);
        Tcl_Obj *message = Tcl_ObjPrintf("\"%s\" is a %s", given.c_str(), kind);
        if (failure.path == path.native)
            return failWithKind(interp, "NOTFILE", message, kind);
        Tcl_SetObjResult(interp, message);
        Tcl_SetErrorCode(interp, "KIVO", "NOTFILE", kind, given.c_str(), nullptr);
        return TCL_ERROR;
    }
    case Failure::busy:
        return failBusy(interp, path.given, holder);
    case Failure::notRegularFile:
        return failRefusal(interp, failure, given.c_str());
    default:
        return failNaming(interp, failure,
                          failure.step == Failure::opening ? "couldn't open \"%s\""
                                                           : "couldn't lock \"%s\"",
                          given.c_str());
    }
}

int unlockInstallationCommand(ClientData, Tcl_Interp *interp, int objc,
                              Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 1, nullptr) != TCL_OK)
        return TCL_ERROR;
    // The lock is what keeps them from the sweeps of other installers.
    discardStagedCopies();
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
