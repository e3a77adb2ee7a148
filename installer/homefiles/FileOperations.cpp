#include "installer/homefiles/FileOperations.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Files.h"
#include "installer/homefiles/StagedCopies.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace homefiles {

namespace {

const std::size_t readBufferSize = 128 * 1024;

// What stands at `path` itself, a link not followed, looked at through
// the open directories as the replacement will find it.  Returns false
// when nothing could be looked at: the replacement reports why.
bool lookAtTarget(const std::string &path, struct stat &info) {
    return lookAt(path, false, info) == 0;
}

// Reads the open regular file `fd` whole, unless it holds more than `limit`
// bytes: then `content` stops at limit + 1.  Returns 0 or an errno value.
int readBounded(int fd, off_t sizeHint, std::size_t limit,
                std::vector<unsigned char> &content) {
    // One byte more than the size the file had, so that finding its end
    // takes no larger buffer; a file that grows meanwhile, or a generated
    // one that reports no size, gets larger ones up to limit + 1.
    std::size_t wanted = limit + 1;
    std::size_t size = sizeHint > 0 ? static_cast<std::size_t>(sizeHint) : 0;
    content.resize(std::min(wanted, std::max<std::size_t>(size + 1, 4096)));
    std::size_t length = 0;
    for (;;) {
        if (length == content.size()) {
            if (length == wanted)
                break;
            content.resize(length > wanted / 2 ? wanted : 2 * length);
        }
        ssize_t count = readRetrying(fd, content.data() + length, content.size() - length);
        if (count < 0)
            return errno;
        if (count == 0)
            break;
        length += static_cast<std::size_t>(count);
    }
    content.resize(length);
    return 0;
}

// Reads the open file `fd` to its end, adding its bytes to the checksum
// `crc` and the count `size`.  Returns 0 or an errno value.
int addToFingerprint(int fd, unsigned long &crc, long long &size) {
    std::vector<unsigned char> buffer(readBufferSize);
    for (;;) {
        ssize_t count = readRetrying(fd, buffer.data(), buffer.size());
        if (count < 0)
            return errno;
        if (count == 0)
            return 0;
        crc = crc32(crc, buffer.data(), static_cast<uInt>(count));
        size += count;
    }
}

// The name a saved copy of `name` gets: "<name>.saved-YYYYMMDD-HHMMSS",
// with "-2", "-3" ... behind it for the second and later copy of the
// same second.
std::string savedName(const std::string &name, const struct tm &now, int copy) {
    char stamp[64];
    std::strftime(stamp, sizeof stamp, ".saved-%Y%m%d-%H%M%S", &now);
    std::string saved = name + stamp;
    if (copy > 1)
        saved += "-" + std::to_string(copy);
    return saved;
}

// Attempts at a free name for a saved copy.
const int savedAttempts = 100;

} // namespace

int copyFile(const std::string &source, const std::string &target, const Trailer &trailer,
             Failure &failure) {
    mode_t mask = currentUmask();
    RegularFileCheck check;
    check.sameFile = false;
    Descriptor from;
    struct stat info;
    if (int error = openRegularPath(source, true, check, from, info, failure))
        return error;
    // Given a directory, "file copy" would put the file inside it.  A link
    // to one is replaced as any link is: it holds no data, and left there
    // it would fail every later run.
    struct stat existing;
    if (lookAtTarget(target, existing)) {
        if (S_ISDIR(existing.st_mode))
            return refuse(failure, Failure::isDirectory, Failure::changing, target);
        if (sameFile(existing, info))
            return 0;  // the target is the source itself: "file copy" leaves it alone
    }
    mode_t mode = installedFileMode(info.st_mode, mask);
    int error = replaceFile(
        target, [&](int to) { return fillInstalledCopy(from.get(), info, to, trailer, mode); },
        false, [&](int dir, const std::string &name, std::string &temporary) {
            return takeStagedCopy(dir, name, info, trailer, temporary);
        });
    return error == 0 ? 0 : fail(failure, error, Failure::copying, source, target);
}

int writeFile(const std::string &path, const unsigned char *data, std::size_t length,
              Failure &failure) {
    mode_t mode = (S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) &
                  ~currentUmask();
    // The user's choice for the file, say private, stays: the mode of the
    // regular file itself, a link not followed, never that of what a link
    // leads to.
    struct stat existing;
    if (lookAtTarget(path, existing)) {
        if (S_ISDIR(existing.st_mode))
            return refuse(failure, Failure::isDirectory, Failure::changing, path);
        if (S_ISREG(existing.st_mode))
            mode = existing.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
    }
    int error = replaceFile(path, [&](int to) {
        int failure = writeAll(to, reinterpret_cast<const char *>(data), length);
        if (failure == 0 && fchmod(to, mode) != 0)
            failure = errno;
        return failure;
    });
    return error == 0 ? 0 : fail(failure, error, Failure::changing, path);
}

int readFile(const std::string &path, std::size_t limit, std::vector<unsigned char> &content,
             Failure &failure) {
    RegularFileCheck check;
    check.limit = static_cast<long long>(limit);
    Descriptor fd;
    struct stat info;
    if (int error = openRegularPath(path, true, check, fd, info, failure))
        return error;
    if (int error = readBounded(fd.get(), info.st_size, limit, content))
        return fail(failure, error, Failure::changing, path);
    if (content.size() > limit)
        return refuse(failure, Failure::tooLarge, Failure::changing, path);
    return 0;
}

int fingerprint(const std::string &path, const Trailer &trailer, long long &size,
                unsigned long &crc, Failure &failure) {
    Descriptor fd;
    struct stat info;
    if (int error = openRegularPath(path, true, RegularFileCheck(), fd, info, failure))
        return error;
    crc = crc32(0, Z_NULL, 0);
    size = 0;
    if (int error = addToFingerprint(fd.get(), crc, size))
        return fail(failure, error, Failure::changing, path);
    if (trailer.data != nullptr) {
        crc = crc32(crc, trailer.data, static_cast<uInt>(trailer.length));
        size += static_cast<long long>(trailer.length);
    }
    return 0;
}

int saveCopy(const std::string &path, std::string &saved, Failure &failure) {
    Descriptor dir;
    std::string name;
    if (int error = openParent(path, dir, name))
        return fail(failure, error, Failure::looking, path);
    Descriptor from;
    struct stat info;
    if (int error = openRegularFile(dir.get(), name, RegularFileCheck(), from, info, failure)) {
        failure.path = path;
        return error;
    }
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int error = EEXIST;
    for (int copy = 1; error == EEXIST && copy <= savedAttempts; ++copy) {
        saved = pathBeside(path, name, savedName(name, local, copy));
        if (lseek(from.get(), 0, SEEK_SET) != 0) {
            error = errno;
            break;
        }
        error = replaceFile(saved, [&](int to) {
            return fillCopy(from.get(), info, to, info.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO));
        }, true);
    }
    return error == 0 ? 0 : fail(failure, error, Failure::changing, path);
}

} // namespace homefiles
