#include "installer/homefiles/StagedCopies.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Temporaries.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace homefiles {

namespace {

struct StagedCopy {
    int dir = -1;              // holds the target and the temporary; owned
    struct stat directory {};  // by which copyFile's directory is known again
    std::string name;          // the target's entry in dir
    std::string temporary;
    struct stat made {};       // the temporary as it was made
    struct stat source {};     // the source as it was copied
    std::vector<unsigned char> trailer;
    bool hasTrailer = false;
};

// The copies staged and not yet taken.  Only the thread that runs the
// commands uses them.  Made at the first use, not at start-up, which
// runs none of this file's code (cmake/ColdCode.ld).
std::vector<StagedCopy> &stagedCopies() {
    static std::vector<StagedCopy> copies;
    return copies;
}

bool sameTime(const struct timespec &a, const struct timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether a file looked at now is still what was copied: a change of its
// content or mode moves its times.
bool unchanged(const struct stat &copied, const struct stat &now) {
    return sameFile(copied, now) && copied.st_size == now.st_size &&
           sameTime(copied.st_mtim, now.st_mtim) && sameTime(copied.st_ctim, now.st_ctim);
}

bool sameTrailer(const StagedCopy &copy, const Trailer &trailer) {
    return copy.hasTrailer == (trailer.data != nullptr) &&
           copy.trailer.size() == trailer.length &&
           std::equal(copy.trailer.begin(), copy.trailer.end(), trailer.data);
}

// Removes a staged copy's temporary, when it is still the file made, and
// lets go of its directory.
void removeStaged(StagedCopy &copy) {
    struct stat now;
    if (fstatat(copy.dir, copy.temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(now, copy.made))
        unlinkat(copy.dir, copy.temporary.c_str(), 0);
    close(copy.dir);
}

// Writes one request's copy into a new temporary beside its target, as
// copyFile's replacement would, and leaves it open in `fd` for its sync.
// Returns false, leaving nothing, when the request cannot be staged.
bool writeAhead(const CopyRequest &request, mode_t mask, StagedCopy &copy, int &fd) {
    RegularFileCheck check;
    check.sameFile = false;
    Descriptor from;
    Failure failure;
    if (openRegularPath(request.source, true, check, from, copy.source, failure) != 0)
        return false;
    Descriptor dir;
    if (openParent(request.target, dir, copy.name) != 0 || fstat(dir.get(), &copy.directory) != 0)
        return false;
    struct stat existing;
    if (fstatat(dir.get(), copy.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISDIR(existing.st_mode) || sameFile(existing, copy.source)))
        return false;
    static const unsigned char none = 0;
    copy.hasTrailer = request.hasTrailer;
    copy.trailer = request.trailer;
    Trailer trailer;
    if (request.hasTrailer) {
        trailer.data = request.trailer.empty() ? &none : request.trailer.data();
        trailer.length = request.trailer.size();
    }
    mode_t mode = installedFileMode(copy.source.st_mode, mask);
    auto fill = [&](int to) { return fillInstalledCopy(from.get(), copy.source, to, trailer, mode); };
    if (sweepTemporaries(dir.get(), copy.name) != 0 ||
        createFilledTemporary(dir.get(), copy.name, fill, copy.temporary, fd) != 0)
        return false;
    if (fstat(fd, &copy.made) != 0) {
        close(fd);
        unlinkat(dir.get(), copy.temporary.c_str(), 0);
        return false;
    }
    copy.dir = dir.release();
    return true;
}

} // namespace

void stageCopies(const std::vector<CopyRequest> &requests) {
    // A second staging of a target would sweep the first one's temporary.
    discardStagedCopies();
    mode_t mask = currentUmask();
    std::vector<StagedCopy> written;
    std::vector<int> fds;
    for (const CopyRequest &request : requests) {
        StagedCopy copy;
        int fd;
        if (writeAhead(request, mask, copy, fd)) {
            written.push_back(std::move(copy));
            fds.push_back(fd);
        }
    }
    std::vector<int> errors;
    syncFiles(fds, errors);
    for (std::size_t i = 0; i < written.size(); ++i) {
        bool closed = close(fds[i]) == 0 || errno == EINTR;
        if (errors[i] == 0 && closed)
            stagedCopies().push_back(std::move(written[i]));
        else
            removeStaged(written[i]);
    }
}

bool takeStagedCopy(int dir, const std::string &name, const struct stat &source,
                    const Trailer &trailer, std::string &temporary) {
    struct stat directory;
    if (fstat(dir, &directory) != 0)
        return false;
    std::vector<StagedCopy> &staged = stagedCopies();
    auto found = std::find_if(staged.begin(), staged.end(), [&](const StagedCopy &copy) {
        return sameFile(copy.directory, directory) && copy.name == name;
    });
    if (found == staged.end())
        return false;
    StagedCopy copy = std::move(*found);
    staged.erase(found);
    struct stat now;
    bool usable = unchanged(copy.source, source) && sameTrailer(copy, trailer) &&
                  fstatat(copy.dir, copy.temporary.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                  unchanged(copy.made, now);
    if (usable) {
        temporary = copy.temporary;
        close(copy.dir);
        return true;
    }
    removeStaged(copy);
    return false;
}

void discardStagedCopies() {
    std::vector<StagedCopy> &staged = stagedCopies();
    for (StagedCopy &copy : staged)
        removeStaged(copy);
    staged.clear();
}

} // namespace homefiles
