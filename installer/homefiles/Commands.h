// The command layer's shared parts: taking a command's words, the
// caller's spelling of paths, and the messages.
//
// Every command here turns its words into native paths, calls the native
// layer, and turns a Failure into TCL_ERROR with a message that names the
// path the way the caller wrote it; where the system refused something,
// the system's text is appended and errorCode is POSIX ..., as with Tcl's
// own file commands.  Only this layer writes messages.

#ifndef INSTALLER_HOMEFILES_COMMANDS_H
#define INSTALLER_HOMEFILES_COMMANDS_H

#include "installer/homefiles/Failure.h"

#include <string>

#include <tcl.h>

namespace homefiles {

// The commands, in FileCommands.cpp, DirectoryCommands.cpp and
// SessionCommands.cpp.
Tcl_ObjCmdProc copyFileCommand, stageCopiesCommand, saveCopyCommand, readFileCommand, writeFileCommand,
    fingerprintCommand, fileTypeCommand, recoverFileCommand;
Tcl_ObjCmdProc stageDirectoryCommand, replaceDirectoryCommand, recoverDirectoryCommand,
    removeTreeCommand, makeDirectoriesCommand;
Tcl_ObjCmdProc lockInstallationCommand, unlockInstallationCommand, homeDirectoryCommand,
    failureReasonCommand;

// A path argument: as the caller wrote it, for messages, and native.
struct PathWord {
    const char *given = nullptr;
    std::string native;
};

// Checks that the command has `wanted` words, else fails with "wrong # args"
// naming `names`.
int checkArguments(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int wanted,
                   const char *names);
// Checks the words and takes the paths among objv[1..count].
int takePaths(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int wanted,
              const char *names, PathWord *paths, int count);
// Takes "-progress script" from the end of the words, where the command has
// `wanted` words without it: `script` is then the script and objc the count
// without the option.  Without it, `script` is null.
int takeProgressOption(Tcl_Interp *interp, int &objc, Tcl_Obj *const objv[], int wanted,
                       Tcl_Obj *&script);
// An optional last word of bytes (a trailer): taken off the words when
// objc is `withIt`.
void takeBytes(int &objc, Tcl_Obj *const objv[], int withIt, const unsigned char *&data,
               std::size_t &length);

// The text of a native path, decoded as the system encoding.
std::string textOf(const std::string &native);
// `made`, a native path that the native layer made beside `word` by
// appending to word.native (a staged or displaced directory, a saved
// copy), spelt as the caller spelt `word`, so that "~" and relative paths
// work as they did: word.given, trailing slashes dropped, with what `made`
// appends.
std::string givenBeside(const PathWord &word, const std::string &made);

// The reason the last failing command failed, told to the user after the
// log's line for the step (setup failurereason): the path it concerns, as
// the caller wrote it, and the system's message as the C library words it
// ("No space left on device"), or what the command refused.  Each command
// that fails on a path notes it; setup failurereason gives it once.
void noteFailure(const char *concerns, const std::string &reason);
// The note of a Failure on `concerns`: the system's message, or the
// refusal's in a few words.
void noteFailure(const char *concerns, const Failure &failure);
// Takes the note: {path reason}, or empty when none was made since.
Tcl_Obj *takeFailureNote();

int succeed(Tcl_Interp *interp);
int succeedWith(Tcl_Interp *interp, const std::string &text);
int failWith(Tcl_Interp *interp, Tcl_Obj *message);
// Appends the system's text for `error` and sets errorCode to match; with
// `concerns`, notes the failure on that path.
int failWithErrno(Tcl_Interp *interp, int error, Tcl_Obj *message,
                  const char *concerns = nullptr);
// A failure the script tells apart by errorCode "KIVO <kind> ?detail?".
int failWithKind(Tcl_Interp *interp, const char *kind, Tcl_Obj *message,
                 const char *detail = nullptr);
// "<pattern with the caller's path>": the system's text appended for a
// failure of the system's, and the message alone for a refusal; noted on
// `given`.
int failNaming(Tcl_Interp *interp, const Failure &failure, const char *pattern,
               const char *given);
// The messages of the refusals all commands share: "\"path\" is not a
// regular file", "is a directory", "is not a directory".  Returns false
// when `failure` is none of these.
bool isSharedRefusal(const Failure &failure);
int failRefusal(Tcl_Interp *interp, const Failure &failure, const char *given);

} // namespace homefiles

#endif
