// ArFutex: the wait and wake calls on a 32-bit futex word of this process.
//
// The word is an ordinary std::atomic<uint32_t>; the caller owns its meaning. These calls only
// put threads to sleep on it and wake them, so they carry no ordering of their own: callers
// publish through the atomic (release store, acquire read) and use the futex for sleeping.
#pragma once

#include <atomic>
#include <cstdint>

namespace arfutex {

enum class WaitResult {
    Woken,       // a wake call, or a spurious return: the caller re-reads the word
    Mismatch,    // the word did not hold `expected` when the call began
    TimedOut,    // the time-out elapsed
    Interrupted, // a signal handler ran (EINTR)
    Failed       // any other error; errno tells which
};

// Sleeps while `word` holds `expected`, for at most `timeoutNs` nanoseconds measured on the
// monotonic clock; a negative time-out sleeps without limit. Returns at once with Mismatch when
// the word already differs. Callers loop: every result but Failed may be followed by a retry.
WaitResult wait(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs);

// Wakes up to `count` threads sleeping on `word`; returns how many were woken, or -1 on error.
int wake(std::atomic<uint32_t>& word, int count);

// The same two calls on a word in memory that other processes map too (a shared file
// mapping): the kernel keys the sleepers by the file, not by this process. Access the word
// itself through std::atomic_ref.
WaitResult waitShared(uint32_t* word, uint32_t expected, int64_t timeoutNs);
int wakeShared(uint32_t* word, int count);

} // namespace arfutex
