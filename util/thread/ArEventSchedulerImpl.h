// ArEventSchedulerImpl: one worker of the event scheduler, with its own thread, lock, table of
// jobs and, when asked for, its own thread pool on which the handlers run.
//
// The worker thread sleeps until the earliest job is due (a job counts as due when less than
// one millisecond remains), takes every due job off the table and fires it: repeating jobs
// first, then one-shot jobs, each group in time order, equal times in the order added. A
// repeating job gets its next time after its firing was handed over (handle returned, or the
// work item was posted) and goes back into the table; missed intervals are not made up.
// Adding or cancelling a job wakes the thread, which then computes a fresh wait; such a wake
// fires nothing by itself.
//
// Local ids run 1, 2, ... up to the wrap limit given to start, then from the restart value
// again (before start every id is 1); ids may repeat after a wrap. Once the worker stops (or
// its start failed) it refuses new jobs and cancels, and frees every job it still holds.
//
// Callers on any thread add and cancel jobs; handlers may do the same on any worker, their
// own included, since no lock is held while a handler runs.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"
#include "util/core/ArTimeValue.h"
#include "util/thread/IArScheduleHandler.h"

#include <cstdint>

class ArEventSchedulerImpl {
public:
    // No thread yet; local ids are 1 until start.
    ArEventSchedulerImpl();
    // Stops the worker; when its thread has ended, also stops (true, 10000) and deletes its pool.
    // A thread that did not end in time keeps using the worker's state, which is then left
    // allocated on purpose.
    virtual ~ArEventSchedulerImpl();
    ArEventSchedulerImpl(const ArEventSchedulerImpl&) = delete;
    ArEventSchedulerImpl& operator=(const ArEventSchedulerImpl&) = delete;

    // Each returns the job's local id, or -1 when nothing was stored: the worker is stopping,
    // the handler is null, the time is not finite, the cron text is invalid or never comes
    // round, or a repeating delay is not above 0 (also a failed check).
    int32_t addCron(const ArString& text, IArScheduleHandlerPtr handler, int32_t group);
    int32_t addAfter(double milliseconds, bool repeat, IArScheduleHandlerPtr handler, int32_t group);
    int32_t addAfter(const wdx::util::ArTimeValue& delay, bool repeat, IArScheduleHandlerPtr handler,
                     int32_t group);
    int32_t addAt(const ArTime& time, IArScheduleHandlerPtr handler, int32_t group);
    int32_t addAt(const wdx::util::ArTimeValue& time, IArScheduleHandlerPtr handler, int32_t group);

    // Cancels the earliest job with this local id that is not cancelled yet. A job that is
    // being fired right now still fires in this pass. False when there is none or the worker
    // is stopping.
    bool cancel(int32_t localId);

    // Cancels every job of the group in the table (not those being fired right now). True,
    // also when none was found; false when the worker is stopping.
    bool cancelGroup(int32_t group);

    // Starts the worker thread (through arCreateThread) and, when poolMax > 0, a thread pool
    // with max(poolMin, 1) to poolMax threads and the given idle time-out (0: the pool's
    // default). False when the thread or the pool cannot be made: the worker is then stopping
    // and refuses every job. A worker is started once; a second start is a failed check.
    bool start(int poolMax, int poolMin, int poolIdleMs, int32_t wrapLimit, int32_t restartValue);

    // Marks the worker stopping (so that a start that never comes leaves it refusing jobs) and
    // makes its stop return at once; for the workers after one whose start failed.
    void refuse();

    // Stops the worker: waits up to 60 × 1 s for its thread to end, then frees every job left
    // (releasing the handlers). True when the thread has ended, or there never was one. Jobs
    // due but not yet fired when the stop begins do not fire.
    bool stop();

    bool isStopping() const;

    // Test hook: how many waits of how many milliseconds stop makes for the thread.
    void setStopWaitForTest(int waits, int waitMs);

    struct State; // what the worker thread uses; outlives the worker when the thread does

private:
    State* m_state;
};
