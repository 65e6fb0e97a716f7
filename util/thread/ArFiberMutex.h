// ArFiberMutex: a recursive mutex owned by a worker (a fiber or a thread) instead of a thread.
//
// A waiter is suspended through its IWorker, so a fiber that waits gives its thread back and a
// fiber that moves to another thread while holding the mutex still owns it. The inner lock
// guards only bookkeeping and is never held across a suspend. Unlocking hands ownership
// straight to the longest waiter (first come, first served); the mutex is never free while
// anyone waits. A waiter whose resume fails is dropped from the queue and the next one gets
// the mutex.
#pragma once

#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/IMutex.h"
#include "util/thread/IWorker.h"

#include <cstdint>

class ArFiberMutex : public IMutex {
public:
    // Free, nobody waiting.
    ArFiberMutex();
    // Waiters are not touched: destroy the mutex only when nobody holds or waits for it.
    ~ArFiberMutex() override;
    ArFiberMutex(const ArFiberMutex&) = delete;
    ArFiberMutex& operator=(const ArFiberMutex&) = delete;

    // Blocks (suspends the calling worker) until the calling worker owns the mutex; at once when
    // it is free or already the caller's. Always true.
    bool lock() override;

    // Gives one level up; the last level hands the mutex to the first waiter that can be
    // resumed, or frees it. When the caller is not the owner (the mutex is free, or held by
    // another worker): a failed check is reported, nothing changes and the result is false.
    bool unlock() override;

    // Forwards to the inner lock.
    void setSpinCount(int count) override;

    // Inspection, each read under the inner lock: the owner (null while free), the number of
    // levels held beyond the first, and the number of workers waiting.
    IWorker* getOwner() const;
    int32_t getRecursion() const;
    int32_t getWaiterCount() const;

private:
    // Appends `worker`, unlocks the inner lock, suspends until handed the mutex, locks it again.
    void waitForHandOver(IWorker* worker, bool isFiber);
    // The first waiter, taken off the queue, or null.
    IWorker* popFirstWaiter();

    mutable ArThreadOnlyMutex m_inner; // guards everything below
    IWorker* m_owner;
    IWorker::WaitLink m_head; // sentinels of the waiting queue
    IWorker::WaitLink m_tail;
    int32_t m_recursion;
    int32_t m_waiters;
};
