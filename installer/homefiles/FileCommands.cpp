// The commands on single files: copyfile, stagecopies, savecopy, readfile, writefile,
// fingerprint, and filetype, which looks at a path (see HomeFiles.h).
// Each takes its words as Tcl objects: writefile's data and readfile's
// result are bytes, which a string would re-encode.

#include "installer/homefiles/Commands.h"
#include "installer/homefiles/Directories.h"
#include "installer/homefiles/FileOperations.h"
#include "installer/homefiles/Files.h"
#include "installer/homefiles/StagedCopies.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sys/stat.h>

namespace homefiles {

namespace {

// What a command says when the system refuses a step.
struct Messages {
    // Each is a pattern whose %s takes the path as the script gave it, or null where the command
    // expects no failure at that step.
    const char *looking;
    const char *opening;
    const char *changing;
};

// Refusals that the commands word alike are answered first, whatever the step. Otherwise the step
// picks the pattern, and one that is neither looking nor opening falls to `changing`. The pattern
// is passed on without a check for null, so a command must supply one for each step its operation
// can report here.
int failFile(Tcl_Interp *interp, const Failure &failure, const char *given,
             const Messages &messages) {
    if (isSharedRefusal(failure))
        return failRefusal(interp, failure, given);
    const char *pattern = failure.step == Failure::looking   ? messages.looking
                          : failure.step == Failure::opening ? messages.opening
                                                             : messages.changing;
    return failNaming(interp, failure, pattern, given);
}

// The type of a file as Tcl's "file type" names it.
const char *typeName(mode_t mode) {
    if (S_ISREG(mode))
        return "file";
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISLNK(mode))
        return "link";
    if (S_ISFIFO(mode))
        return "fifo";
    if (S_ISCHR(mode))
        return "characterSpecial";
    if (S_ISBLK(mode))
        return "blockSpecial";
    // The tests above leave only the socket among the file types Linux has.
    return "socket";
}

// The largest file readfile can return: Tcl 8.6 counts bytes in an int.
const Tcl_WideInt readLimitMaximum = INT_MAX - 1;

} // namespace

int copyFileCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Trailer trailer;
    // The counts include the command's own name: 4 words with a trailer, 3 without. The trailer is
    // therefore taken before takePaths, which is told to expect 3.
    takeBytes(objc, objv, 4, trailer.data, trailer.length);
    PathWord paths[2];
    if (takePaths(interp, objc, objv, 3, "source target ?trailer?", paths, 2) != TCL_OK)
        return TCL_ERROR;
    Failure failure;
    if (copyFile(paths[0].native, paths[1].native, trailer, failure) == 0)
        return succeed(interp);
    // This refusal is about the target, so it must be caught before failFile below, which would
    // name the source.
    if (failure.reason == Failure::isDirectory)
        return failRefusal(interp, failure, paths[1].given);
    if (failure.step == Failure::copying)
        return failWithErrno(interp, failure.error,
                             Tcl_ObjPrintf("error copying \"%s\" to \"%s\"", paths[0].given,
                                           paths[1].given),
                             paths[1].given);
    // A failure while copying has returned above with both paths in its message, which is why the
    // last pattern can be null.
    return failFile(interp, failure, paths[0].given,
                    {"could not read \"%s\"", "couldn't open \"%s\"", nullptr});
}

// Turns the whole list into requests before staging anything, so that a malformed item at any
// place ends the command with an error and no copy begun.
int stageCopiesCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (checkArguments(interp, objc, objv, 2, "copies") != TCL_OK)
        return TCL_ERROR;
    int count;
    Tcl_Obj **copies;
    if (Tcl_ListObjGetElements(interp, objv[1], &count, &copies) != TCL_OK)
        return TCL_ERROR;
    std::vector<CopyRequest> requests;
    for (int i = 0; i < count; ++i) {
        int length;
        Tcl_Obj **words;
        if (Tcl_ListObjGetElements(interp, copies[i], &length, &words) != TCL_OK)
            return TCL_ERROR;
        if (length != 2 && length != 3)
            return failWith(interp, Tcl_ObjPrintf("bad copy \"%s\": must be source target ?trailer?",
                                                  Tcl_GetString(copies[i])));
        // The words of a copyfile command that would make this copy.
        std::vector<Tcl_Obj *> command{objv[0]};
        // Putting the command's name in front gives the words the positions they have in copyfile,
        // so the same helpers and counts serve: an item {a b t} becomes 4 words with the trailer
        // at index 3.
        command.insert(command.end(), words, words + length);
        int wordCount = static_cast<int>(command.size());
        CopyRequest request;
        const unsigned char *trailer = nullptr;
        std::size_t trailerLength = 0;
        takeBytes(wordCount, command.data(), 4, trailer, trailerLength);
        PathWord paths[2];
        if (takePaths(interp, wordCount, command.data(), 3, "source target ?trailer?", paths, 2) !=
            TCL_OK)
            return TCL_ERROR;
        request.source = paths[0].native;
        request.target = paths[1].native;
        // Whether there is a trailer goes by the pointer, which starts null, and not by the
        // length. The bytes are then copied, so the request does not lean on the Tcl object's
        // buffer.
        request.hasTrailer = trailer != nullptr;
        if (trailer != nullptr)
            request.trailer.assign(trailer, trailer + trailerLength);
        requests.push_back(std::move(request));
    }
    // stageCopies hands back no outcome, so the command succeeds once its words are in order.
    stageCopies(requests);
    return succeed(interp);
}

int saveCopyCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "path", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Failure failure;
    std::string saved;
    if (saveCopy(path.native, saved, failure) != 0)
        return failFile(interp, failure, path.given,
                        {"could not read \"%s\"", "couldn't open \"%s\"", "error saving \"%s\""});
    return succeedWith(interp, givenBeside(path, saved));
}

int readFileCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 3, "path limit", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Tcl_WideInt limit;
    if (Tcl_GetWideIntFromObj(interp, objv[2], &limit) != TCL_OK)
        return TCL_ERROR;
    // The upper bound, 2147483646, lets a content within the limit fit the int that
    // Tcl_NewByteArrayObj takes below. A limit of 0 is accepted.
    if (limit < 0 || limit > readLimitMaximum)
        return failWith(interp, Tcl_ObjPrintf("bad limit \"%s\": must be from 0 to %d",
                                              Tcl_GetString(objv[2]),
                                              static_cast<int>(readLimitMaximum)));
    Failure failure;
    std::vector<unsigned char> content;
    if (readFile(path.native, static_cast<std::size_t>(limit), content, failure) == 0) {
        // Tcl copies the bytes into the new object, so `content` may go when the function returns.
        Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(content.data(),
                                                     static_cast<int>(content.size())));
        return TCL_OK;
    }
    // Handled apart from failFile because the message also needs the limit, which a pattern with
    // the path alone cannot carry.
    if (failure.reason == Failure::tooLarge) {
        Tcl_Obj *limitText = Tcl_NewWideIntObj(limit);
        Tcl_Obj *message = Tcl_ObjPrintf("\"%s\" is larger than %s bytes", path.given,
                                         Tcl_GetString(limitText));
        // The new object has no other holder, so this frees it, and the text from Tcl_GetString
        // with it. The message must be formatted before.
        Tcl_DecrRefCount(limitText);
        // failWith gets only the message, so the failure's details are passed on separately here.
        noteFailure(path.given, failure);
        return failWith(interp, message);
    }
    return failFile(interp, failure, path.given,
                    {"couldn't open \"%s\"", "couldn't open \"%s\"", "error reading \"%s\""});
}

int fingerprintCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Trailer trailer;
    takeBytes(objc, objv, 3, trailer.data, trailer.length);
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "path ?trailer?", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Failure failure;
    // Neither value is initialised; both are read only after fingerprint has returned 0.
    long long size;
    unsigned long crc;
    if (fingerprint(path.native, trailer, size, crc, failure) != 0)
        return failFile(interp, failure, path.given,
                        {"couldn't open \"%s\"", "couldn't open \"%s\"", "error reading \"%s\""});
    char hex[16];
    // Zeros pad the checksum to eight digits, so that 0x1a2b gives "00001a2b" and a script can
    // compare the texts. The result is a list of the size in decimal and this text.
    std::snprintf(hex, sizeof hex, "%08lx", crc);
    Tcl_Obj *words[] = {Tcl_NewWideIntObj(size), Tcl_NewStringObj(hex, -1)};
    Tcl_SetObjResult(interp, Tcl_NewListObj(2, words));
    return TCL_OK;
}

int writeFileCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 3, "path data", &path, 1) != TCL_OK)
        return TCL_ERROR;
    int length = 0;
    // The bytes stay Tcl's and are only borrowed for the call to writeFile. The word is fetched
    // after takePaths has checked the count, since objv[2] may not exist before.
    const unsigned char *data = Tcl_GetByteArrayFromObj(objv[2], &length);
    Failure failure;
    // Only a failure of the write itself has a pattern here; looking and opening have none.
    if (writeFile(path.native, data, static_cast<std::size_t>(length), failure) != 0)
        return failFile(interp, failure, path.given, {nullptr, nullptr, "error writing \"%s\""});
    return succeed(interp);
}

int recoverFileCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "target", &path, 1) != TCL_OK)
        return TCL_ERROR;
    // No outcome comes back from the recovery, so only wrong arguments make this command fail.
    recoverFile(path.native);
    return succeed(interp);
}

int fileTypeCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    bool follow = false;
    // The option is looked for only when there are exactly three words, and only after the path.
    // It is then dropped from the count, so that takePaths sees the two words it expects; other
    // counts go to it unchanged.
    if (objc == 3) {
        const char *option = Tcl_GetString(objv[2]);
        if (std::strcmp(option, "-follow") != 0)
            return failWith(interp,
                            Tcl_ObjPrintf("bad option \"%s\": must be -follow", option));
        follow = true;
        --objc;
    }
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "path ?-follow?", &path, 1) != TCL_OK)
        return TCL_ERROR;
    struct stat info;
    int error = lookAt(path.native, follow, info);
    // A missing path is an answer rather than an error, and must be told apart here, since `info`
    // holds no mode to name.
    if (error == ENOENT)
        return succeed(interp);  // nothing there
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("could not read \"%s\"", path.given), path.given);
    return succeedWith(interp, typeName(info.st_mode));
}

} // namespace homefiles
