/*
 * Runs periodic jobs on one thread: each round waits for the period to pass or for a stop signal,
 * then goes over a copy of the job table, calls the targets that are due and writes the new stamps
 * back by id. Two flags steer the thread: m_stop asks it to end, and m_running tells stop and the
 * destructor whether it still uses the object. The mutex covers the job table and the wait.
 */
#include "server/common/QrvMonitor.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadUtils.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace {

// How often stop looks at the running flag within one of its rounds.
constexpr int kStopPollMs = 20;

} // namespace

QrvMonitor::QrvMonitor() : m_lock(true) {}

QrvMonitor::~QrvMonitor()
{
    if (m_running.load(std::memory_order_acquire))
        static_cast<void>(AR_CHECK(stop()));
}

int QrvMonitor::addEvent(int event, int intervalSeconds, IMonitor* target)
{
    // Intervals arrive in seconds from the configuration; 50000 minutes would not fit 32-bit
    // milliseconds, and a wrapped or negative value must not make a job run every tick.
    const int64_t ms = static_cast<int64_t>(intervalSeconds) * 1000;
    // 5,000,000 seconds make 5,000,000,000 ms, above 4,294,967,295, so the maximum is stored.
    // runTick asks for a 32-bit elapsed time greater than the interval, and no such value exceeds
    // this one.
    const uint32_t interval = (ms < 0 || ms > 0xFFFFFFFFLL) ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
    ScopedMutexLock lock(&m_lock);
    ++m_counter;
    Job job;
    job.id = static_cast<int32_t>(m_counter);
    job.event = event;
    job.intervalMs = interval;
    job.target = target;
    m_jobs[job.id] = job;
    return job.id;
}

bool QrvMonitor::start()
{
    {
        ScopedMutexLock lock(&m_lock);
        if (m_running.load(std::memory_order_acquire))
            return false;
        m_stop.store(false, std::memory_order_relaxed);
        // Set before the thread exists, so a stop right after start waits for it.
        m_running.store(true, std::memory_order_relaxed);
    }
    if (arCreateThread(nullptr, &QrvMonitor::threadProc, this, 0) == 0) {
        m_stop.store(true, std::memory_order_relaxed);
        m_running.store(false, std::memory_order_release);
    }
    return !m_stop.load(std::memory_order_relaxed);
}

bool QrvMonitor::stop()
{
    {
        ScopedMutexLock lock(&m_lock);
        // The flag is set and signalled under the lock that runThread holds from its own test into
        // the wait, so a request cannot slip in between and cost a full period.
        if (!m_stop.load(std::memory_order_relaxed)) {
            m_stop.store(true, std::memory_order_relaxed);
            m_wake.signal();
        }
    }
    const int rounds = m_stopRounds.load(std::memory_order_relaxed);
    const int roundMs = m_stopRoundMs.load(std::memory_order_relaxed);
    // The product is taken in 64 bits. With zero rounds a running thread gets one look before
    // false is returned.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(rounds) * roundMs);
    while (m_running.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        sleepMilliseconds(std::min(kStopPollMs, std::max(roundMs, 1)));
    }
    return true;
}

bool QrvMonitor::isRunning() const
{
    return m_running.load(std::memory_order_acquire);
}

std::vector<QrvMonitor::Job> QrvMonitor::getJobs() const
{
    ScopedMutexLock lock(&m_lock);
    std::vector<Job> jobs;
    jobs.reserve(m_jobs.size());
    for (const auto& entry : m_jobs)
        jobs.push_back(entry.second);
    return jobs;
}

void QrvMonitor::setClockForTest(Clock clock)
{
    m_clock = clock;
}

void QrvMonitor::setPeriodForTest(int milliseconds)
{
    m_periodMs = milliseconds;
}

void QrvMonitor::setStopWaitForTest(int rounds, int roundMs)
{
    m_stopRounds.store(rounds, std::memory_order_relaxed);
    m_stopRoundMs.store(roundMs, std::memory_order_relaxed);
}

void QrvMonitor::tickForTest(uint64_t now)
{
    runTick(&now);
}

int32_t QrvMonitor::threadProc(void* argument)
{
    static_cast<QrvMonitor*>(argument)->runThread();
    return 0;
}

void QrvMonitor::runThread()
{
    m_lock.lock();
    while (!m_stop.load(std::memory_order_relaxed)) {
        m_wake.wait(m_lock, m_periodMs);
        if (m_stop.load(std::memory_order_relaxed))
            break;
        m_lock.unlock();
        runTick(nullptr);
        m_lock.lock();
    }
    m_lock.unlock();
    m_running.store(false, std::memory_order_release);
}

bool QrvMonitor::mayRunNextJob()
{
    ScopedMutexLock lock(&m_lock);
    return !m_stop.load(std::memory_order_relaxed) && m_running.load(std::memory_order_relaxed);
}

uint64_t QrvMonitor::now() const
{
    return static_cast<uint64_t>(m_clock != nullptr ? m_clock() : arGetTickMs());
}

void QrvMonitor::runTick(const uint64_t* fixedNow)
{
    std::map<int32_t, Job> jobs;
    {
        ScopedMutexLock lock(&m_lock);
        // Targets are called from this copy. A job added by a target enters m_jobs at once but is
        // first stamped in the next tick.
        jobs = m_jobs;
    }
    try {
        for (auto& entry : jobs) {
            if (fixedNow == nullptr && !mayRunNextJob())
                break;
            Job& job = entry.second;
            const uint64_t t = fixedNow != nullptr ? *fixedNow : now();
            // The test below is strict: stamped at 5000 with interval 1000, a job is not due at
            // 6000 but is at 6001.
            if (job.lastRun == 0)
                job.lastRun = t;
            // On the low 32 bits, so the count may wrap.
            if (static_cast<uint32_t>(t - job.lastRun) > job.intervalMs) {
                if (job.target != nullptr)
                    job.target->onMonitorEvent(job.event, job.lastRun, job.intervalMs);
                // Skipped when the target throws, so that job keeps its old stamp and is due again
                // in the next tick.
                job.lastRun = t;
            }
        }
    } catch (const ArThrowable&) {
        // The rest of this tick is skipped; the next tick runs as usual.
    } catch (const std::exception&) {
        // Likewise: a standard exception must not end the thread with its running flag set.
    }
    ScopedMutexLock lock(&m_lock);
    // Only lastRun is copied back, since replacing the whole table would drop jobs added during
    // the tick. This also runs after an exception, which keeps the stamps of the jobs that had
    // their turn.
    for (const auto& entry : jobs) {
        auto found = m_jobs.find(entry.first);
        if (found != m_jobs.end())
            found->second.lastRun = entry.second.lastRun;
    }
}
