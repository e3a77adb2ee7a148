#include "installer/homefiles/Durability.h"

#include "installer/homefiles/Directories.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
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

namespace {

// The polls while the thread syncs come this often; the Counter itself
// calls its script no more often than it wants to.
const long pollNanoseconds = 2000000;

struct FileSystemSync {
    int fd;
    int error = 0;
    std::atomic<bool> done{false};
};

void *syncOnThread(void *argument) {
    FileSystemSync *sync = static_cast<FileSystemSync *>(argument);
    sync->error = syncfs(sync->fd) == 0 ? 0 : errno;
    sync->done.store(true);
    return nullptr;
}

} // namespace

int syncFileSystem(int fd, Counter *counter) {
    FileSystemSync sync;
    sync.fd = fd;
    pthread_t thread;
    if (counter == nullptr || pthread_create(&thread, nullptr, syncOnThread, &sync) != 0) {
        syncOnThread(&sync);
        return sync.error;
    }
    bool going = true;
    const struct timespec pause = {0, pollNanoseconds};
    while (!sync.done.load()) {
        nanosleep(&pause, nullptr);
        if (going && !sync.done.load())
            going = polled(counter);
    }
    pthread_join(thread, nullptr);
    return going ? sync.error : ECANCELED;
}

} // namespace homefiles
