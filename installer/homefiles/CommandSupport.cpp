/*
 * Takes arguments apart for the homefiles commands and turns outcomes into Tcl results. Paths are
 * converted from Tcl's encoding to the system's on the way in, and textOf converts back. The
 * functions for optional trailing words lower objc, so that the exact count check still fits
 * afterwards. Failures set a message and return TCL_ERROR; those that concern a path can also
 * leave a note in one slot shared by the whole process, which takeFailureNote reads and empties.
 */
#include "installer/homefiles/Commands.h"

#include "installer/homefiles/Directories.h"

#include <cstring>

namespace homefiles {

// The count includes the command word: wanted 3 means two arguments.
int checkArguments(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int wanted,
                   const char *names) {
    if (objc == wanted)
        return TCL_OK;
    Tcl_WrongNumArgs(interp, 1, objv, names);
    return TCL_ERROR;
}

namespace {

// Native form of a path as Tcl's file commands take it: "~" expanded, in
// the system encoding, repeated and trailing slashes dropped.  Links are
// left for the native layer to meet one name at a time (a normalized path
// would have them resolved already), and a relative path stays relative
// to the current directory.
bool nativePath(Tcl_Interp *interp, const char *given, std::string &native) {
    Tcl_Obj *path = Tcl_NewStringObj(given, -1);
    Tcl_IncrRefCount(path);
    // Clears old text, so that an empty result after a failure means Tcl gave no reason.
    Tcl_ResetResult(interp);
    const char *translated = Tcl_FSGetTranslatedStringPath(interp, path);
    Tcl_DecrRefCount(path);
    if (translated == nullptr) {
        if (Tcl_GetString(Tcl_GetObjResult(interp))[0] == '\0')
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("can't use path \"%s\"", given));
        return false;
    }
    Tcl_DString external;
    Tcl_UtfToExternalDString(nullptr, translated, -1, &external);
    // The translated string is the caller's own allocation, which is why it outlives the path
    // object released above.
    Tcl_Free(const_cast<char *>(translated));
    native = withSingleSlashes(Tcl_DStringValue(&external));
    Tcl_DStringFree(&external);
    return true;
}

} // namespace

int takePaths(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int wanted,
              const char *names, PathWord *paths, int count) {
    if (checkArguments(interp, objc, objv, wanted, names) != TCL_OK)
        return TCL_ERROR;
    // All given words are set before any conversion, so they are valid even when a conversion
    // fails. They point into the strings of objv, which must outlive paths.
    for (int i = 0; i < count; ++i)
        paths[i].given = Tcl_GetString(objv[i + 1]);
    for (int i = 0; i < count; ++i)
        if (!nativePath(interp, paths[i].given, paths[i].native))
            return TCL_ERROR;
    return TCL_OK;
}

// Here wanted counts the words without the option. With wanted 3 and objc 5, objv[3] must be
// -progress, objv[4] becomes the script and objc drops to 3. Other counts pass untouched, with a
// null script, for the later count check to judge. The script is borrowed from objv.
int takeProgressOption(Tcl_Interp *interp, int &objc, Tcl_Obj *const objv[], int wanted,
                       Tcl_Obj *&script) {
    script = nullptr;
    if (objc != wanted + 2)
        return TCL_OK;
    const char *option = Tcl_GetString(objv[wanted]);
    if (std::strcmp(option, "-progress") != 0)
        return failWith(interp, Tcl_ObjPrintf("bad option \"%s\": must be -progress", option));
    script = objv[wanted + 1];
    objc = wanted;
    return TCL_OK;
}

// With withIt 4 and objc 4, objv[3] is the data and objc becomes 3. The bytes belong to that
// object and are not copied. The count must match exactly, so a trailing option has to be removed
// first.
void takeBytes(int &objc, Tcl_Obj *const objv[], int withIt, const unsigned char *&data,
               std::size_t &length) {
    data = nullptr;
    length = 0;
    if (objc != withIt)
        return;
    int count = 0;
    data = Tcl_GetByteArrayFromObj(objv[withIt - 1], &count);
    length = static_cast<std::size_t>(count);
    --objc;
}

std::string textOf(const std::string &native) {
    Tcl_DString text;
    Tcl_DStringInit(&text);
    Tcl_ExternalToUtfDString(nullptr, native.data(), static_cast<int>(native.size()), &text);
    std::string result = Tcl_DStringValue(&text);
    Tcl_DStringFree(&text);
    return result;
}

// Requires made to begin with word.native, and carries what follows over to the user's spelling:
// given "~/app/", native "/home/u/app" and made "/home/u/app.new" yield "~/app.new".
std::string givenBeside(const PathWord &word, const std::string &made) {
    std::string given = word.given;
    while (given.size() > 1 && given.back() == '/')
        given.pop_back();
    return given + made.substr(word.native.size());
}

namespace {

struct FailureNote {
    bool made = false;
    std::string path;
    std::string reason;
};

// Holds just the latest failure; a new one overwrites it.
FailureNote &failureNote() {
    static FailureNote note;
    return note;
}

// A refusal of the layer's own, in the words of a reason.
const char *refusalReason(Failure::Reason reason) {
    switch (reason) {
    case Failure::notRegularFile:
    case Failure::wrongKind:
        return "not a regular file";
    case Failure::neitherFileNorDirectory:
        return "neither a file nor a directory";
    case Failure::notDirectory:
        return "not a directory";
    case Failure::isDirectory:
        return "a directory";
    case Failure::tooLarge:
        return "too large";
    case Failure::leadsBack:
    case Failure::leadsIntoCopy:
        return "a link that leads into itself";
    case Failure::notBeside:
        return "in another directory";
    case Failure::busy:
        return "in use by another installation";
    case Failure::stopped:
        return "stopped";
    // System failures normally get their words from strerror in noteFailure instead.
    case Failure::identityKept:
    case Failure::system:
        break;
    }
    return "refused";
}

} // namespace

void noteFailure(const char *concerns, const std::string &reason) {
    FailureNote &note = failureNote();
    note.made = true;
    note.path = concerns;
    note.reason = reason;
}

void noteFailure(const char *concerns, const Failure &failure) {
    noteFailure(concerns, failure.reason == Failure::system ? std::strerror(failure.error)
                                                            : refusalReason(failure.reason));
}

// Yields {path reason}, or an empty list if nothing was noted. Reading clears the note, so an old
// failure is not reported twice.
Tcl_Obj *takeFailureNote() {
    FailureNote &note = failureNote();
    Tcl_Obj *result = Tcl_NewListObj(0, nullptr);
    if (note.made) {
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(note.path.c_str(), -1));
        Tcl_ListObjAppendElement(nullptr, result, Tcl_NewStringObj(note.reason.c_str(), -1));
    }
    note = FailureNote();
    return result;
}

int succeed(Tcl_Interp *interp) {
    Tcl_ResetResult(interp);
    return TCL_OK;
}

// The text must be in Tcl's encoding; native paths go through textOf first.
int succeedWith(Tcl_Interp *interp, const std::string &text) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text.c_str(), -1));
    return TCL_OK;
}

int failWith(Tcl_Interp *interp, Tcl_Obj *message) {
    Tcl_SetObjResult(interp, message);
    return TCL_ERROR;
}

// Appends the system's reason to message, which must therefore be unshared. A null concerns leaves
// the failure note as it is.
int failWithErrno(Tcl_Interp *interp, int error, Tcl_Obj *message, const char *concerns) {
    if (concerns != nullptr)
        noteFailure(concerns, std::strerror(error));
    // Tcl_PosixError reads errno, and sets errorCode from it, so the error must be stored first.
    Tcl_SetErrno(error);
    Tcl_AppendPrintfToObj(message, ": %s", Tcl_PosixError(interp));
    return failWith(interp, message);
}

// A null detail ends the argument list early, leaving errorCode without that element.
int failWithKind(Tcl_Interp *interp, const char *kind, Tcl_Obj *message,
                 const char *detail) {
    Tcl_SetObjResult(interp, message);
    Tcl_SetErrorCode(interp, "KIVO", kind, detail, nullptr);
    return TCL_ERROR;
}

// The pattern needs exactly one %s, for given.
int failNaming(Tcl_Interp *interp, const Failure &failure, const char *pattern,
               const char *given) {
    Tcl_Obj *message = Tcl_ObjPrintf(pattern, given);
    noteFailure(given, failure);
    if (failure.reason != Failure::system)
        return failWith(interp, message);
    // Called without concerns, since the note is already made.
    return failWithErrno(interp, failure.error, message);
}

bool isSharedRefusal(const Failure &failure) {
    return failure.reason == Failure::notRegularFile || failure.reason == Failure::isDirectory ||
           failure.reason == Failure::notDirectory;
}

// Any reason but the first two is worded as "not a directory", so call this only when
// isSharedRefusal holds.
int failRefusal(Tcl_Interp *interp, const Failure &failure, const char *given) {
    const char *pattern = failure.reason == Failure::notRegularFile ? "\"%s\" is not a regular file"
                          : failure.reason == Failure::isDirectory  ? "\"%s\" is a directory"
                                                                    : "\"%s\" is not a directory";
    noteFailure(given, failure);
    return failWith(interp, Tcl_ObjPrintf(pattern, given));
}

} // namespace homefiles
