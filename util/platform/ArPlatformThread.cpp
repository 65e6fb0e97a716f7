#include "util/platform/ArPlatformThread.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>

namespace arplatform {
namespace {

std::atomic<bool> g_startFails{false};
std::atomic<SleepObserver> g_sleepObserver{nullptr};

// Lives on the creator's stack for as long as the creator waits for the new thread's id.
struct Launch {
    ThreadBody body;
    void* arg;
    uint32_t threadId;
    sem_t started;
};

void* launchThread(void* p)
{
    Launch* launch = static_cast<Launch*>(p);
    const ThreadBody body = launch->body;
    void* const arg = launch->arg;
    launch->threadId = static_cast<uint32_t>(::gettid());
    // The creator may leave (and its stack with the launch record) as soon as this is posted.
    ::sem_post(&launch->started);
    body(arg);
    return nullptr;
}

} // namespace

uint32_t startThread(ThreadBody body, void* arg)
{
    if (g_startFails.load(std::memory_order_relaxed)) {
        errno = EAGAIN;
        return 0;
    }
    Launch launch{body, arg, 0, {}};
    if (::sem_init(&launch.started, 0, 0) != 0)
        return 0;
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc == 0) {
        rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0)
            rc = ::pthread_create(&thread, &attr, &launchThread, &launch);
        ::pthread_attr_destroy(&attr);
    }
    uint32_t threadId = 0;
    if (rc == 0) {
        while (::sem_wait(&launch.started) != 0 && errno == EINTR) {
        }
        threadId = launch.threadId;
    }
    ::sem_destroy(&launch.started);
    if (rc != 0)
        errno = rc;
    return threadId;
}

uint32_t currentProcessId()
{
    return static_cast<uint32_t>(::getpid());
}

void sleepMilliseconds(int64_t milliseconds)
{
    SleepObserver observer = g_sleepObserver.load(std::memory_order_acquire);
    if (observer != nullptr && !observer(milliseconds))
        return;
    if (milliseconds <= 0) {
        ::sched_yield();
        return;
    }
    // An absolute deadline, so a sleep resumed after a signal does not start its time again.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_nsec -= 1000000000L;
        ++deadline.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void setThreadStartFailsForTest(bool fail)
{
    g_startFails.store(fail, std::memory_order_relaxed);
}

SleepObserver setSleepObserverForTest(SleepObserver observer)
{
    return g_sleepObserver.exchange(observer, std::memory_order_acq_rel);
}

} // namespace arplatform
