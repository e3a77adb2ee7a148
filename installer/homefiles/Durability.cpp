#include "installer/homefiles/Durability.h"

#include "installer/homefiles/Directories.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace homefiles {

int syncFile(int fd) { return fsync(fd) == 0 ? 0 : errno; }

int syncDirectory(int dir) {
    if (fsync(dir) == 0)
        return 0;
    if (errno == EINVAL)
        return 0;
    if (errno != EBADF)
        return errno;
    // An O_PATH descriptor: fsync needs one open for reading.
    int readable = openat(dir, ".", directoryFlags);
    if (readable < 0)
        return 0;
    int error = fsync(readable) == 0 || errno == EINVAL ? 0 : errno;
    close(readable);
    return error;
}

int syncName(int dir, const std::string &name) {
    if (int error = syncDirectory(dir))
        return error;
    struct statfs info;
    if (fstatfs(dir, &info) != 0 || info.f_type != FUSE_SUPER_MAGIC)
        return 0;
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int error = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    close(fd);
    return error;
}

void startWriteback(int fd, off_t offset, off_t length) {
    sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

namespace {

// Blocks every signal while it lives, so that the threads started
// meanwhile take none: they are the main thread's to handle.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SignalsBlocked(const SignalsBlocked &) = delete;
    SignalsBlocked &operator=(const SignalsBlocked &) = delete;

private:
    sigset_t old_;
};

// The polls while the threads sync come this often; the Counter itself
// calls its script no more often than it wants to.
const auto pollInterval = std::chrono::milliseconds(2);

// How many syncs are in flight at once.  A file system commits the syncs
// that come together in one go (ext4 one journal commit and one flush of
// the disk's cache for all of them), and a network file system has the
// server's round trips overlap; DirectoryReplacement.cpp's syncStaged
// says what that gains.
const int syncThreads = 32;

// Read-only is enough for fsync; a link or a named pipe swapped in for
// an entry is neither followed nor waited on.
int syncEntry(int root, const WrittenEntry &entry) {
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = openat(root, entry.path.c_str(), entry.directory ? flags | O_DIRECTORY : flags);
    if (fd < 0)
        return errno;
    int error = fsync(fd) == 0 || (entry.directory && errno == EINVAL) ? 0 : errno;
    close(fd);
    return error;
}

// Waits until the data of the file `entry` is written out, starting what
// is not yet under way (sync_file_range); a directory has none.
int waitForData(int root, const WrittenEntry &entry) {
    if (entry.directory)
        return 0;
    int fd = openat(root, entry.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = sync_file_range(fd, 0, 0,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                    SYNC_FILE_RANGE_WAIT_AFTER) == 0
                    ? 0
                    : errno;
    close(fd);
    return error;
}

// btrfs logs each fsync'd file with a flush of the disk of its own; on a
// file system that has held files before, fsyncs of many new files cost
// one such log commit each.  A commit of the file system's current
// transaction takes in every file whose data is written out by then, and
// an fsync then finds its file on the disk already.  So the data is
// written out first and one commit made (BTRFS_IOC_START_SYNC, which,
// unlike syncfs, writes out no other program's unwritten data), before
// the fsyncs, which stay what makes each entry durable.  Copy and sync of
// 5,000 files, 200 MiB, into a btrfs image on a loop device, the second
// tree on it, in seconds:
//
//                                        alone       beside 2 GiB unwritten
//   fsyncs, 32 at once                   2.8         -
//   syncfs                               0.14        0.9-1.7
//   data written out, commit, fsyncs     0.18-0.20   0.19-0.29
//
// (ext4 and XFS commit fsyncs that come together in one go already,
// DirectoryReplacement.cpp's syncStaged.)
bool commitsOnceFirst(int root) {
    struct statfs info;
    return fstatfs(root, &info) == 0 && info.f_type == BTRFS_SUPER_MAGIC;
}

// Commits the current transaction of the btrfs file system that holds
// `root` and waits for it.  An acceleration only: a failure is left to
// the fsyncs that follow.
void commitTransaction(int root) {
    __u64 transaction = 0;
    if (ioctl(root, BTRFS_IOC_START_SYNC, &transaction) == 0)
        ioctl(root, BTRFS_IOC_WAIT_SYNC, &transaction);
}

// The entries of a tree as their syncs become due: one whose entries are
// all synced may start.  Shared by the threads that sync them.
class TreeSync {
public:
    using SyncOne = int (*)(int root, const WrittenEntry &entry);

    TreeSync(int root, const WrittenTree &tree, SyncOne syncOne)
        : root_(root), syncOne_(syncOne), tree_(tree), holder_(tree.size(), -1), pending_(tree.size(), 0),
          left_(static_cast<long>(tree.size())) {
        std::unordered_map<std::string, long> directories;
        for (std::size_t i = 0; i < tree.size(); ++i)
            if (tree[i].directory)
                directories.emplace(tree[i].path, static_cast<long>(i));
        for (std::size_t i = 0; i < tree.size(); ++i) {
            auto found = directories.find(holderOf(tree[i].path));
            if (found != directories.end() && found->second != static_cast<long>(i)) {
                holder_[i] = found->second;
                ++pending_[found->second];
            }
        }
        for (std::size_t i = 0; i < tree.size(); ++i)
            if (pending_[i] == 0)
                due_.push_back(static_cast<long>(i));
    }

    // Syncs due entries until all are synced or the syncs are to stop.
    void work() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return over() || !due_.empty(); });
            if (over())
                return;
            long entry = due_.front();
            due_.pop_front();
            lock.unlock();
            int error = syncOne_(root_, tree_[entry]);
            lock.lock();
            done(entry, error);
        }
    }

    // Waits a while for the syncs to end; returns whether they have.
    bool waitOver(std::chrono::milliseconds interval) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, interval, [this] { return over(); });
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    int error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    static std::string holderOf(const std::string &path) {
        std::string::size_type slash = path.rfind('/');
        return slash == std::string::npos ? "." : path.substr(0, slash);
    }

    bool over() const { return left_ == 0 || stopping_; }

    void done(long entry, int error) {
        --left_;
        if (error != 0 && error_ == 0) {
            error_ = error;
            stopping_ = true;
        }
        long holder = holder_[entry];
        if (holder >= 0 && --pending_[holder] == 0)
            due_.push_back(holder);
        changed_.notify_all();
    }

    int root_;
    SyncOne syncOne_;
    const WrittenTree &tree_;
    // The index of the directory holding each entry, -1 for none listed.
    std::vector<long> holder_;
    // For each directory, its entries not yet synced.
    std::vector<long> pending_;
    std::deque<long> due_;
    long left_;
    int error_ = 0;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

void *workOnThread(void *sync) {
    static_cast<TreeSync *>(sync)->work();
    return nullptr;
}

// Starts up to `count` threads syncing.
std::vector<pthread_t> startThreads(TreeSync &sync, std::size_t count) {
    SignalsBlocked blocked;
    std::vector<pthread_t> threads;
    for (std::size_t i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, workOnThread, &sync) != 0)
            break;
        threads.push_back(thread);
    }
    return threads;
}

// Runs `syncOne` on each entry of `tree`, each directory after its
// entries, up to syncThreads at once, while polling `counter` (see
// syncTree).  Returns 0, ECANCELED, or the first failure's errno value.
int syncEach(int root, const WrittenTree &tree, TreeSync::SyncOne syncOne, Counter *counter) {
    TreeSync sync(root, tree, syncOne);
    std::vector<pthread_t> threads =
        startThreads(sync, std::min<std::size_t>(syncThreads, tree.size()));
    if (threads.empty()) {
        sync.work();
        return sync.error();
    }
    bool going = true;
    while (!sync.waitOver(pollInterval)) {
        if (going && !polled(counter)) {
            going = false;
            sync.stop();
        }
    }
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    return going ? sync.error() : ECANCELED;
}

} // namespace

void syncFiles(const std::vector<int> &fds, std::vector<int> &errors) {
    struct FileSync {
        int fd;
        int error;
    };
    std::vector<FileSync> syncs;
    for (int fd : fds)
        syncs.push_back({fd, 0});
    auto syncOne = [](void *job) -> void * {
        auto *sync = static_cast<FileSync *>(job);
        sync->error = syncFile(sync->fd);
        return nullptr;
    };
    std::vector<pthread_t> threads;
    {
        SignalsBlocked blocked;
        for (FileSync &sync : syncs) {
            pthread_t thread;
            if (pthread_create(&thread, nullptr, syncOne, &sync) != 0)
                break;
            threads.push_back(thread);
        }
    }
    // Those no thread took, here.
    for (std::size_t i = threads.size(); i < syncs.size(); ++i)
        syncOne(&syncs[i]);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    errors.clear();
    for (const FileSync &sync : syncs)
        errors.push_back(sync.error);
}

int syncTree(int root, const WrittenTree &tree, Counter *counter) {
    if (!tree.empty() && commitsOnceFirst(root)) {
        if (int error = syncEach(root, tree, waitForData, counter))
            return error;
        commitTransaction(root);
    }
    return syncEach(root, tree, syncEntry, counter);
}

} // namespace homefiles
