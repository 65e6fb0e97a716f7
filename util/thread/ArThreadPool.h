// ArThreadPool: work items run on a set of worker threads that grows from a minimum to a
// maximum while work piles up and shrinks back when the extra workers stay idle.
//
// The constructor starts the core workers (through arCreateThread); they live until the pool
// stops. Growth happens only when a worker takes an item while every live worker is busy and
// more items wait: then one extra worker starts, and it ends after the idle time-out without
// work. Items run outside the pool's lock, in parallel, taken from the front of the queue in
// arrival order. An ArThrowable or std::exception that leaves an item's run is reported (the
// uncaught-exception event, parameter "ArThreadPool::run"); the worker deletes the item and
// goes on.
//
// A pool with maximum 0 (or below) has no workers and runs each item at once on the posting
// thread. A pool that has no live worker when an item is posted (minimum 0, or its starts
// failed) starts one extra worker for it.
//
// Owners delete a pool only after stop returned true. A pool destroyed without a stop reports
// a failed check and stops itself; when workers are still alive after that, its shared state
// is left allocated for them (deliberately leaked) instead of being freed under their feet.
//
// Every worker runs the worker-exit hook on its way out (see setWorkerExitHook).
#pragma once

#include "util/thread/ArThreadPoolHandler.h"

#include <cstdint>

class ArThreadPool {
public:
    // Runs on each worker thread as its last step in the pool (the TLS layer points it at its
    // per-thread clean-up). Process-wide; none by default.
    using WorkerExitHook = void (*)();
    // Installs `hook` (null: none) and returns the previous one.
    static WorkerExitHook setWorkerExitHook(WorkerExitHook hook);

    // Starts `minThreads` core workers at once; a start that fails is skipped. When either
    // count is above 0, a maximum below 2 becomes 1 and then a maximum below the minimum
    // becomes the minimum (so (2, 1) runs with maximum 2); with both 0 or below nothing starts
    // and the maximum stays. `idleTimeoutMs` is how long an extra worker waits for work before
    // it ends (600000 when 0). `unused` and `spareFlag` are kept and never read. There is no
    // queue limit, so `blockWhenFull` changes nothing.
    ArThreadPool(int minThreads, int maxThreads, int unused, int idleTimeoutMs, bool blockWhenFull,
                 uint8_t spareFlag);

    // For tests of the full-queue rules: the same with a queue limit (-1: none). With
    // `blockWhenFull` a thread that is not one of the pool's workers waits in post while the
    // queue is full; without it a full queue refuses the item.
    struct QueueLimitForTest {
        int limit;
    };
    ArThreadPool(int minThreads, int maxThreads, int unused, int idleTimeoutMs, bool blockWhenFull,
                 uint8_t spareFlag, QueueLimitForTest queueLimit);

    // Stops the pool (stop(true, 30000)) when nobody did, with a failed check; see the banner.
    virtual ~ArThreadPool();

    ArThreadPool(const ArThreadPool&) = delete;
    ArThreadPool& operator=(const ArThreadPool&) = delete;

    // Hands `item` to the pool: true when it was run (maximum 0: at once, here, then deleted;
    // an exception from its run reaches the caller after the item is deleted) or queued. False
    // when the pool is stopping or stopped, or its queue is full and does not block: the item
    // stays the caller's.
    bool post(ArThreadPoolHandler* item);

    // Stops the pool once; a second call returns false. From now on post refuses. With
    // `waitForDrain`, first waits (at most `timeoutMs`, and not at all while no worker lives)
    // until the workers have taken every queued item. Then the workers are told to leave and
    // stop waits up to (timeoutMs / 1000) × 1000 ms for them, returning as soon as none is
    // left; items still queued are then deleted unrun. True when no worker is left.
    // A pool with maximum 0 or below only answers whether no worker lives.
    bool stop(bool waitForDrain, unsigned timeoutMs);

    int getQueueLimit() const;
    bool isBlockWhenFull() const;
    int getMaxThreads() const;
    int getBusyWorkers() const;
    int getLiveWorkers() const;
    int getWaitingProducers() const;
    int getQueueLength() const;
    bool isStopped() const;

    struct Shared; // the state the workers use; outlives the pool when workers do

private:
    Shared* m_shared;
};
