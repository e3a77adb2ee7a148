// Script-bound objects and what is built on them.
//
// A TclObject owns one interpreter command, named after the object, through
// which scripts send it operations.  CreateCommand and DeleteCommand are the
// objects behind the script commands `new` (make an object of a named class
// through a registered Matcher) and `delete` (destroy an object by name).
// StagedScript records hold start-up scripts that run level by level once
// every object has been bound.
//
// Objects, matchers and staged scripts each live in a process-wide registry:
// a singly linked list, newest first, that every record joins when it is
// constructed.  Everything reaches the interpreter through the wrapper Tcl.
//
// All of it is idle: kept for the host's design, with no caller in the
// installer, whose start-up binds no object and runs no staged script (its
// only objects, `new` and `delete`, are made in BuiltinObjects.cpp and
// never get their commands).  Its tests, tests/host/TclObjectTest.cpp, run
// as the CTest test host.idle, label idle, apart from the host tests that
// guard what the installer does.

#ifndef HOST_TCLOBJECT_H
#define HOST_TCLOBJECT_H

#include <tcl.h>

class TclObject {
public:
    // Without a name the object is anonymous and named "_o<n>" from a
    // process-wide counter.  While the wrapper is attached the command is
    // created at once; the bound() that runs then is this class's own.
    explicit TclObject(const char *name = nullptr);
    virtual ~TclObject();

    // Hook for notifyAll(); does nothing by default.
    virtual void notify();
    // Handles one invocation of the object's command (argv[0] is the name
    // it was invoked by).  By default every operation is unknown.
    virtual int command(int argc, const char *argv[]);
    // Hook called right after the object's command has been created.
    virtual void bound();

    const char *name() const { return name_; }
    // The class text recorded when the object was made through `new`, or
    // null.
    const char *className() const { return className_; }
    // Renames the object.  While attached the old command is deleted and
    // one of the new name created; while detached nothing is created.
    void setName(const char *name);
    // Replaces the class text (null: none).
    void setClassName(const char *text);

    // Destroys a heap object, as `delete` does.  If the object's command is
    // running (an object may delete itself), the object leaves the registry
    // and the interpreter at once and is destroyed when the last of its
    // running commands returns.  Returns false, and does nothing, for an
    // object whose storage is not its own to free.
    bool release();

    // The registered object with exactly this name, or null.
    static TclObject *lookup(const char *name);
    // The command procedure of every object; the client data is the object.
    static int dispatch(ClientData clientData, Tcl_Interp *interp, int argc,
                        const char *argv[]);
    // Creates (or replaces) every registered object's command, then calls
    // its bound().  Only while the wrapper is attached.
    static void bindAll();
    // Calls notify() on every registered object, newest first.
    static void notifyAll();

protected:
    // Where an object lives decides whether `delete` may free it: a static
    // or automatic object (fixed) is refused instead.
    enum class Storage { heap, fixed };
    TclObject(const char *name, Storage storage);

private:
    TclObject(const TclObject &) = delete;
    TclObject &operator=(const TclObject &) = delete;

    void createCommand();
    void withdraw();
    bool running() const;

    char *name_;
    char *className_;
    TclObject *next_;
    Storage storage_;
    // Set once release() has taken the object out of the registry and the
    // interpreter while its command was still running.
    bool released_;
};

// The `new` command: "new class ?id?".  Meant to be a static object, so
// `delete` refuses to destroy it.
class CreateCommand : public TclObject {
public:
    explicit CreateCommand(const char *name);
    int command(int argc, const char *argv[]) override;
};

// The `delete` command: "delete object".  Meant to be a static object, so
// `delete` refuses to destroy it.
class DeleteCommand : public TclObject {
public:
    explicit DeleteCommand(const char *name);
    int command(int argc, const char *argv[]) override;
};

// Makes objects of one class for `new`.  A matcher joins the registry when
// it is constructed and never leaves it, so it must live as long as the
// process (a static object).
class Matcher {
public:
    // The class name is referenced, not copied.
    explicit Matcher(const char *className);

    // A new heap object for the given id (null: no id was given), or null
    // when this matcher makes none.
    virtual TclObject *match(const char *id) = 0;

    // Asks every matcher whose class name equals className, ignoring ASCII
    // letter case, newest first; the first object made wins and has the
    // class text ("class" or "class/id") recorded on it.  Null if none.
    static TclObject *lookup(const char *className, const char *id);

protected:
    ~Matcher() = default;

private:
    Matcher(const Matcher &) = delete;
    Matcher &operator=(const Matcher &) = delete;

    Matcher *next_;
    const char *className_;
};

// A start-up script that runs at a level.  The record joins the registry
// when constructed and leaves it when destroyed.
class StagedScript {
public:
    // The script is referenced, not copied.
    StagedScript(int level, const char *script);
    ~StagedScript();

    // Evaluates the scripts of this level, newest first.  Returns true when
    // some record has a higher level.
    static bool runLevel(int level);
    // Binds every object, then runs the levels from 0 up until no higher
    // level remains.
    static void runAll();

private:
    StagedScript(const StagedScript &) = delete;
    StagedScript &operator=(const StagedScript &) = delete;

    const char *script_;
    int level_;
    StagedScript *next_;
};

#endif
