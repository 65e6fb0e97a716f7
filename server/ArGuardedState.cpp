/*
 * Implements a four-state word in which entering and marking are independent: a mark can be set or
 * cleared without disturbing an entry. Each test and its change share one lock, so two callers
 * cannot both see idle from tryEnter and both enter.
 */
#include "server/ArGuardedState.h"

#include "util/thread/ScopedMutexLock.h"

uint32_t ArGuardedState::tryEnter()
{
    ScopedMutexLock guard(&m_lock);
    const uint32_t previous = m_state;
    if (previous == kIdle)
        m_state = kEntered;
    return previous;
}

uint32_t ArGuardedState::mark()
{
    ScopedMutexLock guard(&m_lock);
    const uint32_t previous = m_state;
    if (previous == kIdle)
        m_state = kMarked;
    else if (previous == kEntered)
        m_state = kEnteredMarked;
    return previous;
}

uint32_t ArGuardedState::clearMark()
{
    ScopedMutexLock guard(&m_lock);
    const uint32_t previous = m_state;
    if (previous == kMarked)
        m_state = kIdle;
    else if (previous == kEnteredMarked)
        m_state = kEntered;
    return previous;
}

uint32_t ArGuardedState::state() const
{
    ScopedMutexLock guard(&m_lock);
    return m_state;
}

uint32_t ArGuardedState::compareExchange(std::atomic<uint32_t>& word, uint32_t expected, uint32_t desired)
{
    // A failed exchange writes the value found into `expected`, and a successful one leaves it
    // equal, so returning it is right both ways.
    word.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
    return expected;
}
