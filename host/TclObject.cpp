#include "host/TclObject.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "host/Tcl.h"

namespace {

// The registries and the anonymous-name counter.  They are constant
// initialised, so static objects of other files can join them whatever the
// order of static construction.
TclObject *objects = nullptr;
Matcher *matchers = nullptr;
StagedScript *stagedScripts = nullptr;
int anonymousCount = 0;

// One running TclObject::dispatch.  The calls form a stack through the
// C stack, innermost first; an object destroyed while one of its commands
// runs clears its entries, so that dispatch knows not to touch it again.
struct Call {
    TclObject *object;
    Call *outer;
};
Call *innermostCall = nullptr;

char *copyText(const char *text) {
    if (text == nullptr)
        return nullptr;
    std::size_t size = std::strlen(text) + 1;
    char *copy = new char[size];
    std::memcpy(copy, text, size);
    return copy;
}

// Compares with ASCII case folding only, whatever the locale.
bool equalIgnoringCase(const char *left, const char *right) {
    for (;; ++left, ++right) {
        unsigned char a = static_cast<unsigned char>(*left);
        unsigned char b = static_cast<unsigned char>(*right);
        if (a >= 'A' && a <= 'Z')
            a = static_cast<unsigned char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<unsigned char>(b - 'A' + 'a');
        if (a != b)
            return false;
        if (a == '\0')
            return true;
    }
}

// Composes a text piece by piece in a fixed area; whatever does not fit is
// cut off, and the text stays terminated.
class MessageWriter {
public:
    MessageWriter(char *area, std::size_t space)
        : area_(area), space_(space), used_(0) {
        if (space_ > 0)
            area_[0] = '\0';
    }

    void append(const char *pattern, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        if (used_ + 1 >= space_)
            return;
        va_list arguments;
        va_start(arguments, pattern);
        int length = std::vsnprintf(area_ + used_, space_ - used_, pattern,
                                    arguments);
        va_end(arguments);
        if (length < 0) {
            area_[used_] = '\0';
            return;
        }
        used_ += static_cast<std::size_t>(length);
        if (used_ >= space_)
            used_ = space_ - 1;
    }

    const char *text() const { return space_ > 0 ? area_ : ""; }

private:
    char *area_;
    std::size_t space_;
    std::size_t used_;
};

} // namespace

// ---------------------------------------------------------------- TclObject

TclObject::TclObject(const char *name) : TclObject(name, Storage::heap) {}

TclObject::TclObject(const char *name, Storage storage)
    : name_(nullptr), className_(nullptr), next_(nullptr), storage_(storage),
      released_(false) {
    if (name != nullptr) {
        setName(name);
    } else {
        // "_o" and the digits of any int fit easily.
        char anonymous[32];
        std::snprintf(anonymous, sizeof anonymous, "_o%d", anonymousCount);
        ++anonymousCount;
        setName(anonymous);
    }
    next_ = objects;
    objects = this;
}

TclObject::~TclObject() {
    for (Call *call = innermostCall; call != nullptr; call = call->outer) {
        if (call->object == this)
            call->object = nullptr;
    }
    if (!released_)
        withdraw();
    delete[] name_;
    delete[] className_;
}

void TclObject::notify() {}

void TclObject::bound() {}

int TclObject::command(int argc, const char *argv[]) {
    Tcl &wrapper = Tcl::instance();
    const char *application = wrapper.application();
    const char *invoked = argc > 0 ? argv[0] : name_;

    // Composed in the free part of the scratch area; the result is a copy,
    // so later use of the area does not change it.
    MessageWriter message(wrapper.buffer(), wrapper.bufferSpace());
    message.append("%s: ", application != nullptr ? application : "");
    if (std::strncmp(invoked, "_o", 2) == 0 && className_ != nullptr)
        message.append("\"%s\" (%s): ", className_, invoked);
    else
        message.append("%s: ", invoked);
    if (argc <= 1)
        message.append("requires additional args");
    else
        message.append("no such method (%s)", argv[1]);

    wrapper.setResult(message.text());
    return TCL_ERROR;
}

void TclObject::setName(const char *name) {
    Tcl &wrapper = Tcl::instance();
    // A released object has no command and must not get one back.
    bool attached = !wrapper.detached() && !released_;

    // Copied before the old name goes, in case name is that very text.
    char *copy = copyText(name);
    if (name_ != nullptr && attached)
        wrapper.deleteCommand(name_);
    delete[] name_;
    name_ = copy;

    if (attached) {
        createCommand();
        bound();
    }
}

void TclObject::setClassName(const char *text) {
    char *copy = copyText(text);
    delete[] className_;
    className_ = copy;
}

bool TclObject::release() {
    if (storage_ != Storage::heap)
        return false;
    if (released_)
        return true;
    if (!running()) {
        delete this;
        return true;
    }
    // The command that runs still uses the object: it leaves the registry
    // and the interpreter now, and dispatch destroys it on the way out.
    withdraw();
    released_ = true;
    return true;
}

TclObject *TclObject::lookup(const char *name) {
    for (TclObject *object = objects; object != nullptr;
         object = object->next_) {
        if (std::strcmp(object->name_, name) == 0)
            return object;
    }
    return nullptr;
}

int TclObject::dispatch(ClientData clientData, Tcl_Interp *, int argc,
                        const char *argv[]) {
    Call call = {static_cast<TclObject *>(clientData), innermostCall};
    innermostCall = &call;
    int code = call.object->command(argc, argv);
    innermostCall = call.outer;

    // call.object is null when the command destroyed the object outright.
    TclObject *object = call.object;
    if (object != nullptr && object->released_ && !object->running())
        delete object;
    return code;
}

void TclObject::bindAll() {
    for (TclObject *object = objects; object != nullptr;) {
        // Read before bound(), which may delete the object.
        TclObject *next = object->next_;
        object->createCommand();
        object->bound();
        object = next;
    }
}

void TclObject::notifyAll() {
    for (TclObject *object = objects; object != nullptr;) {
        TclObject *next = object->next_;
        object->notify();
        object = next;
    }
}

void TclObject::createCommand() {
    Tcl::instance().createCommand(name_, dispatch, this, nullptr);
}

// Takes the object out of the interpreter and the registry.
void TclObject::withdraw() {
    Tcl &wrapper = Tcl::instance();
    if (!wrapper.detached())
        wrapper.deleteCommand(name_);
    for (TclObject **link = &objects; *link != nullptr;
         link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
    next_ = nullptr;
}

bool TclObject::running() const {
    for (const Call *call = innermostCall; call != nullptr;
         call = call->outer) {
        if (call->object == this)
            return true;
    }
    return false;
}

// ------------------------------------------ CreateCommand and DeleteCommand

CreateCommand::CreateCommand(const char *name)
    : TclObject(name, Storage::fixed) {}

int CreateCommand::command(int argc, const char *argv[]) {
    Tcl &wrapper = Tcl::instance();
    if (argc != 2 && argc != 3) {
        wrapper.setResult("create: bad args");
        return TCL_ERROR;
    }
    TclObject *object =
        Matcher::lookup(argv[1], argc == 3 ? argv[2] : nullptr);
    // A matcher may have left a result of its own behind; with no object
    // the result is empty.
    wrapper.setResult(object != nullptr ? object->name() : "");
    return TCL_OK;
}

DeleteCommand::DeleteCommand(const char *name)
    : TclObject(name, Storage::fixed) {}

int DeleteCommand::command(int argc, const char *argv[]) {
    Tcl &wrapper = Tcl::instance();
    if (argc != 2) {
        wrapper.setResult("delete: bad args");
        return TCL_ERROR;
    }
    TclObject *object = TclObject::lookup(argv[1]);
    if (object == nullptr) {
        wrapper.setResult("delete: no such object");
        return TCL_ERROR;
    }
    if (!object->release()) {
        wrapper.setResult("delete: cannot delete built-in object");
        return TCL_ERROR;
    }
    return TCL_OK;
}

// ------------------------------------------------------------------ Matcher

Matcher::Matcher(const char *className)
    : next_(matchers), className_(className) {
    matchers = this;
}

TclObject *Matcher::lookup(const char *className, const char *id) {
    for (Matcher *matcher = matchers; matcher != nullptr;
         matcher = matcher->next_) {
        if (!equalIgnoringCase(matcher->className_, className))
            continue;
        TclObject *object = matcher->match(id);
        if (object == nullptr)
            continue;

        // The class text is as long as its parts make it.
        Tcl_DString text;
        Tcl_DStringInit(&text);
        Tcl_DStringAppend(&text, className, -1);
        if (id != nullptr) {
            Tcl_DStringAppend(&text, "/", 1);
            Tcl_DStringAppend(&text, id, -1);
        }
        object->setClassName(Tcl_DStringValue(&text));
        Tcl_DStringFree(&text);
        return object;
    }
    return nullptr;
}

// ------------------------------------------------------------- StagedScript

StagedScript::StagedScript(int level, const char *script)
    : script_(script), level_(level), next_(stagedScripts) {
    stagedScripts = this;
}

StagedScript::~StagedScript() {
    for (StagedScript **link = &stagedScripts; *link != nullptr;
         link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            break;
        }
    }
}

bool StagedScript::runLevel(int level) {
    bool higher = false;
    for (StagedScript *record = stagedScripts; record != nullptr;
         record = record->next_) {
        if (record->level_ > level)
            higher = true;
        else if (record->level_ == level)
            Tcl::instance().evalCopy(record->script_);
    }
    return higher;
}

void StagedScript::runAll() {
    TclObject::bindAll();
    for (int level = 0; runLevel(level); ++level) {
    }
}
