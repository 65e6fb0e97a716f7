/*
 * Keeps accepts a set interval apart by sleeping off whatever part of it remains. begin stamps the
 * start, pending subtracts elapsed time and carry, and wait sleeps for the rest and stores its
 * overrun for the next round.
 */
#include "util/net/ArAcceptLimiter.h"

#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/thread/ScopedMutexLock.h"

ArAcceptLimiter::ArAcceptLimiter(int64_t intervalMs, Clock clock) : m_interval(intervalMs), m_clock(clock) {}

int64_t ArAcceptLimiter::now() const
{
    return m_clock ? m_clock() : arGetTickMs();
}

void ArAcceptLimiter::reset(int64_t intervalMs)
{
    ScopedMutexLock lock(&m_mutex);
    m_interval = intervalMs;
    m_start = 0;
    m_carry = 0;
    m_stopped = false;
}

void ArAcceptLimiter::begin()
{
    if (m_interval > 0)
        m_start = now();
}

int64_t ArAcceptLimiter::pending(int64_t at) const
{
    if (m_interval <= 0)
        return 0;
    // With an interval of 100, a carry of 20 and a start 30 ms ago, needed is 80 and the answer
    // 50.
    const int64_t elapsed = at > m_start ? at - m_start : 0;
    const int64_t needed = m_interval - m_carry;
    return elapsed >= needed ? 0 : needed - elapsed;
}

int64_t ArAcceptLimiter::wait()
{
    if (m_interval <= 0)
        return 0;
    const int64_t from = now();
    int64_t asked = pending(from);
    if (asked == 0) {
        m_carry = 0;
        return 0;
    }
    if (!AR_CHECK(asked <= kMaxWaitMs))
        asked = kMaxWaitMs;
    ScopedMutexLock lock(&m_mutex);
    // The condition is signalled only by stop; every return re-checks the flag and the time.
    for (;;) {
        // Tested under the mutex that stop holds, so a stop cannot slip in between this test and
        // the wait.
        if (m_stopped.load()) {
            m_carry = 0;
            return asked;
        }
        const int64_t t = now();
        const int64_t waited = t > from ? t - from : 0;
        if (waited >= asked) {
            // Asked for 50 but awake after 57, the carry becomes 7.
            m_carry = waited - asked;
            return asked;
        }
        m_signal.wait(m_mutex, static_cast<int>(asked - waited));
    }
}

void ArAcceptLimiter::stop()
{
    ScopedMutexLock lock(&m_mutex);
    m_stopped = true;
    m_signal.signal();
}
