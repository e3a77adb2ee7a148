#include "installer/homefiles/LockRenewal.h"

#include "installer/homefiles/LockRecord.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace homefiles {

namespace {

// What the thread works with.  It is made by startRenewal and deleted by
// stopRenewal after the thread ended; a program that exits meanwhile
// leaves it to the end of the process.
struct Renewal {
    int dir = -1;
    std::string name;
    std::string text;
    pthread_t thread;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake;
    bool stopping = false;  // under mutex
};

Renewal *current = nullptr;
std::atomic<bool> lost{false};

// Waits until the next renewal is due or stopRenewal is called.  Returns
// whether to renew.
bool waitForNextRenewal(Renewal &renewal) {
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    due.tv_sec += renewalSeconds;
    pthread_mutex_lock(&renewal.mutex);
    while (!renewal.stopping &&
           pthread_cond_timedwait(&renewal.wake, &renewal.mutex, &due) != ETIMEDOUT) {
    }
    bool renew = !renewal.stopping;
    pthread_mutex_unlock(&renewal.mutex);
    return renew;
}

void *renewOnThread(void *argument) {
    Renewal &renewal = *static_cast<Renewal *>(argument);
    while (waitForNextRenewal(renewal)) {
        // A failure (a server that does not answer for a while) is tried
        // again at the next renewal.
        bool gone;
        rewriteRecord(renewal.dir, renewal.name.c_str(), renewal.text, gone);
        if (gone) {
            lost.store(true);
            break;
        }
    }
    return nullptr;
}

} // namespace

int startRenewal(int dir, const std::string &name, const std::string &text) {
    if (current != nullptr)
        return 0;
    Renewal *renewal = new Renewal;
    renewal->name = name;
    renewal->text = text;
    renewal->dir = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&renewal->wake, &attributes);
    pthread_condattr_destroy(&attributes);
    int error = renewal->dir < 0 ? errno : 0;
    lost.store(false);
    if (error == 0)
        error = pthread_create(&renewal->thread, nullptr, renewOnThread, renewal);
    if (error != 0) {
        if (renewal->dir >= 0)
            close(renewal->dir);
        pthread_cond_destroy(&renewal->wake);
        delete renewal;
        return error;
    }
    current = renewal;
    return 0;
}

void stopRenewal() {
    if (current == nullptr)
        return;
    pthread_mutex_lock(&current->mutex);
    current->stopping = true;
    pthread_cond_signal(&current->wake);
    pthread_mutex_unlock(&current->mutex);
    pthread_join(current->thread, nullptr);
    close(current->dir);
    pthread_cond_destroy(&current->wake);
    delete current;
    current = nullptr;
}

bool renewalLost() { return lost.load(); }

} // namespace homefiles
