// WdxFiberPool: started fibers parked in a loop that runs one job each time a fiber is
// switched in, handed out and taken back.
//
// acquire hands out an idle fiber (the longest idle first) or starts a new one, up to the
// maximum number of fibers in the process (liveFiberCount, which counts fibers made outside
// the pool too). The user gives the fiber its job with WdxFiber::execute; after the job the
// fiber puts itself back at the end of the idle list and parks. Once the pool stops it hands
// out nothing, and a fiber that finishes its job parks for good.
//
// The pool lock guards the idle list; the counts are atomic so readers need no lock. Nothing
// that runs on a pooled fiber may hold the pool lock.
#pragma once

#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/WdxFiber.h"

#include <atomic>
#include <cstdint>
#include <deque>

class WdxFiberPool {
public:
    // Empty, not stopped; `maximum` is compared without sign against liveFiberCount.
    explicit WdxFiberPool(int maximum);
    // stop, then releases every idle fiber. Fibers still out must not come back afterwards.
    virtual ~WdxFiberPool();
    WdxFiberPool(const WdxFiberPool&) = delete;
    WdxFiberPool& operator=(const WdxFiberPool&) = delete;

    // A started fiber parked at the top of its loop, counted busy; null when the pool is
    // stopped, when no fiber is idle and liveFiberCount is at the maximum, or when a new fiber
    // cannot be started (nothing is counted then). A new fiber is started on the calling
    // thread, under the pool lock.
    WdxFiberPtr acquire();

    // Resets the fiber and appends it to the idle list (busy - 1, idle + 1). Nothing for null.
    // Pooled fibers call it themselves after each job.
    void giveBack(WdxFiber* fiber);

    // With i idle and b busy fibers: when i > 10, i > b and i > 4 × b, releases the i - 4 × b
    // longest idle ones.
    void trimIdle();

    // Stops handing out fibers and waits up to 10 s (checking every 20 ms) for the busy ones to
    // come back; fibers that do not stay out. A second call returns at once.
    void stop();

    // The routine of every pooled fiber; `pool` is the WdxFiberPool.
    static void pooledFiberMain(void* pool);

    int32_t getIdleCount() const;
    int32_t getBusyCount() const;
    int32_t getMaximum() const;
    bool isStopped() const;

    // Test hook: the total time stop waits, in milliseconds.
    void setStopWaitForTest(int milliseconds);

private:
    // giveBack that also tells whether the pool was stopped when the fiber went back, read
    // under the same lock, so a fiber never parks for good while it can still be handed out.
    bool takeBack(WdxFiber* fiber);

    std::atomic<bool> m_stop;
    mutable ArThreadOnlyMutex m_lock; // guards m_idle
    std::deque<WdxFiberPtr> m_idle;   // oldest first
    std::atomic<int32_t> m_idleCount;
    std::atomic<int32_t> m_busyCount;
    const int32_t m_maximum;
    ArConditionSignal m_cameBack; // wakes a stop that waits for busy fibers
    std::atomic<int> m_stopWaitMs;
};
