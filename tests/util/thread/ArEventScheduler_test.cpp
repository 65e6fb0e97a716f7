/*
 * Runs the scheduler through its own calls and checks the ids it gives out, when and in which
 * order handlers fire, and what cancel, stop and failures leave behind. Recorder stands in for
 * real work: it notes its times and thread on whichever thread runs it, while the test polls its
 * count through eventually before it reads the rest. Where a state must hold still, a Gate keeps a
 * handler blocked until the test has set the scene. Whatever a handler reaches by pointer or
 * reference has to stay alive until stop has returned, because the scheduler's threads may use it
 * until then.
 */
#include "util/thread/ArEventScheduler.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "util/core/ArException.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArPlatformThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Records every call of handle: when (wall clock, as the scheduler sees time), on which
// thread, and the order across handlers through a shared log.
class Recorder : public IArScheduleHandler {
public:
    // log and logLock belong together: handle locks *m_logLock whenever m_log is set, so a log
    // must come with its lock. Without a log the tag is not used.
    explicit Recorder(int tag = 0, std::vector<int>* log = nullptr, std::mutex* logLock = nullptr)
        : m_tag(tag), m_log(log), m_logLock(logLock)
    {
        // The count covers the Recorders of all tests in the process, so a test compares it with a
        // value it took beforehand, not with 0.
        s_live.fetch_add(1);
    }
    ~Recorder() override { s_live.fetch_sub(1); }

    // Start time and thread are stored before body runs, the end time and the count after it. A
    // handler blocked in its body therefore already shows up in starts and threads while its count
    // is unchanged, and a body that throws leaves neither an end nor a count.
    void handle() override
    {
        const double start = ArTime::now().seconds();
        {
            // Held just for the two entries and let go before body, so that the test can call
            // starts or threads while the handler is blocked.
            std::lock_guard<std::mutex> guard(m_mutex);
            m_starts.push_back(start);
            m_threads.push_back(::gettid());
        }
        if (m_log != nullptr) {
            std::lock_guard<std::mutex> guard(*m_logLock);
            m_log->push_back(m_tag);
        }
        if (body)
            body();
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_ends.push_back(ArTime::now().seconds());
        }
        // Raised last, so once a test has seen a count of n, the first n entries of starts, ends
        // and threads are there to be indexed.
        m_count.fetch_add(1);
    }

    int count() const { return m_count.load(); }
    // Returns a copy made under the lock, as a later firing may still append to the member.
    std::vector<double> starts() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_starts;
    }
    std::vector<double> ends() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_ends;
    }
    std::vector<pid_t> threads() const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_threads;
    }

    static int live() { return s_live.load(); }

    std::function<void()> body; // set before the job is scheduled

private:
    int m_tag;
    std::vector<int>* m_log;
    std::mutex* m_logLock;
    mutable std::mutex m_mutex;
    std::vector<double> m_starts;
    std::vector<double> m_ends;
    std::vector<pid_t> m_threads;
    std::atomic<int> m_count{0};
    static std::atomic<int> s_live;
};

std::atomic<int> Recorder::s_live{0};

using RecorderPtr = ArPtr<Recorder>;

// A gate a handler waits on until the test opens it.
struct Gate {
    std::promise<void> entered;
    std::promise<void> open;
    // Declared after open because members are initialised in that order and this one takes its
    // future from open. Being shared, it can be waited on again and again; after the opening such
    // waits return at once.
    std::shared_future<void> opened{open.get_future().share()};
    std::atomic<bool> enteredOnce{false};

    // The function keeps a pointer to this Gate, which must outlive the handlers that use it.
    std::function<void()> holder()
    {
        // A repeating job can enter more than once, but a promise takes a value once and throws on
        // the second try. The exchange lets the first entry alone set it.
        return [this] {
            if (!enteredOnce.exchange(true))
                entered.set_value();
            opened.wait();
        };
    }
};

double now()
{
    return ArTime::now().seconds();
}

// An id is the local id times the worker count plus the worker index. With 8 workers the first job
// of worker 3 gets 1 * 8 + 3 = 11 and the second 2 * 8 + 3 = 19. Local ids begin at 1, so even
// worker 0 starts at 8 and 0 is no job's id.
TEST(ArEventScheduler, IdsEncodeTheWorker)
{
    ArEventScheduler unstarted(8);
    RecorderPtr h(new Recorder());
    EXPECT_EQ(unstarted.scheduleAfter(60000.0, false, h.get(), 0, 3), 11) << "local ids are 1 before start";
    EXPECT_EQ(unstarted.scheduleAfter(60000.0, false, h.get(), 0, 3), 11);
    // 11 modulo 8 is 3, the same worker as above.
    EXPECT_EQ(unstarted.scheduleAfter(60000.0, false, h.get(), 0, 11), 11)
        << "the index is taken modulo the count";

    ArEventScheduler scheduler(8);
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    EXPECT_EQ(scheduler.scheduleAfter(60000.0, false, h.get(), 0, 3), 11);
    EXPECT_EQ(scheduler.scheduleAfter(60000.0, false, h.get(), 0, 3), 19);
    EXPECT_EQ(scheduler.scheduleAt(ArTime(now() + 60), h.get(), 0, 0), 8);
    EXPECT_TRUE(scheduler.cancel(11));
    EXPECT_FALSE(scheduler.cancel(11)) << "cancelled already";
    EXPECT_FALSE(scheduler.cancel(0));
    EXPECT_FALSE(scheduler.cancel(-5));
    // 27 is 3 * 8 + 3, but worker 3 has given out just the local ids 1 and 2.
    EXPECT_FALSE(scheduler.cancel(27)) << "worker 3 has no local id 3";
    // Index -1 is accepted though it names no worker. Which worker takes the job is left open; the
    // id must lead cancel back to it.
    for (int i = 0; i < 20; ++i) {
        const int id = scheduler.scheduleAfter(60000.0, false, h.get(), 0, -1);
        ASSERT_GT(id, 0);
        EXPECT_TRUE(scheduler.cancel(id));
    }

    // Created this late so that it counts the report for index -2 alone.
    ReportCapture capture;
    EXPECT_EQ(scheduler.scheduleAfter(60000.0, false, h.get(), 0, -2), -1);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_TRUE(scheduler.stop());
}

TEST(ArEventScheduler, LocalIdsWrapToTheRestartValue)
{
    ArEventSchedulerImpl worker;
    // The last two arguments are the limit and the restart value. Local ids run 1, 2, 3; where 4
    // would follow, they jump to 256 and go on with 257.
    ASSERT_TRUE(worker.start(0, 0, 0, 4, 256));
    RecorderPtr h(new Recorder());
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(worker.addAfter(60000.0, false, h.get(), 0));
    EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 256, 257}));
    // The worker is used here without an ArEventScheduler around it, so cancel takes the local id
    // itself.
    EXPECT_TRUE(worker.cancel(256));
    EXPECT_TRUE(worker.stop());
}

// With two workers the first id of worker 0 is 1 * 2 + 0 = 2. Getting 2 at the end shows that none
// of the refused calls used up an id.
TEST(ArEventScheduler, RefusesWhatCannotBeScheduled)
{
    ReportCapture capture;
    ArEventScheduler scheduler(2);
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    RecorderPtr h(new Recorder());
    EXPECT_EQ(scheduler.scheduleCron(u"0 0 * *", h.get(), 0, 0), -1) << "invalid";
    EXPECT_EQ(scheduler.scheduleCron(u"0 0 31 2 *", h.get(), 0, 0), -1) << "never comes round";
    EXPECT_EQ(scheduler.scheduleCron(u"0 0 * * *", nullptr, 0, 0), -1);
    EXPECT_EQ(scheduler.scheduleAfter(100.0, false, nullptr, 0, 0), -1);
    EXPECT_EQ(scheduler.scheduleAt(ArTime(now() + 60), nullptr, 0, 0), -1);
    // 0.0 / 0.0 is NaN, which compares false with every number and so has no place in an order by
    // time.
    EXPECT_EQ(scheduler.scheduleAt(ArTime(0.0 / 0.0), h.get(), 0, 0), -1);
    // The refusals so far come without a report; the two repeating delays below add one each.
    EXPECT_EQ(capture.checkCount(), 0u);
    EXPECT_EQ(scheduler.scheduleAfter(0.0, true, h.get(), 0, 0), -1);
    EXPECT_EQ(scheduler.scheduleAfter(wdx::util::ArTimeValue(-5), true, h.get(), 0, 0), -1);
    EXPECT_EQ(capture.checkCount(), 2u) << "a repeating delay that is not above 0";
    EXPECT_EQ(h->getRefCount(), 1) << "nothing kept";
    // The first id of worker 0 is still unused.
    EXPECT_EQ(scheduler.scheduleCron(u"0 0 * * *", h.get(), 0, 0), 2);
    EXPECT_TRUE(scheduler.stop());
}

TEST(ArEventScheduler, OneShotJobsFireOnTime)
{
    ArEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    RecorderPtr past(new Recorder());
    ASSERT_GT(scheduler.scheduleAt(ArTime(now() - 10), past.get(), 0, 0), 0);
    EXPECT_TRUE(eventually([&] { return past->count() == 1; }))
        << "a time in the past fires on the next pass";

    // The worker sleeps until the later job; the earlier one added meanwhile wakes it.
    RecorderPtr later(new Recorder());
    RecorderPtr earlier(new Recorder());
    ASSERT_GT(scheduler.scheduleAfter(60000.0, false, later.get(), 0, 0), 0);
    const double due = now() + 0.1;
    // This overload takes the absolute time in units of 100 ns, 1e7 to the second, so the 0.1 s
    // lead is 1,000,000 units.
    ASSERT_GT(
        scheduler.scheduleAt(wdx::util::ArTimeValue(static_cast<int64_t>(due * 1e7)), earlier.get(), 0, 0),
        0);
    ASSERT_TRUE(eventually([&] { return earlier->count() == 1; }));
    EXPECT_GE(earlier->starts()[0], due - 0.001)
        << "not before its time (less than 1 ms early counts as due)";
    EXPECT_EQ(later->count(), 0);
    EXPECT_EQ(earlier->getRefCount(), 1) << "a fired one-shot job lets its handler go";
    EXPECT_TRUE(scheduler.stop());
    EXPECT_EQ(later->getRefCount(), 1) << "stop frees the jobs left";
}

TEST(ArEventScheduler, EqualTimesFireInTheOrderAdded)
{
    ArEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    std::mutex logLock;
    std::vector<int> log;
    std::vector<RecorderPtr> handlers;
    // One value shared by the four jobs makes their times exactly equal, where a fresh now() for
    // each could differ and hide how ties are settled. The 0.2 s leave time to add them all before
    // the first is due.
    const ArTime at(now() + 0.2);
    for (int i = 0; i < 4; ++i) {
        handlers.emplace_back(new Recorder(i, &log, &logLock));
        ASSERT_GT(scheduler.scheduleAt(at, handlers.back().get(), 0, 0), 0);
    }
    ASSERT_TRUE(eventually([&] { return handlers.back()->count() == 1; }));
    std::lock_guard<std::mutex> guard(logLock);
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(scheduler.stop());
}

// Holds the worker inside a handler while the test adds jobs that are due by the time it is let
// go, so that they all fall into one pass.
class ArEventSchedulerOnePass : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_scheduler.start(0, 0, 0));
        m_blocker = new Recorder();
        m_blocker->body = m_gate.holder();
        ASSERT_GT(m_scheduler.scheduleAt(ArTime(now() - 1), m_blocker.get(), 0, 0), 0);
        // After this wait the only worker is known to sit in the gate, so jobs added by the test
        // body pile up until letGo.
        m_gate.entered.get_future().wait();
    }

    // Opens the gate once every job added so far is due (their 1 ms delays have passed), so the
    // next pass takes them all.
    void letGo()
    {
        // Counted from after the last job was added: one added just now with a 1 ms delay is
        // already 1 ms overdue when the 2 ms have passed.
        const double due = now() + 0.002;
        while (now() < due)
            std::this_thread::yield();
        m_gate.open.set_value();
        m_open = true;
    }

    // Handlers write the log until the scheduler has stopped.
    void TearDown() override
    {
        // A test that ends early never reaches letGo, and stop would then wait for a handler that
        // cannot return. The flag prevents a second set_value, which would throw.
        if (!m_open)
            m_gate.open.set_value();
        m_scheduler.stop();
    }

    bool m_open = false;
    std::mutex m_logLock;
    std::vector<int> m_log;
    Gate m_gate;
    RecorderPtr m_blocker;
    ArEventScheduler m_scheduler{1}; // destroyed first
};

// The one-shot job is a second overdue and was added first, so an order by time or by arrival
// would both log 1, 2. A log of 2, 1 shows that the repeating jobs of a pass go ahead.
TEST_F(ArEventSchedulerOnePass, RepeatingJobsFireBeforeOneShotJobs)
{
    RecorderPtr oneShot(new Recorder(1, &m_log, &m_logLock));
    RecorderPtr repeating(new Recorder(2, &m_log, &m_logLock));
    ASSERT_GT(m_scheduler.scheduleAt(ArTime(now() - 1), oneShot.get(), 0, 0), 0);
    const int id = m_scheduler.scheduleAfter(1.0, true, repeating.get(), 0, 0);
    ASSERT_GT(id, 0);
    letGo();
    ASSERT_TRUE(eventually([&] { return oneShot->count() == 1; }));
    EXPECT_TRUE(m_scheduler.cancel(id));
    std::lock_guard<std::mutex> guard(m_logLock);
    // The repeating job may fire again before it is cancelled, so the log can be longer than two
    // entries and just its beginning is checked.
    ASSERT_GE(m_log.size(), 2u);
    EXPECT_EQ(m_log[0], 2) << "the repeating job came first though the one-shot job was earlier";
    EXPECT_EQ(m_log[1], 1);
}

// Both jobs are due in the same pass, and first was added ahead of second. While first runs, its
// body cancels second: cancel finds it and returns true, yet second still fires in this pass and
// is then not scheduled again.
TEST_F(ArEventSchedulerOnePass, JobCancelledWhileBeingFiredFiresOnceMore)
{
    RecorderPtr first(new Recorder());
    RecorderPtr second(new Recorder());
    std::atomic<int> secondId{0};
    // -1 means not tried yet, so the body cancels on its first firing and leaves the result alone
    // on later ones.
    std::atomic<int> cancelResult{-1};
    first->body = [&] {
        if (cancelResult.load() == -1)
            cancelResult = m_scheduler.cancel(secondId.load()) ? 1 : 0;
    };
    const int firstId = m_scheduler.scheduleAfter(1.0, true, first.get(), 0, 0);
    secondId = m_scheduler.scheduleAfter(1.0, true, second.get(), 0, 0);
    ASSERT_GT(firstId, 0);
    ASSERT_GT(secondId.load(), 0);
    letGo();
    // Five firings of the first job mean several passes after the cancel, in which second would
    // have come back if it were still scheduled.
    ASSERT_TRUE(eventually([&] { return first->count() >= 5; })) << "the first one goes on";
    EXPECT_EQ(cancelResult.load(), 1) << "found among the jobs being fired";
    EXPECT_EQ(second->count(), 1) << "fired in the pass it was cancelled in, never again";
    EXPECT_TRUE(m_scheduler.cancel(firstId));
    EXPECT_TRUE(m_scheduler.stop());
    EXPECT_EQ(second->getRefCount(), 1);
}

// The first firing lasts 200 ms, four intervals of 50 ms. Making up for the missed ones would
// start the next firings back to back; instead each must start at least 49 ms after the one before
// it ended, the interval less the 1 ms by which a job may be early.
TEST(ArEventScheduler, RepeatingDelayCountsFromTheHandOverWithoutCatchingUp)
{
    ArEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    RecorderPtr h(new Recorder());
    std::atomic<int> calls{0};
    // The first firing takes four intervals; the missed ones are not made up.
    h->body = [&] {
        if (calls.fetch_add(1) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    const double interval = 0.05;
    const int id = scheduler.scheduleAfter(interval * 1000.0, true, h.get(), 0, 0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(eventually([&] { return h->count() >= 4; }));
    EXPECT_TRUE(scheduler.cancel(id));
    EXPECT_TRUE(scheduler.stop());
    const auto starts = h->starts();
    const auto ends = h->ends();
    ASSERT_GE(ends.size(), 4u);
    // An end is stored after its start, so ends is never the longer list and both indexes stay in
    // range.
    for (size_t i = 1; i < ends.size(); ++i)
        EXPECT_GE(starts[i] - ends[i - 1], interval - 0.001) << "firing " << i;
}

// The same steps run twice. Without pool threads the worker calls handlers itself, so a blocked
// one holds up the next; with two pool threads the second handler runs beside it.
TEST(ArEventScheduler, WithAPoolHandlersRunOnPoolThreads)
{
    for (bool pool : {false, true}) {
        ArEventScheduler scheduler(1);
        ASSERT_TRUE(scheduler.start(pool ? 2 : 0, 2, 0)); // two core threads when pooled
        Gate gate;
        RecorderPtr blocking(new Recorder());
        blocking->body = gate.holder();
        RecorderPtr other(new Recorder());
        ASSERT_GT(scheduler.scheduleAt(ArTime(now() - 1), blocking.get(), 0, 0), 0);
        // The second job is added once the first is known to block, so the two cannot change
        // places.
        gate.entered.get_future().wait();
        ASSERT_GT(scheduler.scheduleAt(ArTime(now() - 1), other.get(), 0, 0), 0);
        if (pool) {
            EXPECT_TRUE(eventually([&] { return other->count() == 1; })) << "runs while the first one blocks";
            // The blocked handler has no count yet, but its thread was stored before its body ran
            // and can be read.
            EXPECT_NE(other->threads()[0], blocking->threads()[0]);
        } else {
            // A negative check: the worker's own thread is busy with the first handler.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(other->count(), 0);
        }
        gate.open.set_value();
        EXPECT_TRUE(eventually([&] { return other->count() == 1 && blocking->count() == 1; }));
        EXPECT_NE(blocking->threads()[0], ::gettid());
        EXPECT_TRUE(scheduler.stop());
    }
}

TEST(ArEventScheduler, StopRefusesEverythingAndReleasesEveryHandler)
{
    const int liveBefore = Recorder::live();
    {
        ArEventScheduler scheduler(4);
        ASSERT_TRUE(scheduler.start(2, 1, 0));
        std::vector<int> ids;
        for (int w = 0; w < 4; ++w) {
            // The test keeps no ArPtr to these handlers, so the scheduler's reference is the one
            // that keeps them alive and live() shows when it is dropped. Each of the 4 workers
            // gets 3 jobs, hence 12.
            ids.push_back(scheduler.scheduleAfter(60000.0, true, new Recorder(), 7, w));
            ids.push_back(scheduler.scheduleCron(u"0 0 1 1 *", new Recorder(), 7, w));
            ids.push_back(scheduler.scheduleAt(ArTime(now() + 3600), new Recorder(), 0, w));
        }
        for (int id : ids)
            ASSERT_GT(id, 0);
        EXPECT_EQ(Recorder::live(), liveBefore + 12) << "the scheduler holds each handler";
        // Group 7 holds two jobs of each worker. The one-shot jobs are in group 0, which leaves
        // four for stop to free.
        EXPECT_TRUE(scheduler.cancelGroup(7));
        EXPECT_TRUE(scheduler.cancelGroup(99)) << "also when nothing is found";
        EXPECT_TRUE(scheduler.stop());
        EXPECT_EQ(Recorder::live(), liveBefore) << "every reference went with the stop";

        RecorderPtr h(new Recorder());
        EXPECT_EQ(scheduler.scheduleAfter(10.0, false, h.get(), 0, 0), -1);
        EXPECT_EQ(scheduler.scheduleAt(ArTime(now()), h.get(), 0, 1), -1);
        EXPECT_EQ(scheduler.scheduleCron(u"* * * * *", h.get(), 0, 2), -1);
        EXPECT_EQ(h->getRefCount(), 1);
        EXPECT_FALSE(scheduler.cancel(ids[0]));
        // A running scheduler returns true even for a group without jobs, so false here means that
        // the call was refused.
        EXPECT_FALSE(scheduler.cancelGroup(0));
        EXPECT_TRUE(scheduler.stop()) << "a second stop";
    }
    EXPECT_EQ(Recorder::live(), liveBefore);
}

TEST(ArEventScheduler, FailedStartLeavesTheWorkersRefusingAndStopPrompt)
{
    ArEventScheduler scheduler(4);
    arplatform::setThreadStartFailsForTest(true);
    // The result is kept and checked after the switch is back, so that thread starts fail during
    // this call alone.
    const bool started = scheduler.start(0, 0, 0);
    arplatform::setThreadStartFailsForTest(false);
    EXPECT_FALSE(started);
    RecorderPtr h(new Recorder());
    for (int w = 0; w < 4; ++w)
        EXPECT_EQ(scheduler.scheduleAfter(10.0, false, h.get(), 0, w), -1) << "worker " << w;
    const int64_t begin = arGetTickMs();
    EXPECT_TRUE(scheduler.stop());
    EXPECT_LT(arGetTickMs() - begin, 30000) << "no worker waits for a thread it never had";
}

TEST(ArEventScheduler, StopGivesUpOnAHandlerThatDoesNotReturn)
{
    ReportCapture capture;
    // Held by pointer so that the test can destroy it by hand. As a local declared before gate and
    // stuck, it would be destroyed after them.
    auto scheduler = std::make_unique<ArEventScheduler>(1);
    ASSERT_TRUE(scheduler->start(0, 0, 0));
    Gate gate;
    RecorderPtr stuck(new Recorder());
    stuck->body = gate.holder();
    ASSERT_GT(scheduler->scheduleAfter(1.0, true, stuck.get(), 0, 0), 0);
    gate.entered.get_future().wait();
    // A short wait makes the first stop give up soon; the second one gets a longer wait, as it has
    // to see the thread end.
    scheduler->setStopWaitForTest(3, 20);
    EXPECT_FALSE(scheduler->stop()) << "the worker thread is still inside the handler";
    const auto checks = capture.checks();
    ASSERT_EQ(checks.size(), 1u) << "a job was still being fired";
    EXPECT_EQ(checks[0].file, "util/thread/ArEventSchedulerImpl.cpp");
    EXPECT_GT(checks[0].line, 0);

    // Once the handler returns the thread ends, and the worker can go.
    gate.open.set_value();
    scheduler->setStopWaitForTest(60, 1000);
    EXPECT_TRUE(scheduler->stop());
    scheduler.reset();
    // The job repeats every 1 ms, so a count of 1 shows that it did not fire again once the first
    // stop had failed.
    EXPECT_EQ(stuck->count(), 1);
    EXPECT_EQ(stuck->getRefCount(), 1);
}

TEST(ArEventScheduler, HandlerThatThrowsIsReportedAndTheWorkerGoesOn)
{
    ReportCapture capture;
    ArEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(0, 0, 0));
    RecorderPtr throwing(new Recorder());
    throwing->body = [] { throw ArException(u"handler failed"); };
    RecorderPtr after(new Recorder());
    ASSERT_GT(scheduler.scheduleAt(ArTime(now() - 1), throwing.get(), 0, 0), 0);
    // An exception leaves handle before the count is raised, so the test waits for the report
    // instead.
    ASSERT_TRUE(eventually([&] { return capture.events().size() == 1; }));
    // Added after the report has arrived, so its firing shows that the worker outlived the
    // exception.
    ASSERT_GT(scheduler.scheduleAt(ArTime(now() - 1), after.get(), 0, 0), 0);
    EXPECT_TRUE(eventually([&] { return after->count() == 1; }));
    const auto events = capture.events();
    EXPECT_EQ(events[0].id, msgid::kUncaughtException);
    EXPECT_EQ(events[0].params, (std::vector<std::u16string>{u"ArEventScheduler"}));
    EXPECT_TRUE(scheduler.stop());
}

} // namespace
