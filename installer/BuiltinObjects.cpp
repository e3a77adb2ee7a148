// The installer's two built-in script-bound objects.
//
// They are constructed before main, after the wrapper (Tcl::instance() is
// made on first use, which is their construction), while no interpreter is
// attached, so neither creates its command; the start-up never binds
// objects, so the interpreter has no `new` and no `delete`.  Both are defined
// in this one file so that their order is fixed: "delete" first, then "new".
// At exit they are destroyed in the reverse order while the interpreter is
// still attached; deleting the commands they never created does nothing.
//
// So this file is idle: kept for the host's design, with no caller in the
// installer, and its objects do nothing the installer's scripts could see.
// What they do is tested in tests/host/TclObjectTest.cpp
// (UnboundBuiltinsDestroyedWhileAttachedAffectNothing among the rest),
// which runs as the CTest test host.idle, label idle.

#include "host/TclObject.h"

namespace {

DeleteCommand builtinDelete("delete");
CreateCommand builtinNew("new");

} // namespace
