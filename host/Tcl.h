// The one object through which the program reaches the Tcl interpreter.
//
// There is a single process-wide instance.  It holds the interpreter, the
// application's name and main window, and a scratch area in which commands
// and messages are formatted before they are evaluated.  Every evaluation
// works on a copy of its text and reports a failure through the script
// command "tkerror"; none of them hands the completion code back.
//
// Part of the wrapper is idle: kept for the host's design, with no caller
// in the installer.  detached(), buffer() and deleteCommand() serve only
// the script-bound objects (TclObject.h, themselves idle); format() and
// the formatted eval(), fatal(), and the option database (setResource(),
// setDefaultResource(), resource(), which alone read what setMainWindow()
// sets) have no caller outside the wrapper.  Their tests in
// tests/host/TclTest.cpp (the suites TclDetached, TclFormattedCommand,
// TclFatal and TclResources) run as the CTest test host.idle, label idle,
// apart from the host tests that guard what the installer does.

#ifndef HOST_TCL_H
#define HOST_TCL_H

#include <cstddef>

#include <tcl.h>

// As tk.h declares it; tk.h itself brings in X11's macros (None, Bool, ...),
// which users of the wrapper need not see.
typedef struct Tk_Window_ *Tk_Window;

class Tcl {
public:
    enum { scratchSize = 8192, formattedCommandLimit = 1024 };

    // Creates a new interpreter and attaches it to the single instance.
    static void init(const char *application);
    // Attaches an existing interpreter; creates no commands, runs no scripts.
    // The application name is kept by pointer and must outlive the wrapper.
    static void init(Tcl_Interp *interp, const char *application);
    static Tcl &instance();

    virtual ~Tcl() = default;

    virtual Tcl_Interp *interp() const { return interp_; }
    virtual const char *application() const { return application_; }
    virtual bool detached() const { return interp_ == nullptr; }
    virtual void setMainWindow(Tk_Window window) { mainWindow_ = window; }

    virtual const char *result() const;
    // The interpreter keeps its own copy, so the text may change afterwards.
    virtual void setResult(const char *text);

    // The first free byte of the scratch area: a caller may format a command
    // there (see format()) and then run it with eval().
    virtual char *buffer() { return position_; }
    // Bytes left in the scratch area behind buffer(), terminator included.
    virtual std::size_t bufferSpace() const;
    // Formats at buffer() without advancing it, never writing past the end
    // of the scratch area.  Returns false when the text had to be cut short.
    virtual bool format(const char *pattern, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    virtual void evalCopy(const char *text);
    virtual void eval(char *text);
    virtual void eval();

    [[noreturn]] virtual void fatal(const char *text);

    virtual void createCommand(const char *name, Tcl_CmdProc *procedure,
                               ClientData clientData,
                               Tcl_CmdDeleteProc *deleteProcedure);
    virtual void deleteCommand(const char *name);
    // Creates the command "ensemble name" as Tcl's own ensembles are made
    // (namespace ensemble): the procedure becomes ::ensemble::name, exported
    // from the namespace ::ensemble, and the ensemble command ::ensemble,
    // made on first use, dispatches to every command exported from there.
    virtual void createSubcommand(const char *ensemble, const char *name,
                                  Tcl_ObjCmdProc *procedure,
                                  ClientData clientData);

    virtual void setResource(const char *name, const char *value);
    virtual void setDefaultResource(const char *name, const char *value);
    // The option-database value, or null when there is none or it is empty.
    virtual const char *resource(const char *name);

protected:
    Tcl();

private:
    Tcl(const Tcl &) = delete;
    Tcl &operator=(const Tcl &) = delete;

    bool formatResourceClass(const char *name);
    void addResource(const char *name, const char *value, int priority);
    void reportFailure(const char *script);

    Tcl_Interp *interp_;
    Tk_Window mainWindow_;
    char *position_;
    const char *application_;
    char scratch_[scratchSize];
};

#endif
