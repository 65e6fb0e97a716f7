// ArAcceptLimiter: paces the accepts of one listening endpoint.
//
// After every accept attempt (refused clients included) the listener thread lets the limiter
// wait, so that accepts on the endpoint begin at least the interval apart on average: the
// time spent blocked in accept counts toward the interval, and a wait that ran long shortens
// the next one by its excess (the carry). An interval of 0 or less leaves accepts unpaced.
// Times come from one clock (arGetTickMs unless a test injects another); a clock that went
// back counts as no time elapsed.
//
// Threads: the endpoint's listener thread calls begin and wait; any thread may call stop,
// which ends a wait at once and every later one (the endpoint is closing).
#pragma once

#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

class ArAcceptLimiter {
public:
    // Milliseconds of some monotonic clock.
    using Clock = int64_t (*)();
    // The longest single wait; a longer one is a failed check and is cut to this.
    static constexpr int64_t kMaxWaitMs = 0x7FFFFFFF;

    // `clock` null: arGetTickMs.
    explicit ArAcceptLimiter(int64_t intervalMs = 0, Clock clock = nullptr);
    ArAcceptLimiter(const ArAcceptLimiter&) = delete;
    ArAcceptLimiter& operator=(const ArAcceptLimiter&) = delete;

    // Starts a new run with `intervalMs` and no carry, and clears a stop.
    void reset(int64_t intervalMs);
    // Notes the start of an accept attempt (only when the interval is above 0).
    void begin();
    // How long wait would sleep at `now` (ms), given the noted start and the carry: 0 when
    // unpaced or when the interval less the carry has already passed.
    int64_t pending(int64_t now) const;
    // Waits as pending says, on the limiter's own condition, then keeps as carry how much
    // longer than asked the wait took (0 when no wait was needed). Returns early, carry 0,
    // when stop was called. Answers the wait it asked for.
    int64_t wait();
    // Ends the current wait and every later one until reset.
    void stop();

    int64_t interval() const { return m_interval; }
    int64_t carry() const { return m_carry; }
    bool stopped() const { return m_stopped.load(); }

private:
    int64_t now() const;

    int64_t m_interval = 0;
    int64_t m_start = 0;
    int64_t m_carry = 0;
    Clock m_clock;
    std::atomic<bool> m_stopped{false};
    ArThreadOnlyMutex m_mutex;
    ArConditionSignal m_signal;
};
