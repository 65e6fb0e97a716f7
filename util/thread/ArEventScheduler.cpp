#include "util/thread/ArEventScheduler.h"

#include "util/core/ArReport.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr int32_t kRestartValue = 256;

} // namespace

ArEventScheduler::ArEventScheduler(short workers) : m_count(workers)
{
    if (!AR_CHECK(workers >= 1))
        m_count = 1;
    m_workers.reserve(m_count);
    for (int32_t i = 0; i < m_count; ++i)
        m_workers.push_back(std::make_unique<ArEventSchedulerImpl>());
}

ArEventScheduler::~ArEventScheduler()
{
    stop();
}

bool ArEventScheduler::start(int poolMax, int poolMin, int poolIdleMs)
{
    const int32_t wrapLimit = INT32_MAX / m_count;
    for (int32_t i = 0; i < m_count; ++i) {
        if (!m_workers[i]->start(poolMax, poolMin, poolIdleMs, wrapLimit, kRestartValue)) {
            // Unstarted workers would take jobs that never fire.
            for (int32_t j = i + 1; j < m_count; ++j)
                m_workers[j]->refuse();
            return false;
        }
    }
    return true;
}

ArEventSchedulerImpl* ArEventScheduler::workerFor(int32_t worker, int32_t* index)
{
    if (worker == -1) {
        *index = std::rand() % m_count;
    } else if (AR_CHECK(worker >= 0)) {
        *index = worker % m_count;
    } else {
        return nullptr;
    }
    return m_workers[*index].get();
}

int32_t ArEventScheduler::globalId(int32_t index, int32_t localId) const
{
    if (localId <= 0)
        return localId;
    return static_cast<int32_t>((static_cast<int64_t>(index) + static_cast<int64_t>(localId) * m_count) &
                                INT32_MAX);
}

int32_t ArEventScheduler::scheduleCron(const ArString& text, IArScheduleHandlerPtr handler, int32_t group,
                                       int32_t worker)
{
    int32_t index = 0;
    ArEventSchedulerImpl* impl = workerFor(worker, &index);
    return impl == nullptr ? -1 : globalId(index, impl->addCron(text, std::move(handler), group));
}

int32_t ArEventScheduler::scheduleAfter(const wdx::util::ArTimeValue& delay, bool repeat,
                                        IArScheduleHandlerPtr handler, int32_t group, int32_t worker)
{
    int32_t index = 0;
    ArEventSchedulerImpl* impl = workerFor(worker, &index);
    return impl == nullptr ? -1 : globalId(index, impl->addAfter(delay, repeat, std::move(handler), group));
}

int32_t ArEventScheduler::scheduleAfter(double milliseconds, bool repeat, IArScheduleHandlerPtr handler,
                                        int32_t group, int32_t worker)
{
    int32_t index = 0;
    ArEventSchedulerImpl* impl = workerFor(worker, &index);
    return impl == nullptr ? -1
                           : globalId(index, impl->addAfter(milliseconds, repeat, std::move(handler), group));
}

int32_t ArEventScheduler::scheduleAt(const wdx::util::ArTimeValue& time, IArScheduleHandlerPtr handler,
                                     int32_t group, int32_t worker)
{
    int32_t index = 0;
    ArEventSchedulerImpl* impl = workerFor(worker, &index);
    return impl == nullptr ? -1 : globalId(index, impl->addAt(time, std::move(handler), group));
}

int32_t ArEventScheduler::scheduleAt(const ArTime& time, IArScheduleHandlerPtr handler, int32_t group,
                                     int32_t worker)
{
    int32_t index = 0;
    ArEventSchedulerImpl* impl = workerFor(worker, &index);
    return impl == nullptr ? -1 : globalId(index, impl->addAt(time, std::move(handler), group));
}

bool ArEventScheduler::cancel(int32_t id)
{
    if (id <= 0)
        return false;
    return m_workers[id % m_count]->cancel(id / m_count);
}

bool ArEventScheduler::cancelGroup(int32_t group)
{
    bool all = true;
    for (auto& worker : m_workers)
        all = worker->cancelGroup(group) && all;
    return all;
}

bool ArEventScheduler::stop()
{
    bool all = true;
    for (auto& worker : m_workers)
        all = worker->stop() && all;
    return all;
}

int32_t ArEventScheduler::getWorkerCount() const
{
    return m_count;
}

void ArEventScheduler::setStopWaitForTest(int waits, int waitMs)
{
    for (auto& worker : m_workers)
        worker->setStopWaitForTest(waits, waitMs);
}
