#include "installer/homefiles/Progress.h"

#include <ctime>

namespace homefiles {

namespace {

long long monotonicMicroseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

} // namespace

Progress::Progress(Tcl_Interp *interp, Tcl_Obj *script)
    : interp_(interp), script_(script), lastCall_(monotonicMicroseconds()) {
    if (script_ != nullptr)
        Tcl_IncrRefCount(script_);
}

Progress::~Progress() {
    if (script_ != nullptr)
        Tcl_DecrRefCount(script_);
}

bool Progress::begin(long long total) {
    total_ = total;
    done_ = 0;
    return report();
}

bool Progress::fileDone() {
    ++done_;
    return poll();
}

bool Progress::poll() {
    return failed_ || !due() ? !failed_ : report();
}

bool Progress::due() const {
    // Reading the clock costs tens of nanoseconds, far less than a file.
    return script_ != nullptr &&
           monotonicMicroseconds() - lastCall_ >= intervalMicroseconds;
}

bool Progress::report() {
    if (failed_ || script_ == nullptr)
        return !failed_;
    Tcl_Obj *command = Tcl_DuplicateObj(script_);
    Tcl_IncrRefCount(command);
    int code = Tcl_ListObjAppendElement(interp_, command, Tcl_NewWideIntObj(done_));
    if (code == TCL_OK)
        code = Tcl_ListObjAppendElement(interp_, command, Tcl_NewWideIntObj(total_));
    if (code == TCL_OK)
        code = Tcl_EvalObjEx(interp_, command, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(command);
    if (code != TCL_OK) {
        failed_ = true;
        // break, continue or return have no message of their own.
        if (code != TCL_ERROR)
            Tcl_SetObjResult(interp_, Tcl_ObjPrintf(
                "progress script ended with code %d", code));
    }
    // From the end of the call: a script that takes its time (a window
    // being painted) still leaves the operation the whole interval.
    lastCall_ = monotonicMicroseconds();
    return !failed_;
}

} // namespace homefiles
