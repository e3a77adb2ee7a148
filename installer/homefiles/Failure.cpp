/*
 * Turns a failed step into a filled Failure and hands back its errno value, so that an operation
 * can report and return in one statement. System errors go through fail directly; the layer's own
 * refusals pass through refuse, which looks up the value and builds on fail.
 */
#include "installer/homefiles/Failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace homefiles {

namespace {

// The reasons that Failure.h lists with EINVAL have no case here and take the default.
int errnoOf(Failure::Reason reason) {
    switch (reason) {
    case Failure::notDirectory:
        return ENOTDIR;
    case Failure::isDirectory:
        return EISDIR;
    case Failure::tooLarge:
        return EFBIG;
    case Failure::leadsBack:
    case Failure::leadsIntoCopy:
        return ELOOP;
    case Failure::notBeside:
        return EXDEV;
    case Failure::busy:
        return EWOULDBLOCK;
    case Failure::stopped:
        return ECANCELED;
    case Failure::identityKept:
        return EPERM;
    default:
        return EINVAL;
    }
}

} // namespace

int fail(Failure &failure, int error, Failure::Step step, const std::string &path,
         const std::string &other) {
    failure.error = error;
    failure.reason = Failure::system;
    failure.step = step;
    failure.path = path;
    failure.other = other;
    return error;
}

int refuse(Failure &failure, Failure::Reason reason, Failure::Step step,
           const std::string &path, const std::string &other) {
    // fail sets the reason to system, so the real one must be stored after it.
    fail(failure, errnoOf(reason), step, path, other);
    failure.reason = reason;
    return failure.error;
}

void Descriptor::reset(int fd) {
    if (fd_ >= 0)
        close(fd_);
    fd_ = fd;
}

int Descriptor::release() {
    int fd = fd_;
    // With -1 held, the destructor closes nothing and the caller owns the descriptor.
    fd_ = -1;
    return fd;
}

void bug(const char *file, int line, const char *what) {
    const char *slash = std::strrchr(file, '/');
    std::fprintf(stderr, "setup: BUG: %s:%d: %s\n", slash ? slash + 1 : file, line, what);
    std::fflush(stderr);
    std::abort();
}

} // namespace homefiles
