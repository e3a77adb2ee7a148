// The commands on directories: stagedirectory, replacedirectory,
// recoverdirectory, removetree, makedirectories (see HomeFiles.h).

#include "installer/homefiles/Commands.h"
#include "installer/homefiles/Directories.h"
#include "installer/homefiles/DirectoryReplacement.h"
#include "installer/homefiles/Progress.h"

#include <cerrno>

namespace homefiles {

namespace {

// The character after the prefix must end a name: with root "/u/src", the paths "/u/src" and
// "/u/src/a" are under it and "/u/srcs" is not. An empty root has nothing under it, which matters
// while no staged path has been set.
bool isUnder(const std::string &path, const std::string &root) {
    return !root.empty() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// The paths of a staged copy as the caller names them: a native path
// under the source or the staged directory, named by the source's or the
// target's given name.
class StagedPaths {
public:
    // Only references are kept, so both words and the staged path must outlive this object.
    StagedPaths(const PathWord &source, const PathWord &target, const std::string &staged)
        : source_(source), target_(target), staged_(staged) {}

    // Swaps the native root for the word the caller gave and keeps the rest. With source "~/src",
    // native "/home/u/src", the path "/home/u/src/a" becomes "~/src/a". A path in the staged copy
    // is shown below the target's name, so the temporary name stays out of messages. A path under
    // neither root is only decoded.
    std::string shown(const std::string &path) const {
        bool inCopy = isUnder(path, staged_);
        if (!inCopy && !isUnder(path, source_.native))
            return textOf(path);
        const std::string &root = inCopy ? staged_ : source_.native;
        return std::string(inCopy ? target_.given : source_.given) +
               textOf(path.substr(root.size()));
    }

    // The directory that leads to the target and ends at the native
    // target's [slash], as the caller named it: the target's name less as
    // many trailing components.
    std::string shownParent(std::string::size_type slash) const {
        std::string given = target_.given;
        const std::string &native = target_.native;
        // Each slash from `slash` onwards stands for one trailing component to drop from the given
        // name. For native "/home/u/a/b", given "~/a/b" and slash 7, the slashes at 7 and 9 take
        // off "b" and then "a", leaving "~".
        for (std::string::size_type at = slash; at != std::string::npos;
             at = native.find('/', at + 1)) {
            while (given.size() > 1 && given.back() == '/')
                given.pop_back();
            // The given name can have fewer components than the native one, as a relative path
            // does. Once it has no slash left to cut at, the native prefix is the answer.
            std::string::size_type cut = given.rfind('/');
            if (cut == std::string::npos)
                return native.substr(0, slash);
            // A slash at the very start is the root directory and stays: "/a" becomes "/", not an
            // empty name.
            given.erase(cut == 0 ? 1 : cut);
        }
        return given;
    }

private:
    const PathWord &source_;
    const PathWord &target_;
    const std::string &staged_;
};

// Whether `error` is one that opening a file gives, rather than reading or
// writing one.
bool isOpeningError(int error) {
    // Errors such as ENOSPC or EIO are not in this list, so failStaging() notes them on the
    // target.
    return error == EACCES || error == ENOENT || error == ELOOP || error == ENXIO ||
           error == ENODEV;
}

// Sorts by reason first, then by the step that failed. Every path through it returns TCL_ERROR.
int failStaging(Tcl_Interp *interp, const Failure &failure, const PathWord &source,
                const PathWord &target, const std::string &staged) {
    StagedPaths paths(source, target, staged);
    std::string shown = paths.shown(failure.path);
    const char *pattern = nullptr;
    switch (failure.reason) {
    case Failure::stopped:
        return TCL_ERROR;  // the progress script left its message
    case Failure::notDirectory:
        return failRefusal(interp, failure, source.given);
    case Failure::neitherFileNorDirectory:
        pattern = "\"%s\" is neither a regular file nor a directory";
        break;
    case Failure::leadsBack:
        pattern = "\"%s\" leads back to a directory that contains it";
        break;
    // This refusal names two paths, so it cannot share the one-path patterns used below.
    case Failure::leadsIntoCopy:
        noteFailure(shown.c_str(), failure);
        return failWith(interp, Tcl_ObjPrintf("\"%s\" leads into the copy \"%s\"",
                                              shown.c_str(), target.given));
    default:
        break;
    }
    if (pattern != nullptr) {
        noteFailure(shown.c_str(), failure);
        return failWith(interp, Tcl_ObjPrintf(pattern, shown.c_str()));
    }
    switch (failure.step) {
    case Failure::looking:
        return failNaming(interp, failure, "could not read \"%s\"", source.given);
    case Failure::creatingDirectory:
        // Three places are possible: the target itself, a directory inside the staged copy, which
        // `shown` already spells, or one leading to the target. In the last case the failed path
        // is a prefix of the native target, so its length is the index of the slash that
        // shownParent() needs: "/home/u/a" in "/home/u/a/b" gives 9.
        if (failure.path == target.native)
            shown = target.given;
        else if (!isUnder(failure.path, staged))
            shown = paths.shownParent(failure.path.size());
        failNaming(interp, failure, "can't create directory \"%s\"", shown.c_str());
        // The message names the directory inside the copy, while this later note concerns the
        // target as a whole.
        if (isUnder(failure.path, staged))
            noteFailure(target.given, failure);
        return TCL_ERROR;
    case Failure::settingMode:
        failNaming(interp, failure, "could not set permissions for file \"%s\"",
                   shown.c_str());
        noteFailure(target.given, failure);
        return TCL_ERROR;
    case Failure::readingDirectory:
        return failNaming(interp, failure, "couldn't read directory \"%s\"", shown.c_str());
    default:
        // A file of the source that cannot be opened is the source's
        // fault; otherwise writing the copy failed (a full disk, a quota, a
        // home that went away), far more often than reading the source.
        return failWithErrno(interp, failure.error,
                             Tcl_ObjPrintf("error copying \"%s\" to \"%s\"", shown.c_str(),
                                           paths.shown(failure.other).c_str()),
                             isOpeningError(failure.error) ? shown.c_str() : target.given);
    }
}

} // namespace

int stageDirectoryCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Tcl_Obj *script;
    PathWord paths[2];
    // The option has to come off first: it lowers objc, and takePaths() then checks that reduced
    // count against 3.
    if (takeProgressOption(interp, objc, objv, 3, script) != TCL_OK ||
        takePaths(interp, objc, objv, 3, "source target ?-progress script?", paths, 2) !=
            TCL_OK)
        return TCL_ERROR;
    Progress progress(interp, script);
    Failure failure;
    std::string staged;
    // `staged` is passed on after a failure too, since failStaging() needs it to recognise paths
    // inside the copy.
    if (stageDirectory(paths[0].native, paths[1].native, &progress, staged, failure) != 0)
        return failStaging(interp, failure, paths[0], paths[1], staged);
    return succeedWith(interp, givenBeside(paths[1], staged));
}

int replaceDirectoryCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord paths[2];
    if (takePaths(interp, objc, objv, 3, "staged target", paths, 2) != TCL_OK)
        return TCL_ERROR;
    Failure failure;
    std::string displaced;
    if (replaceDirectory(paths[0].native, paths[1].native, displaced, failure) != 0) {
        // Refusals and failed looks concern the staged directory, while a failed rename is noted
        // on the target.
        if (failure.reason == Failure::notBeside)
            return failWith(interp, Tcl_ObjPrintf("\"%s\" is not beside \"%s\"",
                                                  paths[0].given, paths[1].given));
        if (isSharedRefusal(failure))
            return failRefusal(interp, failure, paths[0].given);
        if (failure.step == Failure::looking)
            return failNaming(interp, failure, "could not read \"%s\"", paths[0].given);
        return failWithErrno(interp, failure.error,
                             Tcl_ObjPrintf("error renaming \"%s\" to \"%s\"", paths[0].given,
                                           paths[1].given),
                             paths[1].given);
    }
    // The caller's own spelling of where the displaced entry is now.
    if (displaced == paths[0].native)
        return succeedWith(interp, paths[0].given);
    // Nothing was displaced, so the result is empty; givenBeside() would need a path that extends
    // the target's.
    if (displaced.empty())
        return succeedWith(interp, displaced);
    return succeedWith(interp, givenBeside(paths[1], displaced));
}

int recoverDirectoryCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "target", &path, 1) != TCL_OK)
        return TCL_ERROR;
    // The outcome is reported as a boolean, so this command fails only when its words are not
    // accepted.
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(recoverDirectory(path.native)));
    return TCL_OK;
}

int removeTreeCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    Tcl_Obj *script;
    PathWord path;
    if (takeProgressOption(interp, objc, objv, 2, script) != TCL_OK ||
        takePaths(interp, objc, objv, 2, "path ?-progress script?", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Progress progress(interp, script);
    int error = removeTree(path.native, &progress);
    // removeTree() returns a bare errno value without a Failure, and ECANCELED is its mark for a
    // stop.
    if (error == ECANCELED)
        return TCL_ERROR;  // the progress script left its message
    if (error != 0)
        return failWithErrno(interp, error,
                             Tcl_ObjPrintf("error deleting \"%s\"", path.given), path.given);
    // The final report can still fail the command, although the tree is already gone by then.
    if (!progress.report())
        return TCL_ERROR;
    return succeed(interp);
}

int makeDirectoriesCommand(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    PathWord path;
    if (takePaths(interp, objc, objv, 2, "path", &path, 1) != TCL_OK)
        return TCL_ERROR;
    Descriptor dir;
    Failure failure;
    // The message gives the whole path asked for, even when a directory earlier on the way is the
    // one that failed. Directories that already exist are simply opened, so repeating the command
    // succeeds.
    if (makeDirectories(path.native, dir, failure) != 0)
        return failNaming(interp, failure, "can't create directory \"%s\"", path.given);
    return succeed(interp);
}

} // namespace homefiles
