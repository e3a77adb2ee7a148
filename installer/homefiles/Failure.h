// The failure convention of the native layer of the home-directory file
// operations (every header of installer/homefiles/ but HomeFiles.h,
// Commands.h and Progress.h).
//
// The native layer knows nothing of Tcl.  Each of its operations returns 0
// when it succeeded, or else an errno value, and then fills a Failure that
// tells the command layer what to say: which step failed, on which native
// path, and whether the system refused (the errno value is the system's)
// or the layer itself did (the value is the nearest errno value, as listed
// with each reason below).  Operations that cannot fail return void.
//
// Beside it, Descriptor closes a descriptor when it goes out of scope, and
// bug() stops the program when the layer is misused.

#ifndef INSTALLER_HOMEFILES_FAILURE_H
#define INSTALLER_HOMEFILES_FAILURE_H

#include <string>

#include <sys/types.h>

namespace homefiles {

struct Failure {
    // Why the operation failed.
    enum Reason {
        system,                  // the system refused; see `error`
        notRegularFile,          // EINVAL: something else stands at `path`
        neitherFileNorDirectory, // EINVAL: in a tree to copy
        wrongKind,               // EINVAL: not a lock file; `mode` says what it is
        notDirectory,            // ENOTDIR
        isDirectory,             // EISDIR
        tooLarge,                // EFBIG: larger than the bound asked for
        leadsBack,               // ELOOP: a link to a directory around it
        leadsIntoCopy,           // ELOOP: a link into the copy being made
        notBeside,               // EXDEV: two paths not in one directory
        busy,                    // EWOULDBLOCK: another process holds the lock
        stopped,                 // ECANCELED: the Counter asked to stop
        identityKept,            // EPERM: root's rights remain after a change
                                 // of identity; `other` says which
    };
    // The step that failed, where an operation has several.
    enum Step {
        looking,           // looking at `path` before opening it
        opening,           // opening `path`
        creatingDirectory, // making the directory `path`
        settingMode,       // giving `path` its permission bits
        readingDirectory,  // opening or listing the directory `path`
        copying,           // copying `path` to `other`
        changing,          // the change the operation is for (write, rename ...)
        changingIdentity,  // taking on the identity of the owner of `path`;
                           // `other` names the call that failed
    };

    int error = 0;
    Reason reason = system;
    Step step = changing;
    std::string path;
    std::string other;
    mode_t mode = 0;
};

// Fills `failure` and returns its errno value, which is `error` for the
// system's failures and the value listed above for the layer's own.
int fail(Failure &failure, int error, Failure::Step step, const std::string &path,
         const std::string &other = std::string());
int refuse(Failure &failure, Failure::Reason reason, Failure::Step step,
           const std::string &path, const std::string &other = std::string());

// Closes a descriptor on leaving a scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() { reset(-1); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd);
    // Gives the descriptor up without closing it.
    int release();

private:
    int fd_;
};

// Says on standard error that the program misused this layer, naming the
// source file and line, and aborts: "setup: BUG: Temporaries.cpp:42: what".
[[noreturn]] void bug(const char *file, int line, const char *what);

} // namespace homefiles

#define HOMEFILES_BUG(what) ::homefiles::bug(__FILE__, __LINE__, what)

#endif
