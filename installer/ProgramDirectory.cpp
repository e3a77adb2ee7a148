#include "installer/ProgramDirectory.h"

#include "host/Tcl.h"
#include "installer/CommandEnsemble.h"

#include <cerrno>
#include <climits>
#include <string>

#include <unistd.h>

namespace {

// The link the kernel keeps to the file of the running program.
const char selfLink[] = "/proc/self/exe";

// The directory part of an absolute path; "/" for a file in the root.  The
// kernel appends " (deleted)" to the link of a program file that has been
// removed or replaced since; only the last component carries it.
std::string directoryOf(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/")
                                                    : path.substr(0, slash);
}

int programDirectoryCommand(ClientData, Tcl_Interp *interp, int objc,
                            Tcl_Obj *const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, nullptr);
        return TCL_ERROR;
    }
    char target[PATH_MAX];
    ssize_t length = readlink(selfLink, target, sizeof target);
    if (length < 0 || length == static_cast<ssize_t>(sizeof target)) {
        Tcl_SetErrno(length < 0 ? errno : ENAMETOOLONG);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot read \"%s\": %s", selfLink,
                                               Tcl_PosixError(interp)));
        return TCL_ERROR;
    }
    std::string directory = directoryOf(std::string(target, length));
    // The path is in the system's encoding; the script works in Tcl's.
    Tcl_DString converted;
    Tcl_ExternalToUtfDString(nullptr, directory.data(),
                             static_cast<int>(directory.size()), &converted);
    Tcl_DStringResult(interp, &converted);
    return TCL_OK;
}

} // namespace

namespace programDirectory {

void registerCommand(Tcl &wrapper) {
    wrapper.createSubcommand(commandEnsemble, "programdirectory",
                             programDirectoryCommand, nullptr);
}

} // namespace programDirectory
