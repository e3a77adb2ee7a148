#include "installer/homefiles/DirectoryCopy.h"

#include "installer/homefiles/Directories.h"
#include "installer/homefiles/Files.h"
#include "installer/homefiles/TreeWalk.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <unistd.h>

namespace homefiles {

namespace {

using Id = std::pair<dev_t, ino_t>;
using Listings = std::map<Id, std::vector<DirectoryEntry>>;

Id idOf(const struct stat &info) { return Id(info.st_dev, info.st_ino); }

bool contains(const std::vector<Id> &ids, const struct stat &info) {
    return std::find(ids.begin(), ids.end(), idOf(info)) != ids.end();
}

// Counts the regular files of a tree, links followed, as the copy will
// meet them; a loop of links ends the walk, and what cannot be read is
// left out: the copy reports it.  Keeps each listing it read whole.
class FileCount : public TreeWalk {
public:
    FileCount(Counter *counter, Listings &listings) : counter_(counter), listings_(listings) {}

    long long files = 0;

    int countRoot(int dir, const std::string &path) {
        struct stat info;
        if (fstat(dir, &info) != 0)
            return 0;
        around_.push_back(idOf(info));
        return leaveDirectory(walk(dir, path));
    }

protected:
    int list(int dir, const std::string &path, std::vector<DirectoryEntry> &entries) override {
        if (TreeWalk::list(dir, path, entries) == 0)
            listings_.emplace(around_.back(), entries);
        return 0;
    }

    int visit(int dir, const std::string &, DirectoryEntry &entry, int &inner) override {
        unsigned char type = typeBehindLinks(dir, entry);
        if (type == DT_REG)
            ++files;
        if (type != DT_DIR)
            return 0;
        Descriptor fd(openat(dir, entry.name.c_str(), directoryFlags));
        struct stat info;
        if (!fd.valid() || fstat(fd.get(), &info) != 0 || contains(around_, info))
            return 0;
        around_.push_back(idOf(info));
        inner = fd.release();
        return 0;
    }

    int leave(int, const std::string &, DirectoryEntry &, int error) override {
        return leaveDirectory(error);
    }

private:
    int leaveDirectory(int error) {
        around_.pop_back();
        return error != 0 || polled(counter_) ? error : ECANCELED;
    }

    Counter *counter_;
    Listings &listings_;
    // The directories around the one being counted.
    std::vector<Id> around_;
};

// The copy: a source directory and the directory of the copy it fills.
struct Level {
    Id source;
    mode_t mode;
    int to;
    std::string toPath;
    std::string written;  // toPath relative to the copy's root
};

class TreeCopy : public TreeWalk {
public:
    TreeCopy(mode_t mask, Counter *counter, Listings &listings, WrittenTree &written,
             Failure &failure)
        : mask_(mask), counter_(counter), listings_(listings), written_(written),
          failure_(failure) {}

    int copyRoot(int from, const struct stat &info, const std::string &fromPath, int to,
                 const std::string &toPath) {
        enter(info, to, toPath, ".");
        return leaveDirectory(walk(from, fromPath));
    }

protected:
    // Sorts the entries into regular files and directories, links
    // followed, before anything is copied; anything else fails the copy.
    // The directory gives their types, so that only links are looked at
    // here: what they are is checked again when they are opened.
    int list(int dir, const std::string &path, std::vector<DirectoryEntry> &entries) override {
        auto listed = listings_.find(levels_.back().source);
        if (listed != listings_.end()) {
            entries = std::move(listed->second);
            listings_.erase(listed);
        } else if (int error = readDirectory(dir, entries)) {
            return fail(failure_, error, Failure::readingDirectory, path);
        }
        std::sort(entries.begin(), entries.end(),
                  [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.name < b.name; });
        for (DirectoryEntry &entry : entries) {
            entry.type = typeBehindLinks(dir, entry);
            if (entry.type == DT_UNKNOWN)
                return refuse(failure_, Failure::neitherFileNorDirectory, Failure::copying,
                              join(path, entry.name));
        }
        std::stable_partition(entries.begin(), entries.end(),
                              [](const DirectoryEntry &entry) { return entry.type != DT_DIR; });
        return 0;
    }

    int visit(int dir, const std::string &path, DirectoryEntry &entry, int &inner) override {
        if (entry.type == DT_DIR)
            return makeDirectory(dir, join(path, entry.name), entry.name, inner);
        return copyFile(dir, join(path, entry.name), entry.name);
    }

    int leave(int, const std::string &, DirectoryEntry &, int error) override {
        return leaveDirectory(error);
    }

private:
    void enter(const struct stat &info, int to, const std::string &toPath,
               const std::string &written) {
        levels_.push_back({idOf(info), info.st_mode, to, toPath, written});
        struct stat made;
        if (fstat(to, &made) == 0)
            made_.push_back(idOf(made));
    }

    // The copy's directories stay private to the owner until they are
    // full; a tree of directories without files gets its calls too.
    int leaveDirectory(int error) {
        Level level = levels_.back();
        levels_.pop_back();
        if (error == 0 && !polled(counter_))
            error = refuse(failure_, Failure::stopped, Failure::copying, level.toPath);
        if (error == 0 && fchmod(level.to, installedDirectoryMode(level.mode, mask_)) != 0)
            error = fail(failure_, errno, Failure::settingMode, level.toPath);
        if (error == 0)
            written_.push_back({level.written, true});
        if (!levels_.empty())
            close(level.to);
        return error;
    }

    int makeDirectory(int fromParent, const std::string &fromPath, const std::string &name,
                      int &inner) {
        std::string toPath = join(levels_.back().toPath, name);
        Descriptor from(openat(fromParent, name.c_str(), directoryFlags));
        struct stat info;
        if (!from.valid() || fstat(from.get(), &info) != 0)
            return fail(failure_, errno, Failure::readingDirectory, fromPath);
        if (contains(ancestors(), info))
            return refuse(failure_, Failure::leadsBack, Failure::copying, fromPath);
        if (contains(made_, info))
            return refuse(failure_, Failure::leadsIntoCopy, Failure::copying, fromPath);
        int to = -1;
        if (mkdirat(levels_.back().to, name.c_str(), S_IRWXU) == 0)
            to = openat(levels_.back().to, name.c_str(), directoryFlags | O_NOFOLLOW);
        if (to < 0)
            return fail(failure_, errno, Failure::creatingDirectory, toPath);
        enter(info, to, toPath, writtenPath(name));
        inner = from.release();
        return 0;
    }

    int copyFile(int fromParent, const std::string &fromPath, const std::string &name) {
        std::string toPath = join(levels_.back().toPath, name);
        Descriptor from;
        struct stat info;
        if (int error = openRegular(fromParent, name, from, info, failure_)) {
            if (failure_.reason == Failure::notRegularFile)
                return refuse(failure_, Failure::neitherFileNorDirectory, Failure::copying,
                              fromPath);
            return fail(failure_, error, Failure::copying, fromPath, toPath);
        }
        int error = copyToNewFile(from.get(), info, levels_.back().to, name.c_str(),
                                  installedFileMode(info.st_mode, mask_));
        if (error != 0)
            return fail(failure_, error, Failure::copying, fromPath, toPath);
        written_.push_back({writtenPath(name), false});
        return counted(counter_) ? 0
                                 : refuse(failure_, Failure::stopped, Failure::copying, fromPath);
    }

    // The path of the entry `name` of the current directory of the copy,
    // relative to the copy's root.
    std::string writtenPath(const std::string &name) const {
        const std::string &holder = levels_.back().written;
        return holder == "." ? name : holder + "/" + name;
    }

    std::vector<Id> ancestors() const {
        std::vector<Id> ids;
        for (const Level &level : levels_)
            ids.push_back(level.source);
        return ids;
    }

    mode_t mask_;
    Counter *counter_;
    Listings &listings_;
    WrittenTree &written_;
    Failure &failure_;
    // The source directories around the one being copied (a link back to
    // one would make the copy endless) and the copy's.
    std::vector<Level> levels_;
    // Every directory of the copy so far: a link into the copy would make
    // it endless too.
    std::vector<Id> made_;
};

} // namespace

int copyTree(int from, const struct stat &info, const std::string &fromPath, int to,
             const std::string &toPath, mode_t mask, Counter *counter, WrittenTree &written,
             Failure &failure) {
    Listings listings;
    FileCount count(counter, listings);
    if (count.countRoot(from, fromPath) != 0 || (counter && !counter->begin(count.files)))
        return refuse(failure, Failure::stopped, Failure::copying, fromPath);
    TreeCopy copy(mask, counter, listings, written, failure);
    if (int error = copy.copyRoot(from, info, fromPath, to, toPath))
        return error;
    if (counter && !counter->report())
        return refuse(failure, Failure::stopped, Failure::copying, fromPath);
    return 0;
}

} // namespace homefiles
