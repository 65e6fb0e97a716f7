// ArGuardedState: a small state word with its own lock.
//
// States: 0 idle, 1 entered, 2 marked, 3 entered and marked. Each operation changes the word
// under the lock and answers the state it found, so a caller knows whether its change
// happened. Thread-safe.
#pragma once

#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

class ArGuardedState {
public:
    static constexpr uint32_t kIdle = 0;
    static constexpr uint32_t kEntered = 1;
    static constexpr uint32_t kMarked = 2;
    static constexpr uint32_t kEnteredMarked = 3;

    ArGuardedState() = default;
    ArGuardedState(const ArGuardedState&) = delete;
    ArGuardedState& operator=(const ArGuardedState&) = delete;

    // 0 becomes 1; other states stay.
    uint32_t tryEnter();
    // 0 becomes 2 and 1 becomes 3; other states stay.
    uint32_t mark();
    // 2 becomes 0 and 3 becomes 1; other states stay.
    uint32_t clearMark();
    uint32_t state() const;

    // Stores `desired` in `word` when it holds `expected`; answers the value found.
    static uint32_t compareExchange(std::atomic<uint32_t>& word, uint32_t expected, uint32_t desired);

private:
    mutable ArThreadOnlyMutex m_lock;
    uint32_t m_state = kIdle; // guarded by m_lock
};
