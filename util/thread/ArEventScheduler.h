// ArEventScheduler: runs jobs at given times, by cron text, after a delay (once or repeatedly)
// or at an absolute time, on a fixed set of independent workers.
//
// Every job lives on one worker, chosen by the caller (its index modulo the worker count) or
// at random (-1). The id returned encodes the worker: worker + local id × worker count, bit 31
// cleared; ids are above 0, and -1 means the job was refused. Local ids wrap after
// 2147483647 / worker count jobs and start again from 256, so a very long-lived job may share
// its id with a newer one; cancel then acts on the earliest such job.
//
// Times are wall-clock ArTime values; 100-ns time values are converted to them. The handler is
// taken by value and the scheduler keeps its own reference while the job exists.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"
#include "util/core/ArTimeValue.h"
#include "util/thread/ArEventSchedulerImpl.h"
#include "util/thread/IArScheduleHandler.h"

#include <cstdint>
#include <memory>
#include <vector>

class ArEventScheduler {
public:
    // `workers` workers (at least 1: fewer is a failed check and makes one); no thread yet.
    explicit ArEventScheduler(short workers);
    // stop, then the workers go.
    virtual ~ArEventScheduler();
    ArEventScheduler(const ArEventScheduler&) = delete;
    ArEventScheduler& operator=(const ArEventScheduler&) = delete;

    // Starts the workers in order, each with a pool of up to poolMax threads when poolMax > 0.
    // False at the first worker that cannot start; it and every later worker then refuse jobs
    // and their stop returns at once.
    bool start(int poolMax, int poolMin, int poolIdleMs);

    // The job id, or -1 when refused: the worker is stopping, the handler is null, the cron
    // text is invalid or never comes round, the time is not finite, a repeating delay is not
    // above 0 (a failed check), or the worker index is below -1 (a failed check).
    int32_t scheduleCron(const ArString& text, IArScheduleHandlerPtr handler, int32_t group, int32_t worker);
    int32_t scheduleAfter(const wdx::util::ArTimeValue& delay, bool repeat, IArScheduleHandlerPtr handler,
                          int32_t group, int32_t worker);
    int32_t scheduleAfter(double milliseconds, bool repeat, IArScheduleHandlerPtr handler, int32_t group,
                          int32_t worker);
    int32_t scheduleAt(const wdx::util::ArTimeValue& time, IArScheduleHandlerPtr handler, int32_t group,
                       int32_t worker);
    int32_t scheduleAt(const ArTime& time, IArScheduleHandlerPtr handler, int32_t group, int32_t worker);

    // Cancels the job with this id; false for an id of 0 or less, an unknown one, or a stopping
    // worker.
    bool cancel(int32_t id);

    // Cancels every job of the group on every worker; true when every worker took the request.
    bool cancelGroup(int32_t group);

    // Stops every worker in order; true when every worker thread ended in time.
    bool stop();

    int32_t getWorkerCount() const;

    // Test hook for every worker: how many waits of how many milliseconds stop makes.
    void setStopWaitForTest(int waits, int waitMs);

private:
    // The worker for a caller's index, or null (a failed check) for an index below -1.
    ArEventSchedulerImpl* workerFor(int32_t worker, int32_t* index);
    int32_t globalId(int32_t index, int32_t localId) const;

    std::vector<std::unique_ptr<ArEventSchedulerImpl>> m_workers;
    int32_t m_count;
};
