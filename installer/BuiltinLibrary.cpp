#include "installer/BuiltinLibrary.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#include "host/Tcl.h"
#include "installer/BuiltinScripts.h"
#include "installer/PackedFiles.h"

namespace {

// The text of a built-in script, or null when the program has none by that
// name.
const char *builtinScript(const char *group, const char *name) {
    for (const BuiltinScript *script = builtinScripts; script->group;
         ++script) {
        if (std::strcmp(script->group, group) == 0 &&
            std::strcmp(script->name, name) == 0)
            return script->text;
    }
    return nullptr;
}

// ::builtin::evaluate group name: evaluates the built-in text of a script
// file in the current context, as source evaluates a file, and returns its
// completion code and result; does nothing when the program has no such
// text.  The text is parsed and run command by command, as the start-up runs
// the Tk library scripts, instead of being turned into a script object and
// compiled whole first, which a text run only once does not repay.
int evaluateCommand(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc != 3) {
        Tcl::instance().setResult("wrong # args: should be \"::builtin::evaluate group name\"");
        return TCL_ERROR;
    }
    const char *text = builtinScript(argv[1], argv[2]);
    if (text == nullptr)
        return TCL_OK;
    return Tcl_EvalEx(interp, text, -1, 0);
}

// Drops from memory the whole pages of a span of constants; the pages at
// its ends, which other constants may share, stay.  The constants are kept
// in a part of the program file that is mapped read-only and never written,
// so a page dropped is read from the file again should it be needed.
void releasePages(std::uintptr_t begin, std::uintptr_t end) {
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0)
        return;
    std::uintptr_t mask = static_cast<std::uintptr_t>(pageSize) - 1;
    std::uintptr_t first = (begin + mask) & ~mask;
    std::uintptr_t last = end & ~mask;
    if (first < last)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

// ::builtin::releaseTexts: the Tcl and Tk library scripts of the start-up
// have all been evaluated and are not needed again.  Their 300 kB need not
// stay resident for the life of the process, any more than a library read
// from files would, and they go in one piece.
//
// The compressed files served on demand go too.  Nothing has read them, but
// the kernel maps the neighbours of a page read from a file along with it,
// in pieces as large as the ones its page cache holds the file in (up to
// hundreds of kilobytes), so reading the texts, which lie next to them, can
// have brought many of their pages in.
int releaseTextsCommand(ClientData, Tcl_Interp *, int, const char *[]) {
    std::uintptr_t begin = UINTPTR_MAX;
    std::uintptr_t end = 0;
    for (const BuiltinScript *script = builtinScripts; script->group;
         ++script) {
        if (std::strcmp(script->group, "setup") == 0)
            continue;
        std::uintptr_t text = reinterpret_cast<std::uintptr_t>(script->text);
        begin = std::min(begin, text);
        end = std::max(end, text + script->size + 1);
    }
    releasePages(begin, end);

    begin = UINTPTR_MAX;
    end = 0;
    for (const PackedFile *file = packedFiles; file->group; ++file) {
        std::uintptr_t data = reinterpret_cast<std::uintptr_t>(file->data);
        begin = std::min(begin, data);
        end = std::max(end, data + file->packedSize + 1);
    }
    releasePages(begin, end);
    return TCL_OK;
}

void setGlobal(Tcl_Interp *interp, const char *name, const char *value) {
    Tcl_SetVar2(interp, name, nullptr, value, TCL_GLOBAL_ONLY);
}

} // namespace

namespace builtinLibrary {

const char *text(const char *group, const char *name) {
    const char *script = builtinScript(group, name);
    if (script == nullptr) {
        std::fprintf(stderr, "%s: no built-in script %s/%s\n",
                     Tcl::instance().application(), group, name);
        std::exit(1);
    }
    return script;
}

void attach(Tcl &wrapper) {
    Tcl_Interp *interp = wrapper.interp();
    wrapper.evalCopy("namespace eval ::builtin {}");
    setGlobal(interp, "::builtin::tclDir", SETUP_TCL_SCRIPT_DIR);
    setGlobal(interp, "::builtin::tkDir", SETUP_TK_SCRIPT_DIR);
    setGlobal(interp, "::builtin::msgcatModule", SETUP_MSGCAT_MODULE);
    setGlobal(interp, "::builtin::msgcatVersion", SETUP_MSGCAT_VERSION);
    wrapper.createCommand("::builtin::evaluate", evaluateCommand, nullptr, nullptr);
    wrapper.createCommand("::builtin::releaseTexts", releaseTextsCommand,
                          nullptr, nullptr);
    wrapper.evalCopy(text("setup", "library.tcl"));
}

} // namespace builtinLibrary
