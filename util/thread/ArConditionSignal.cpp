#include "util/thread/ArConditionSignal.h"

#include "util/platform/ArFutex.h"

#include <ctime>

namespace {

int64_t monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

ArConditionSignal::ArConditionSignal() : m_word(0), m_sleepers(0) {}

ArConditionSignal::~ArConditionSignal() = default;

int ArConditionSignal::wait(IMutex& mutex)
{
    return wait(mutex, Infinite);
}

int ArConditionSignal::wait(IMutex& mutex, int milliseconds)
{
    if (!mutex.unlock())
        return Failed;
    const bool limited = milliseconds >= 0;
    const int64_t deadline = limited ? monotonicNs() + static_cast<int64_t>(milliseconds) * 1000000 : 0;
    int result = Failed;
    for (;;) {
        // Taking the signal resets it, so exactly one waiter passes per signal.
        uint32_t set = 1;
        if (m_word.compare_exchange_strong(set, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
            result = Signalled;
            break;
        }
        int64_t remaining = -1;
        if (limited) {
            remaining = deadline - monotonicNs();
            if (remaining <= 0) {
                result = TimedOut;
                break;
            }
        }
        // Sleeps only while the word is still 0; a signal given since the exchange above makes
        // the call return at once. Wake-ups, spurious returns, EINTR and time-outs all loop back
        // to the exchange and the deadline.
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        const arfutex::WaitResult slept = arfutex::wait(m_word, 0, remaining);
        m_sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (slept == arfutex::WaitResult::Failed) {
            result = Failed;
            break;
        }
    }
    mutex.lock();
    return result;
}

int ArConditionSignal::wait(IMutex& mutex, Duration timeout)
{
    return wait(mutex, toMilliseconds(timeout));
}

bool ArConditionSignal::signal()
{
    // Either this thread sees the sleeper count raised, or the sleeper's futex call sees the
    // word set and does not sleep (both sides are sequentially consistent), so the wake
    // system call can be skipped when nobody sleeps.
    m_word.store(1, std::memory_order_seq_cst);
    if (m_sleepers.load(std::memory_order_seq_cst) != 0)
        arfutex::wake(m_word, 1);
    return true;
}

const std::atomic<uint32_t>& ArConditionSignal::getHandle() const
{
    return m_word;
}

int ArConditionSignal::toMilliseconds(Duration timeout)
{
    const int32_t units = timeout.count();
    return units <= 0 ? 0 : units / 10 / 1000;
}
