#include "installer/BuiltinLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/Tcl.h"
#include "installer/EmbeddedScripts.h"

const char *embeddedScript(const char *group, const char *name) {
    for (const EmbeddedScript *script = embeddedScripts; script->group;
         ++script) {
        if (std::strcmp(script->group, group) == 0 &&
            std::strcmp(script->name, name) == 0)
            return script->text;
    }
    return nullptr;
}

namespace {

// ::builtin::script group name: the built-in text of a library file.
int scriptCommand(ClientData, Tcl_Interp *interp, int argc, const char *argv[]) {
    if (argc != 3) {
        Tcl::instance().setResult("wrong # args: should be \"::builtin::script group name\"");
        return TCL_ERROR;
    }
    const char *text = embeddedScript(argv[1], argv[2]);
    if (text == nullptr) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("no built-in script %s/%s",
                                               argv[1], argv[2]));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(text, -1));
    return TCL_OK;
}

void setGlobal(Tcl_Interp *interp, const char *name, const char *value) {
    Tcl_SetVar2(interp, name, nullptr, value, TCL_GLOBAL_ONLY);
}

} // namespace

namespace builtinLibrary {

const char *text(const char *group, const char *name) {
    const char *script = embeddedScript(group, name);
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
    wrapper.createCommand("::builtin::script", scriptCommand, nullptr, nullptr);
    wrapper.evalCopy(text("setup", "library.tcl"));
}

} // namespace builtinLibrary
