/*
 * Wraps the futex system call in private forms for words used within one process and shared forms
 * for words that several processes map. Both go through waitOn and wakeOn, which turn the kernel's
 * answer into a WaitResult or a count.
 */
#include "util/platform/ArFutex.h"

#include <cerrno>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word must be a plain 32-bit word");

namespace arfutex {
namespace {

uint32_t* rawWord(std::atomic<uint32_t>& word)
{
    return reinterpret_cast<uint32_t*>(&word);
}

WaitResult waitOn(uint32_t* word, int op, uint32_t expected, int64_t timeoutNs)
{
    timespec relative{};
    timespec* timeout = nullptr;
    // A negative time-out leaves the pointer null and waits without limit; 0 expires at once.
    // 1500000000 becomes 1 s and 500000000 ns.
    if (timeoutNs >= 0) {
        relative.tv_sec = static_cast<time_t>(timeoutNs / 1000000000);
        relative.tv_nsec = static_cast<long>(timeoutNs % 1000000000);
        timeout = &relative;
    }
    // FUTEX_WAIT measures a relative time-out on CLOCK_MONOTONIC.
    const long rc = ::syscall(SYS_futex, word, op, expected, timeout, nullptr, 0);
    if (rc == 0)
        return WaitResult::Woken;
    switch (errno) {
    // The word no longer held `expected`, so the thread never slept.
    case EAGAIN:
        return WaitResult::Mismatch;
    case ETIMEDOUT:
        return WaitResult::TimedOut;
    case EINTR:
        return WaitResult::Interrupted;
    default:
        return WaitResult::Failed;
    }
}

int wakeOn(uint32_t* word, int op, int count)
{
    const long rc = ::syscall(SYS_futex, word, op, count, nullptr, nullptr, 0);
    return rc < 0 ? -1 : static_cast<int>(rc);
}

} // namespace

WaitResult wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs)
{
    // Private waits are woken only by private wakes, so one word must not mix wait with
    // wakeShared.
    return waitOn(rawWord(word), FUTEX_WAIT_PRIVATE, expected, timeoutNs);
}

int wake(std::atomic<uint32_t>& word, int count)
{
    return wakeOn(rawWord(word), FUTEX_WAKE_PRIVATE, count);
}

WaitResult waitShared(uint32_t* word, uint32_t expected, int64_t timeoutNs)
{
    return waitOn(word, FUTEX_WAIT, expected, timeoutNs);
}

int wakeShared(uint32_t* word, int count)
{
    return wakeOn(word, FUTEX_WAKE, count);
}

} // namespace arfutex
