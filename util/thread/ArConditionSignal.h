// ArConditionSignal: an auto-reset signal used together with an IMutex.
//
// A signal lets exactly one wait through: it wakes one waiter, or, when nobody waits, stays
// set until the next wait, which then returns at once. Signals are not counted (a second signal
// before anyone passed changes nothing), so a waiter re-checks its own state under the mutex
// after every return. To wake several waiters, let each woken one signal the next.
// Non-copyable.
#pragma once

#include "util/thread/IMutex.h"

#include <atomic>
#include <chrono>
#include <cstdint>

class ArConditionSignal {
public:
    // Wait results.
    static constexpr int Failed = 0;
    static constexpr int Signalled = 1;
    static constexpr int TimedOut = 2;

    // The millisecond time-out that waits without limit (any negative value does).
    static constexpr int Infinite = -1;

    // A count of 100-ns units in a signed 32-bit integer (up to about 214.7 s).
    using Duration = std::chrono::duration<int32_t, std::ratio<1, 10000000>>;

    // Created not signalled.
    ArConditionSignal();
    virtual ~ArConditionSignal();
    ArConditionSignal(const ArConditionSignal&) = delete;
    ArConditionSignal& operator=(const ArConditionSignal&) = delete;

    // Unlocks `mutex` (one level), waits for a signal without limit, locks `mutex` again.
    // Signalled or Failed. When the unlock fails (the caller did not hold `mutex`) the result is
    // Failed at once, without waiting and without locking.
    int wait(IMutex& mutex);

    // The same with a time-out in milliseconds, measured on the monotonic clock: 0 only takes a
    // signal already set; negative waits without limit. Signalled, TimedOut or Failed; the
    // mutex is locked again whatever the result (unless its unlock failed, as above).
    int wait(IMutex& mutex, int milliseconds);

    // The same with the time-out given as a duration (see toMilliseconds).
    int wait(IMutex& mutex, Duration timeout);

    // Sets the signal and wakes one waiter; true.
    bool signal();

    // The futex word: 1 while set, 0 otherwise.
    const std::atomic<uint32_t>& getHandle() const;

    // Whole milliseconds of a duration: units / 10 / 1000, each step rounding toward zero.
    // A negative duration counts as 0 (already over), never as "no limit".
    static int toMilliseconds(Duration timeout);

private:
    std::atomic<uint32_t> m_word;
    std::atomic<uint32_t> m_sleepers; // threads inside the futex wait, or about to enter it
};
