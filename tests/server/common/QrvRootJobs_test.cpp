/*
 * Checks the periodic jobs a process root hands to its monitor, and what the root does when one
 * comes due. Tests start a root from a settings text, often without its pools, then call
 * onMonitorEvent or a collection method directly, or tick the monitor with made-up times, so
 * nothing waits for a real clock. Collections are recorded in calls(); tests that need the real
 * work set m_realCollections first. Load, memory and CPU figures are fed in, and an expected
 * result often depends on the step before it.
 */
#include "tests/server/common/JobsTestRoot.h"

#include "server/common/QrvMonitor.h"
#include "tests/shared_arserver/MessagePoolFixture.h"
#include "tests/util/core/FakeSystemFigures.h"
#include "tests/util/core/PoolThreads.h"
#include "util/core/ArMemory.h"
#include "util/core/ArSegments.h"
#include "util/core/ArStringPool.h"
#include "util/core/MessageIds.h"
#include "util/thread/WdxFiberPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

struct JobCase {
    int event;
    uint32_t intervalMs;
};

// Compares the whole job list by position: ids must count up from 1 in the order the jobs were
// added, so the job at index 2 has id 3. A failed ASSERT leaves only this helper, and the calling
// test carries on.
void expectJobs(QrvMonitor* monitor, const std::vector<JobCase>& expected)
{
    ASSERT_NE(monitor, nullptr);
    const auto jobs = monitor->getJobs();
    ASSERT_EQ(jobs.size(), expected.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].id, static_cast<int32_t>(i + 1));
        EXPECT_EQ(jobs[i].event, expected[i].event) << i;
        EXPECT_EQ(jobs[i].intervalMs, expected[i].intervalMs) << i;
    }
}

TEST_F(JobsTest, StartAddsTheRootsJobsInOrderWithTheirIntervals)
{
    startRoot("", false);
    expectJobs(root().getMonitor(), {{0, 0}, {1, 1200000}, {4, 60000}, {3, 3600000}, {2, 60000}, {6, 60000}});
    EXPECT_EQ(root().getVMSizeWarnLimit(), 25000ull * 1048576);
    EXPECT_EQ(root().getVMSizeNominalLimit(), 23000ull * 1048576);
}

TEST_F(JobsTest, JobSettingsAndMemorySizeLimits)
{
    // Per process type first; minutes beyond 24.8 days of milliseconds stay whole; a limit
    // beyond 32 bits is kept; 0 falls back.
    startRoot("<HttpCache><SocketGC>0</SocketGC><ProcVMSizeWarn>30000</ProcVMSizeWarn></HttpCache>"
              "<SocketGC>5</SocketGC><ThreadPoolGC>50000</ThreadPoolGC><MemPoolGC>-1</MemPoolGC>"
              "<StringGC>2147483647</StringGC><ProcVMSizeMonitorInterval>7</ProcVMSizeMonitorInterval>"
              "<ProcVMSizeNominal>0</ProcVMSizeNominal>",
              false);
    // SocketGC takes the 0 of the HttpCache child over the 5 beside it. ThreadPoolGC is in
    // minutes: 50000 * 60000 = 3000000000 still fits an unsigned 32-bit count. MemPoolGC -1 and
    // the huge StringGC both end at 0xFFFFFFFF, while the monitor interval is in seconds, so 7
    // gives 7000.
    expectJobs(root().getMonitor(),
               {{0, 0}, {1, 3000000000u}, {4, 0xFFFFFFFFu}, {3, 0xFFFFFFFFu}, {2, 0}, {6, 7000}});
    EXPECT_EQ(root().getVMSizeWarnLimit(), 31457280000ull);
    EXPECT_EQ(root().getVMSizeNominalLimit(), 23000ull * 1048576);
}

TEST_F(JobsTest, SocketCollectionAtZeroRunsEveryTickAfterTheFirst)
{
    startRoot("<HttpCache><SocketGC>0</SocketGC></HttpCache><SocketGC>5</SocketGC>", false);
    QrvMonitor* monitor = root().getMonitor();
    // The first tick runs no collection, not even the one with interval 0; later ticks count from
    // its time.
    monitor->tickForTest(1000);
    EXPECT_TRUE(root().calls().empty());
    for (uint64_t now : {2000, 3000, 4000})
        monitor->tickForTest(now);
    EXPECT_EQ(root().calls(), (std::vector<std::string>{"socketGC", "socketGC", "socketGC"}));
    // After more than the 60 s defaults, every job has come round once, in id order.
    root().clearCalls();
    monitor->tickForTest(1000 + 3600001);
    EXPECT_EQ(root().calls(),
              (std::vector<std::string>{"threadPoolGC", "memPoolGC", "stringGC", "socketGC"}));
}

TEST_F(JobsTest, LoadRisingFallingAndRisingAgain)
{
    startRoot("", false);
    root().feedLoads({95, 97, 80, 96});
    ReportCapture capture;
    // The rows depend on each other. A reading that goes from normal to high raises the flag and
    // the warning; 97 right after 95 clears the flag without an event, and 80 then still reports
    // the return to normal.
    struct Step {
        int load;
        bool overloaded;
        std::vector<uint32_t> ids;
    } steps[] = {
        {95, true, {msgid::kMemoryLoadHigh}},
        {97, false, {}},
        {80, false, {msgid::kMemoryLoadNormal}},
        {96, true, {msgid::kMemoryLoadHigh}},
    };
    for (const Step& step : steps) {
        capture.clear();
        root().onMonitorEvent(0, 0, 0);
        EXPECT_EQ(root().getSystemMemoryLoad(), step.load);
        EXPECT_EQ(root().isOverloaded(), step.overloaded) << step.load;
        const auto events = capture.events();
        ASSERT_EQ(events.size(), step.ids.size()) << step.load;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].id, step.ids[i]);
            EXPECT_EQ(events[i].category, 258);
            EXPECT_EQ(events[i].level, arreport::kReport);
            EXPECT_EQ(events[i].kind,
                      step.overloaded ? arreport::EventKind::Warning : arreport::EventKind::Information);
            EXPECT_EQ(events[i].params,
                      (std::vector<std::u16string>{ArString(arFormatted, u"%d", step.load).c_str()}));
        }
    }
}

TEST_F(JobsTest, MemorySizeLatchSetsAboveTheWarningAndClearsBelowTheNominalLimit)
{
    startRoot("<ProcVMSizeWarn>100</ProcVMSizeWarn><ProcVMSizeNominal>50</ProcVMSizeNominal>", false);
    FakeSystemFigures figures;
    constexpr uint64_t MB = 1048576;
    // Rows run in order against one latch: 80 MB appears twice, latched after 110 MB and clear
    // after 49 MB, since a size between 50 and 100 MB leaves the state as it was.
    struct Step {
        uint64_t rssAnon, swap;
        bool latched;
    } steps[] = {
        {100 * MB, 0, false},                          // not above
        {90 * MB, 20 * MB, true},                      // resident + swapped
        {80 * MB, 0, true},                            // between the limits: kept
        {50 * MB, 0, true},                            // not below the nominal limit
        {49 * MB, 0, false},      {80 * MB, 0, false}, // between the limits: stays clear
    };
    for (const Step& step : steps) {
        figures->process.rssAnon = step.rssAnon;
        figures->process.vmSwap = step.swap;
        root().onMonitorEvent(6, 0, 0);
        EXPECT_EQ(root().isVMSizeOver(), step.latched) << step.rssAnon / MB;
    }
}

std::atomic<int> g_stringPoolTicks{0};
// Tick source for the string pool that counts how often it is asked. A collection asks for the
// tick, so a changed count shows that one ran.
int64_t countingTick()
{
    return ++g_stringPoolTicks;
}

TEST_F(JobsTest, StringCollectionOnlyWhileRunningAndOverloadedOrIdle)
{
    root().m_realCollections = true;
    ArStringPool::setTickSource(&countingTick);
    // The row that is not running must come first, because pools once started stay started for the
    // rows after it. CPU use of 9 counts as idle and 10 does not; overload collects even at 50.
    struct Case {
        bool running;
        bool overloaded;
        int cpu;
        bool collects;
    } cases[] = {
        {false, true, 0, false}, {true, false, 10, false}, {true, false, 9, true},
        {true, true, 50, true},  {true, false, 0, true},
    };
    startRoot("", false);
    for (const Case& c : cases) {
        if (c.running && root().runningCount() == 0) {
            ASSERT_TRUE(root().startPools());
        }
        root().setOverloaded(c.overloaded);
        root().setCpuUsage(c.cpu);
        const int before = g_stringPoolTicks.load();
        root().stringGC();
        EXPECT_EQ(g_stringPoolTicks.load() != before, c.collects) << c.running << c.overloaded << c.cpu;
    }
    ArStringPool::setTickSource(nullptr);
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

// Fiber job that counts its runs through a plain int, which is read as soon as the execute loop
// ends, so execute must have run the job by the time it returns.
void countJob(void* argument)
{
    ++*static_cast<int*>(argument);
}

TEST_F(JobsTest, MemoryCollectionCoversThePoolsThatExistAndTrimsIdleFibers)
{
    root().m_realCollections = true;
    root().memPoolGC(); // nothing exists: nothing happens
    FakeSystemFigures figures;
    // With the overhead added back, each block takes 1024 bytes, so ten held at once come to the
    // 10240 byte limit of a pool.
    constexpr uint32_t kRequest = 1024 - armemory::kOverhead;
    ArMemoryPool small(arpool::kSmallMemPool, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ArMemoryPool large(arpool::kLargeMemPool, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope smallScope(arpool::kSmallMemPool), largeScope(arpool::kLargeMemPool);
    for (ArMemoryPool* pool : {&small, &large}) {
        std::vector<ArMemoryPtr> held;
        for (int i = 0; i < 10; ++i)
            held.emplace_back(kRequest, pool);
    }
    dropThreadCache(arpool::kSmallMemPool);
    dropThreadCache(arpool::kLargeMemPool);
    WdxFiberPool fibers(100);
    {
        std::vector<WdxFiberPtr> out;
        for (int i = 0; i < 11; ++i)
            out.push_back(fibers.acquire());
        int runs = 0;
        for (auto& fiber : out)
            fiber->execute(&countJob, &runs);
        ASSERT_EQ(runs, 11);
    }
    ASSERT_EQ(fibers.getIdleCount(), 11);
    // Only the large pool and the fibers: the small pool is left alone.
    root().setPools(nullptr, &large, nullptr, &fibers);
    figures.setAvailableVirtual(6144);
    root().onMonitorEvent(4, 0, 0);
    EXPECT_EQ(small.currentByteLimit(), 10240u);
    EXPECT_EQ(large.currentByteLimit(), 12288u); // 18 KiB cached against 6 KiB free
    EXPECT_EQ(fibers.getIdleCount(), 0);
    root().setPools(&small, &large, nullptr, nullptr);
    root().memPoolGC();
    EXPECT_EQ(small.currentByteLimit(), 12288u);
    // The pools are locals and the root belongs to the fixture, so the root must let go of them
    // before they are destroyed.
    root().setPools(nullptr, nullptr, nullptr, nullptr);
    fibers.stop();
}

TEST_F(JobsTest, MemoryCollectionCoversTheProcessMessagePool)
{
    root().m_realCollections = true;
    FakeSystemFigures figures;
    MessagePoolFixture fixture(MessagePoolSettings{{u"MaxCacheUnits", u"40"}, {u"MaxUnitSize", u"4"}});
    ArMessagePool* pool = fixture.pool();
    fixture.cycleToGlobalList(30, 256);
    figures.setAvailableVirtual(4096);
    root().memPoolGC();
    // No setPools call is made here: the job finds the message pool by itself and lowers its limit
    // below the configured one.
    EXPECT_LT(pool->currentByteLimit(), pool->configuredByteLimit());
}

TEST_F(JobsTest, OtherEventsDoNothing)
{
    for (int event : {5, 7, 8, -1})
        root().onMonitorEvent(event, 0, 0);
    EXPECT_TRUE(root().calls().empty());
    root().onMonitorEvent(1, 0, 0);
    root().onMonitorEvent(2, 0, 0);
    root().onMonitorEvent(3, 0, 0);
    root().onMonitorEvent(4, 0, 0);
    EXPECT_EQ(root().calls(),
              (std::vector<std::string>{"threadPoolGC", "socketGC", "stringGC", "memPoolGC"}));
}

TEST_F(JobsTest, TheMonitorRunsFromStartPoolsUntilShutdown)
{
    startRoot();
    ASSERT_NE(root().getMonitor(), nullptr);
    EXPECT_TRUE(root().getMonitor()->isRunning());
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
    // Shutdown stops the monitor but keeps the object, so getMonitor still gives a pointer to ask.
    EXPECT_FALSE(root().getMonitor()->isRunning());
}

} // namespace
