// ArThreadOnlyMutex: the recursive in-process mutex that the rest of the system uses.
//
// The owning thread may lock again; each lock needs one unlock, on the thread that locked.
// The owner is checked before anything is released, so an unlock from another thread is
// reported and refused instead of corrupting the lock. May be held across an
// ArConditionSignal wait (the wait releases it, once).
#pragma once

#include "util/thread/IMutex.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class ArThreadOnlyMutex : public IMutex {
public:
    // `tracked` marks the mutex for per-thread lock tracking, which is switched off in this
    // system: the flag is kept for inspection and has no effect.
    explicit ArThreadOnlyMutex(bool tracked = false);
    ~ArThreadOnlyMutex() override;

    // Blocks until the calling thread owns the mutex (at once when it already does); true.
    bool lock() override;

    // Gives one level up. When the calling thread does not own the mutex: a failed check is
    // reported, the mutex is left as it is (its owner keeps it) and the result is false.
    bool unlock() override;

    // Stored for inspection only; the lock does not spin.
    void setSpinCount(int count) override;
    int getSpinCount() const;

    bool isTracked() const;

    // Thread id (arCurrentThreadId) of the owner, 0 while free. A hint for other threads.
    int32_t getOwnerThreadId() const;
    // True when the calling thread holds the mutex (exact for the calling thread).
    bool isLockedByCurrentThread() const;

protected:
    // Lock-tracking hooks, run after a lock and before an unlock under the mutex. Tracking is
    // off, so they do nothing.
    virtual void noteLocked();
    virtual void noteUnlocked();

private:
    std::recursive_mutex m_mutex;
    // Written only by the owner while it holds m_mutex; read by anyone. A thread can only ever
    // read its own id back from here, so relaxed order is enough for the owner check.
    std::atomic<int32_t> m_owner;
    int32_t m_depth; // guarded by m_mutex
    std::atomic<int> m_spinCount;
    const bool m_tracked;
};
