#include "server/common/QrvMonitor.h"

#include "tests/util/thread/Eventually.h"
#include "util/core/ArException.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct Call {
    int event;
    uint64_t lastRun;
    unsigned interval;
};

class Recorder : public IMonitor {
public:
    void onMonitorEvent(int event, uint64_t lastRun, unsigned intervalMs) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_calls.push_back(Call{event, lastRun, intervalMs});
        }
        if (event == throwingEvent)
            throw ArException(u"job failed");
        if (event == stdThrowingEvent)
            throw std::runtime_error("job failed");
    }
    std::vector<int> events()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        std::vector<int> out;
        for (const Call& c : m_calls)
            out.push_back(c.event);
        return out;
    }
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls.size();
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_calls.clear();
    }
    int throwingEvent = -1;
    int stdThrowingEvent = -1;

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
};

TEST(QrvMonitor, JobIdsCountUpAndIntervalsAreClampedToThirtyTwoBits)
{
    struct Case {
        int seconds;
        uint32_t ms;
    } cases[] = {
        {0, 0u},
        {60, 60000u},
        {50000 * 60, 3000000000u}, // beyond the int32 range, still whole
        {4294967, 4294967000u},
        {4294968, 0xFFFFFFFFu}, // would wrap
        {INT_MAX, 0xFFFFFFFFu},
        {-1, 0xFFFFFFFFu}, // a negative setting never comes round
        {INT_MIN, 0xFFFFFFFFu},
    };
    QrvMonitor monitor;
    Recorder target;
    int expectedId = 0;
    for (const Case& c : cases)
        EXPECT_EQ(monitor.addEvent(7, c.seconds, &target), ++expectedId);
    const auto jobs = monitor.getJobs();
    ASSERT_EQ(jobs.size(), std::size(cases));
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].id, static_cast<int32_t>(i + 1));
        EXPECT_EQ(jobs[i].event, 7);
        EXPECT_EQ(jobs[i].intervalMs, cases[i].ms) << cases[i].seconds;
        EXPECT_EQ(jobs[i].lastRun, 0u);
        EXPECT_EQ(jobs[i].target, &target);
    }
}

TEST(QrvMonitor, FirstTickOnlyStampsThenIntervalsDecideInIdOrder)
{
    QrvMonitor monitor;
    Recorder target;
    monitor.addEvent(0, 0, &target);  // every tick after the first
    monitor.addEvent(2, 2, &target);  // more than 2000 ms
    monitor.addEvent(6, -5, &target); // never
    monitor.tickForTest(10000);
    EXPECT_TRUE(target.events().empty());
    for (const auto& job : monitor.getJobs())
        EXPECT_EQ(job.lastRun, 10000u);

    monitor.tickForTest(11000);
    monitor.tickForTest(12000); // 2000 is not more than 2000
    monitor.tickForTest(12001);
    monitor.tickForTest(13000);
    EXPECT_EQ(target.events(), (std::vector<int>{0, 0, 0, 2, 0}));
    const auto calls = target.calls();
    EXPECT_EQ(calls[3].lastRun, 10000u); // the job's previous stamp
    EXPECT_EQ(calls[3].interval, 2000u);
    EXPECT_EQ(calls[4].lastRun, 12001u);
    EXPECT_EQ(monitor.getJobs()[1].lastRun, 12001u);
    EXPECT_EQ(monitor.getJobs()[2].lastRun, 10000u);
}

TEST(QrvMonitor, ElapsedTimeIsTakenOnTheLowThirtyTwoBits)
{
    QrvMonitor monitor;
    Recorder target;
    monitor.addEvent(1, 10, &target);
    monitor.tickForTest(0xFFFFF000ull); // just below a 32-bit wrap
    monitor.tickForTest(0x100000000ull + 0x1000);
    EXPECT_TRUE(target.events().empty()); // 8192 ms: not yet
    monitor.tickForTest(0x100000000ull + 0x2000 + 10000);
    EXPECT_EQ(target.events(), (std::vector<int>{1}));
}

TEST(QrvMonitor, AThrowingJobSkipsTheRestOfItsTickOnly)
{
    for (bool standard : {false, true}) {
        QrvMonitor monitor;
        Recorder target;
        (standard ? target.stdThrowingEvent : target.throwingEvent) = 2;
        monitor.addEvent(1, 0, &target);
        monitor.addEvent(2, 0, &target);
        monitor.addEvent(3, 0, &target);
        monitor.tickForTest(1000);
        monitor.tickForTest(2000);
        EXPECT_EQ(target.events(), (std::vector<int>{1, 2})) << standard;
        // The job before the throw keeps its new stamp; the throwing one and those behind it
        // are due again.
        const auto jobs = monitor.getJobs();
        EXPECT_EQ(jobs[0].lastRun, 2000u);
        EXPECT_EQ(jobs[1].lastRun, 1000u);
        EXPECT_EQ(jobs[2].lastRun, 1000u);
        target.throwingEvent = target.stdThrowingEvent = -1;
        monitor.tickForTest(3000);
        EXPECT_EQ(target.events(), (std::vector<int>{1, 2, 1, 2, 3})) << standard;
    }
}

std::atomic<int64_t> g_clock{0};
int64_t testClock()
{
    return g_clock.fetch_add(1000) + 1000;
}

TEST(QrvMonitor, ThreadRunsDueJobsEveryPeriodUntilStopped)
{
    QrvMonitor monitor;
    Recorder target;
    monitor.setClockForTest(&testClock);
    monitor.setPeriodForTest(2);
    monitor.addEvent(0, 0, &target);
    EXPECT_TRUE(monitor.stop()); // before start: nothing to wait for
    ASSERT_TRUE(monitor.start());
    EXPECT_FALSE(monitor.start());
    EXPECT_TRUE(monitor.isRunning());
    ASSERT_TRUE(eventually([&] { return target.count() >= 3; }));
    EXPECT_TRUE(monitor.stop());
    EXPECT_FALSE(monitor.isRunning());
    const size_t ran = target.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(target.count(), ran);
    // It can be started again.
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(eventually([&] { return target.count() > ran; }));
    EXPECT_TRUE(monitor.stop());
}

TEST(QrvMonitor, StopWakesASleepingThreadAtOnce)
{
    QrvMonitor monitor;
    Recorder target;
    monitor.setPeriodForTest(600000); // it would sleep for ten minutes
    monitor.addEvent(0, 0, &target);
    ASSERT_TRUE(monitor.start());
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it reach its wait
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(monitor.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_TRUE(target.events().empty());
}

// A job that blocks until released; it may add another job while it runs.
class BlockingJob : public IMonitor {
public:
    explicit BlockingJob(QrvMonitor& monitor) : m_monitor(monitor) {}
    void onMonitorEvent(int, uint64_t, unsigned) override
    {
        std::unique_lock<std::mutex> g(m_mutex);
        ++runs;
        if (runs == 1)
            addedId = m_monitor.addEvent(9, 0, this);
        entered = true;
        m_cv.notify_all();
        m_cv.wait(g, [&] { return released; });
    }
    void waitEntered()
    {
        std::unique_lock<std::mutex> g(m_mutex);
        m_cv.wait(g, [&] { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        released = true;
        m_cv.notify_all();
    }
    int runCount()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return runs;
    }
    int addedId = 0;

private:
    QrvMonitor& m_monitor;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool entered = false;
    bool released = false;
    int runs = 0;
};

TEST(QrvMonitor, StopDuringAJobWaitsForItAndRunsNothingAfter)
{
    QrvMonitor monitor;
    BlockingJob job(monitor);
    Recorder behind;
    monitor.setClockForTest(&testClock);
    monitor.setPeriodForTest(1);
    monitor.addEvent(0, 0, &job);
    monitor.addEvent(1, 0, &behind);
    ASSERT_TRUE(monitor.start());
    job.waitEntered();
    EXPECT_EQ(job.addedId, 3); // addEvent from a job does not deadlock
    // Times out while the job is still running, and says so.
    monitor.setStopWaitForTest(2, 10);
    EXPECT_FALSE(monitor.stop());
    EXPECT_TRUE(monitor.isRunning());
    job.release();
    monitor.setStopWaitForTest(60, 1000);
    EXPECT_TRUE(monitor.stop());
    // The stop came before the next job: neither the one behind nor the added one ran.
    EXPECT_TRUE(behind.events().empty());
    EXPECT_EQ(job.runCount(), 1);
}

} // namespace
