#include "host/Tcl.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tk.h>

namespace {

// Option-database priorities: user preferences outrank widget defaults.
const int userPriority = 61;
const int defaultPriority = 41;

} // namespace

Tcl::Tcl()
    : interp_(nullptr), mainWindow_(nullptr), position_(scratch_),
      application_(nullptr) {
    scratch_[0] = '\0';
}

Tcl &Tcl::instance() {
    // A function-local static exists before any static object that asks
    // for it, whatever the order of static construction across files.
    static Tcl wrapper;
    return wrapper;
}

void Tcl::init(const char *application) {
    init(Tcl_CreateInterp(), application);
}

void Tcl::init(Tcl_Interp *interp, const char *application) {
    Tcl &wrapper = instance();
    wrapper.interp_ = interp;
    wrapper.application_ = application;
}

const char *Tcl::result() const {
    return interp_ ? Tcl_GetStringResult(interp_) : "";
}

void Tcl::setResult(const char *text) {
    Tcl_SetObjResult(interp_, Tcl_NewStringObj(text, -1));
}

std::size_t Tcl::bufferSpace() const {
    return static_cast<std::size_t>(scratch_ + scratchSize - position_);
}

bool Tcl::format(const char *pattern, ...) {
    std::size_t space = bufferSpace();
    va_list arguments;
    va_start(arguments, pattern);
    int length = std::vsnprintf(position_, space, pattern, arguments);
    va_end(arguments);
    return length >= 0 && static_cast<std::size_t>(length) < space;
}

void Tcl::evalCopy(const char *text) {
    std::size_t needed = std::strlen(text) + 1;
    if (needed < bufferSpace()) {
        // Short texts are copied behind whatever an outer evaluation is
        // still working on, so nested evaluations need no heap.
        char *copy = position_;
        std::memcpy(copy, text, needed);
        position_ += needed;
        eval(copy);
        position_ = copy;
        return;
    }
    char *copy = static_cast<char *>(std::malloc(needed));
    std::memcpy(copy, text, needed);
    eval(copy);
    std::free(copy);
}

void Tcl::eval(char *text) {
    int code = Tcl_EvalEx(interp_, text, -1, TCL_EVAL_GLOBAL);
    if (code != TCL_OK)
        reportFailure(text);
}

void Tcl::eval() {
    char *command = position_;
    position_ += std::strlen(command) + 1;
    if (position_ >= scratch_ + formattedCommandLimit) {
        std::fputs("bailing in Tcl::eval\n", stderr);
        std::abort();
    }
    eval(command);
    position_ = command;
}

void Tcl::reportFailure(const char *script) {
    // The failed script goes to tkerror as one literal word: quoting it as a
    // list element keeps brackets, dollars and quotes in it from running.
    const char *prefix = application_ ? application_ : "";
    std::size_t length = std::strlen(prefix) + 2 + std::strlen(script) + 1;
    char *report = Tcl_Alloc(length);
    std::snprintf(report, length, "%s: %s", prefix, script);

    const char *words[] = {"tkerror", report};
    char *command = Tcl_Merge(2, words);
    Tcl_EvalEx(interp_, command, -1, TCL_EVAL_GLOBAL);
    Tcl_Free(command);
    Tcl_Free(report);
}

void Tcl::fatal(const char *text) {
    std::fprintf(stderr, "%s: \"%s\": %s\n", application_ ? application_ : "",
                 text, result());
    std::exit(1);
}

void Tcl::createCommand(const char *name, Tcl_CmdProc *procedure,
                        ClientData clientData,
                        Tcl_CmdDeleteProc *deleteProcedure) {
    Tcl_CreateCommand(interp_, name, procedure, clientData, deleteProcedure);
}

void Tcl::deleteCommand(const char *name) {
    Tcl_DeleteCommand(interp_, name);
}

void Tcl::createSubcommand(const char *ensemble, const char *name,
                           Tcl_ObjCmdProc *procedure, ClientData clientData) {
    Tcl_DString qualified;
    Tcl_DStringInit(&qualified);
    Tcl_DStringAppend(&qualified, "::", 2);
    Tcl_DStringAppend(&qualified, ensemble, -1);
    Tcl_Namespace *space = Tcl_FindNamespace(
        interp_, Tcl_DStringValue(&qualified), nullptr, 0);
    if (space == nullptr) {
        space = Tcl_CreateNamespace(interp_, Tcl_DStringValue(&qualified),
                                    nullptr, nullptr);
        Tcl_Export(interp_, space, "*", 0);
        Tcl_CreateEnsemble(interp_, Tcl_DStringValue(&qualified), space, 0);
    }
    Tcl_DStringAppend(&qualified, "::", 2);
    Tcl_DStringAppend(&qualified, name, -1);
    Tcl_CreateObjCommand(interp_, Tcl_DStringValue(&qualified), procedure,
                         clientData, nullptr);
    Tcl_DStringFree(&qualified);
}

// Writes the resource class (the application name with its first letter in
// upper case) at the scratch position, followed by ".name" when a name is
// given.  Without an application name there is no class to write.
bool Tcl::formatResourceClass(const char *name) {
    if (application_ == nullptr || application_[0] == '\0')
        return false;
    int initial = std::toupper(static_cast<unsigned char>(application_[0]));
    if (name == nullptr)
        return format("%c%s", initial, application_ + 1);
    return format("%c%s.%s", initial, application_ + 1, name);
}

void Tcl::addResource(const char *name, const char *value, int priority) {
    if (mainWindow_ == nullptr || !formatResourceClass(name))
        return;
    Tk_AddOption(mainWindow_, position_, value, priority);
}

void Tcl::setResource(const char *name, const char *value) {
    addResource(name, value, userPriority);
}

void Tcl::setDefaultResource(const char *name, const char *value) {
    addResource(name, value, defaultPriority);
}

const char *Tcl::resource(const char *name) {
    if (mainWindow_ == nullptr || !formatResourceClass(nullptr))
        return nullptr;
    Tk_Uid value = Tk_GetOption(mainWindow_, name, position_);
    if (value == nullptr || value[0] == '\0')
        return nullptr;
    return value;
}
