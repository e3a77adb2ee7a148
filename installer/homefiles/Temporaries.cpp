#include "installer/homefiles/Temporaries.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Durability.h"
#include "installer/homefiles/Failure.h"
#include "installer/homefiles/Lock.h"
#include "installer/homefiles/Removal.h"
#include "installer/homefiles/TreeWalk.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homefiles {

namespace {

const char temporaryMark[] = ".kivo-setup-tmp-";
const char setAsideMark[] = ".kivo-setup-old-";
const char backupMark[] = ".kivo-setup-bak-";
// The marks have the same length.
const std::size_t markLength = sizeof temporaryMark - 1;
const std::size_t randomLength = 24;
const char randomLetters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const std::size_t randomLetterCount = sizeof randomLetters - 1;
// Attempts at a free name before giving up with EEXIST.
const int temporaryAttempts = 100;

const char *markOf(TemporaryKind kind) {
    switch (kind) {
    case TemporaryKind::tmp:
        return temporaryMark;
    case TemporaryKind::setAside:
        return setAsideMark;
    case TemporaryKind::backup:
        break;
    }
    return backupMark;
}

bool isRandomLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= '0' && c <= '9');
}

// A new name of `kind` beside `name`, in `temporary`, its letters drawn
// from the kernel's random bytes without waiting for them.  Returns 0 or
// the errno value of getrandom: EAGAIN before the kernel has gathered
// enough entropy (early at boot), ENOSYS where the call is refused.  A
// short read, which the kernel does not give for so few bytes, counts as
// EAGAIN.
int temporaryNameFor(const std::string &name, TemporaryKind kind, std::string &temporary) {
    unsigned char bytes[randomLength];
    ssize_t got = getrandom(bytes, randomLength, GRND_NONBLOCK);
    if (got < 0)
        return errno;
    if (got != static_cast<ssize_t>(randomLength))
        return EAGAIN;
    temporary = name + markOf(kind);
    for (unsigned char byte : bytes)
        temporary += randomLetters[byte % randomLetterCount];
    return 0;
}

// Whether `entry` is a name that temporaryNameFor(name, kind) makes.
bool isTemporaryOf(const std::string &entry, const std::string &name, TemporaryKind kind) {
    if (entry.size() != name.size() + markLength + randomLength ||
        entry.compare(0, name.size(), name) != 0 ||
        entry.compare(name.size(), markLength, markOf(kind)) != 0)
        return false;
    return std::all_of(entry.end() - randomLength, entry.end(), isRandomLetter);
}

// Whether the entry `name` of `dir` is one this program made: a temporary
// of `target` of `kind`, owned by the process's user.
bool isOwnTemporary(int dir, const std::string &name, const std::string &target,
                    TemporaryKind kind) {
    struct stat info;
    return isTemporaryOf(name, target, kind) &&
           fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           info.st_uid == geteuid();
}

// Calls act(name) for each entry of `dir` but `skip` that is the process's
// own temporary of `target` of `kind`, each looked at just before, until
// act returns false.
template <typename Act>
void forEachOwnTemporary(int dir, const std::string &target, TemporaryKind kind,
                         const std::string &skip, Act act) {
    std::vector<DirectoryEntry> entries;
    readDirectory(dir, entries);
    for (const DirectoryEntry &entry : entries)
        if (entry.name != skip && isOwnTemporary(dir, entry.name, target, kind) &&
            !act(entry.name))
            return;
}

// The target `name` would be a temporary of, were it one.
std::string targetOf(const std::string &name) {
    std::size_t suffix = markLength + randomLength;
    return name.size() <= suffix ? std::string() : name.substr(0, name.size() - suffix);
}

void requireLock() {
    if (!installationLocked())
        HOMEFILES_BUG("temporaries swept without the installation lock");
}

} // namespace

bool isTemporaryName(const std::string &name) {
    std::string target = targetOf(name);
    return !target.empty() && (isTemporaryOf(name, target, TemporaryKind::tmp) ||
                               isTemporaryOf(name, target, TemporaryKind::setAside) ||
                               isTemporaryOf(name, target, TemporaryKind::backup));
}

int createTemporaryFile(int dir, const std::string &name, std::string &temporary, int &fd) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        if (int error = temporaryNameFor(name, TemporaryKind::tmp, temporary))
            return error;
        fd = openat(dir, temporary.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (fd >= 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

int createTemporaryDirectory(int dir, const std::string &name, std::string &temporary,
                             int &fd) {
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        if (int error = temporaryNameFor(name, TemporaryKind::tmp, temporary))
            return error;
        if (mkdirat(dir, temporary.c_str(), S_IRWXU) == 0) {
            fd = openat(dir, temporary.c_str(), directoryFlags | O_NOFOLLOW);
            return fd >= 0 ? 0 : errno;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Whether an error says only that the file system does not know a flag of
// renameat2.
bool renameFlagUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

int renameNoReplace(int dir, const std::string &from, const std::string &to) {
    if (renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (!renameFlagUnsupported(errno))
        return errno;
    struct stat info;
    if (fstatat(dir, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return EEXIST;
    if (errno != ENOENT)
        return errno;
    return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

int renameToTemporary(int dir, const std::string &name, TemporaryKind kind,
                      std::string &temporary, const std::string &from) {
    const std::string &moved = from.empty() ? name : from;
    for (int attempt = 0; attempt < temporaryAttempts; ++attempt) {
        if (int error = temporaryNameFor(name, kind, temporary))
            return error;
        int error = renameNoReplace(dir, moved, temporary);
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int renameForRemoval(int dir, const std::string &name, std::string &temporary) {
    std::string target = targetOf(name);
    if (!target.empty() && isTemporaryOf(name, target, TemporaryKind::tmp)) {
        temporary = name;
        return 0;
    }
    bool setAside = !target.empty() && (isTemporaryOf(name, target, TemporaryKind::setAside) ||
                                        isTemporaryOf(name, target, TemporaryKind::backup));
    if (int error = renameToTemporary(dir, setAside ? target : name, TemporaryKind::tmp,
                                      temporary, name))
        return error;
    // Journalling file systems keep the rename before the removals that
    // follow; one that does not must not be left to choose.
    return setAside ? syncDirectory(dir) : 0;
}

int sweepTemporaries(int dir, const std::string &name, Counter *counter) {
    requireLock();
    if (installationLockLost())
        return ENOLCK;
    int error = 0;
    forEachOwnTemporary(dir, name, TemporaryKind::tmp, std::string(),
                        [&](const std::string &entry) {
                            error = removeEntry(dir, entry, counter) == ECANCELED ? ECANCELED : 0;
                            return error == 0;
                        });
    return error;
}

void sweepSetAside(int dir, const std::string &name, const std::string &keep) {
    requireLock();
    if (installationLockLost())
        return;
    forEachOwnTemporary(dir, name, TemporaryKind::setAside, keep, [&](const std::string &entry) {
        std::string temporary;
        if (renameForRemoval(dir, entry, temporary) == 0)
            removeEntry(dir, temporary);
        return true;
    });
}

bool findSetAside(int dir, const std::string &name, std::string &found,
                  TemporaryKind kind, bool files) {
    found.clear();
    forEachOwnTemporary(dir, name, kind, std::string(),
                        [&](const std::string &entry) {
                            struct stat info;
                            if (fstatat(dir, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                                !(files ? S_ISREG(info.st_mode) : S_ISDIR(info.st_mode)))
                                return true;
                            found = entry;
                            return false;
                        });
    return !found.empty();
}

} // namespace homefiles
