// How far a long file operation has got, told to a Tcl script.
//
// A command that can run for long, copying or removing a tree file by
// file, takes the option "-progress script" and hands it to a Progress.
// The operation tells the Progress of each file it has handled, and the
// Progress calls the script from time to time, at global level, with two
// words appended: the number of files handled so far and the number of
// files to handle in all, 0 while that is not known.  So the script gets
// control at least every `interval` of the operation's own work (plus the
// time one file takes), which is what lets a caller keep a window painted
// during the operation, and at most that often, so that a tree of many
// small files is not slowed by the calls.
//
// Construct it with the interpreter and the script (or no script: then
// nothing is ever called and every step succeeds); the operation calls it
// as a Counter (Counter.h).  Each call returns false when the script
// failed (any completion code but TCL_OK): the operation then stops and
// fails, leaving the script's result and errorCode in the interpreter.
// After a failure the script is not called again and every call returns
// false.

#ifndef INSTALLER_HOMEFILES_PROGRESS_H
#define INSTALLER_HOMEFILES_PROGRESS_H

#include "installer/homefiles/Counter.h"

#include <tcl.h>

namespace homefiles {

// The Counter of the home-directory file commands.
class Progress : public Counter {
public:
    // The least time between two calls of the script that the operation
    // did not ask for (begin(), report()).
    static const long intervalMicroseconds = 25000;

    // `script` may be null; a script is kept (reference counted) until
    // destruction.
    Progress(Tcl_Interp *interp, Tcl_Obj *script);
    ~Progress() override;

    // Sets the number of files to handle, counts the files handled from 0
    // again and calls the script at once.
    bool begin(long long total) override;
    // Counts one more file handled; calls the script when the interval has
    // passed since the last call.
    bool fileDone() override;
    // Calls the script when the interval has passed since the last call.
    bool poll() override;
    // Calls the script now.
    bool report() override;
    // Whether the script has failed.
    virtual bool failed() const { return failed_; }

private:
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    bool due() const;

    Tcl_Interp *interp_;
    Tcl_Obj *script_;
    Tcl_WideInt done_ = 0;
    Tcl_WideInt total_ = 0;
    long long lastCall_;
    bool failed_ = false;
};

} // namespace homefiles

#endif
