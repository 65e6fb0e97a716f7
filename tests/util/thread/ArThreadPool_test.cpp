/*
 * Drives ArThreadPool from starting its workers through queueing, growing and shrinking to a stop
 * with or without drain. Items count their runs and deletions, which shows whether the pool ran an
 * item, dropped it or left it to the caller: when post returns true the pool owns the item, when
 * it returns false the caller still does. Gates and latches hold workers at known points so that
 * counts can be read exactly, and what settles later is polled with eventually. A pool is stopped
 * before it goes out of scope, because its destructor otherwise reports a check.
 */
#include "util/thread/ArThreadPool.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "util/core/ArException.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArPlatformThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

// Extra workers of the tests leave after this long without work.
constexpr int kIdleMs = 200;

// Atomic because workers bump these while the test thread reads them.
struct Counters {
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
};

// A work item that counts its run and its deletion and runs `body`.
class Item : public ArThreadPoolHandler {
public:
    explicit Item(Counters& counters, std::function<void()> body = {})
        : m_counters(counters), m_body(std::move(body))
    {
    }
    // Counting here catches a deletion by the pool, by the caller or while an exception passes.
    ~Item() override { ++m_counters.deleted; }
    void run() override
    {
        // Counted before the body, so a body that throws or ends the thread still counts as run.
        ++m_counters.runs;
        if (m_body)
            m_body();
    }

private:
    // A reference, so the Counters must outlive the items; the tests declare them before the pool
    // for that reason.
    Counters& m_counters;
    std::function<void()> m_body;
};

// A one-shot gate the items wait at.
class Gate {
public:
    // Call it once per gate: counting a latch below zero is undefined. After that pass() returns
    // at once for any number of callers.
    void open() { m_latch.count_down(); }
    void pass() { m_latch.wait(); }

private:
    std::latch m_latch{1};
};

// Posts an item that holds a worker until `release` opens (then runs `after`), and waits until
// it has started.
void holdWorker(ArThreadPool& pool, Counters& c, Gate& release, std::function<void()> after = {})
{
    // Shared, so that the latch outlives a count_down still under way when wait returns.
    auto running = std::make_shared<std::latch>(1);
    // `release` is captured by reference and must outlive the item. A failed ASSERT returns from
    // this helper alone, skipping the wait below, and the calling test goes on.
    ASSERT_TRUE(pool.post(new Item(c, [running, &release, after] {
        running->count_down();
        release.pass();
        if (after)
            after();
    })));
    // From here the item is off the queue and its worker is busy, so queue lengths count later
    // items alone.
    running->wait();
}

// Restores the worker-exit hook and thread starts whatever a test did.
class ArThreadPoolTest : public testing::Test {
protected:
    // Runs even when a failed ASSERT ends the test early. A failure switch left on would make
    // thread starts in later tests fail too.
    ~ArThreadPoolTest() override
    {
        arplatform::setThreadStartFailsForTest(false);
        ArThreadPool::setWorkerExitHook(nullptr);
    }
};

TEST_F(ArThreadPoolTest, MaximumZeroRunsItemsInlineOnTheCaller)
{
    Counters c;
    // The arguments start with the minimum, the maximum, the queue limit, the idle time and
    // whether post blocks when the queue is full.
    ArThreadPool pool(0, 0, -1, kIdleMs, false, 0);
    std::thread::id ranOn;
    EXPECT_TRUE(pool.post(new Item(c, [&] { ranOn = std::this_thread::get_id(); })));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(c.deleted, 1);
    EXPECT_EQ(pool.getLiveWorkers(), 0);
    // An inline item's exception reaches the poster, whereas one thrown on a worker is caught and
    // reported as an event.
    EXPECT_THROW(pool.post(new Item(c, [] { throw std::runtime_error("inline"); })), std::runtime_error);
    EXPECT_EQ(c.deleted, 2) << "deleted on the way out";
    ReportCapture capture;
    EXPECT_TRUE(pool.stop(true, 10000));
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST_F(ArThreadPoolTest, ThreadCountsAreAdjusted)
{
    struct Row {
        // A maximum below a positive minimum is raised to it, so {2, 1} gives 2; the negative pair
        // keeps its -5 and starts nobody.
        int minimum, maximum, effectiveMaximum, live;
    } rows[] = {{2, 1, 2, 2}, {1, 1, 1, 1}, {1, 3, 3, 1}, {0, 2, 2, 0}, {0, 1, 1, 0}, {-1, -5, -5, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.minimum << "," << r.maximum);
        ArThreadPool pool(r.minimum, r.maximum, -1, kIdleMs, false, 0);
        EXPECT_EQ(pool.getMaxThreads(), r.effectiveMaximum);
        // Read without waiting, so the constructor has to count its workers before it returns.
        EXPECT_EQ(pool.getLiveWorkers(), r.live);
        EXPECT_EQ(pool.getQueueLimit(), -1);
        EXPECT_FALSE(pool.isBlockWhenFull());
        EXPECT_TRUE(pool.stop(true, 10000));
        EXPECT_EQ(pool.getLiveWorkers(), 0);
    }
}

TEST_F(ArThreadPoolTest, GrowsWhileItemsQueueAndShrinksWhenIdle)
{
    Counters c;
    ArThreadPool pool(1, 3, -1, kIdleMs, false, 0);
    Gate releaseA, releaseBC;
    // Opens only when B and C are inside their bodies together. Each then waits at releaseBC, so a
    // single worker could not get both there.
    std::latch bcRunning(2);
    holdWorker(pool, c, releaseA);
    // Every worker is busy: the items wait, and post starts nobody.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.post(new Item(c, [&] {
            bcRunning.count_down();
            releaseBC.pass();
        })));
    }
    EXPECT_EQ(pool.getLiveWorkers(), 1);
    EXPECT_EQ(pool.getQueueLength(), 2);
    releaseA.open();
    // The worker takes B and, with C still queued, starts one extra worker for it.
    bcRunning.wait();
    EXPECT_EQ(pool.getLiveWorkers(), 2);
    EXPECT_EQ(pool.getBusyWorkers(), 2);
    releaseBC.open();
    EXPECT_TRUE(eventually([&] { return pool.getLiveWorkers() == 1; })) << "the extra worker ends when idle";
    // Polled, because an item's body ends before its worker stops counting as busy.
    EXPECT_TRUE(eventually([&] { return pool.getBusyWorkers() == 0; }));
    EXPECT_TRUE(pool.stop(true, 10000));
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.deleted, 3);
}

TEST_F(ArThreadPoolTest, PostAfterStopLeavesTheItemToTheCaller)
{
    Counters c;
    ArThreadPool pool(1, 1, -1, kIdleMs, false, 0);
    EXPECT_TRUE(pool.stop(true, 10000));
    EXPECT_TRUE(pool.isStopped());
    Item* item = new Item(c);
    EXPECT_FALSE(pool.post(item));
    EXPECT_EQ(c.deleted, 0);
    delete item;
    EXPECT_FALSE(pool.stop(true, 10000)) << "a pool stops once";
}

// Starts a stop on another thread while item A holds the only worker, with B, C and D queued.
struct StopWhileBusy {
    // stop() waits for item A, so it needs its own thread, started once all members are built.
    explicit StopWhileBusy(bool drain) : pool(1, 1, -1, kIdleMs, false, 0)
    {
        holdWorker(pool, c, releaseA);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(pool.post(new Item(c)));
        stopper = std::thread([this, drain] { stopped = pool.stop(drain, 10000); });
        // Refused posts tell that the stop has begun.
        EXPECT_TRUE(eventually([&] {
            // Probes posted before the stop begins are accepted and belong to the pool. They count
            // in `probes`, which keeps `c` exact for A, B, C and D; a refused probe is deleted
            // here.
            Item* probe = new Item(probes);
            const bool taken = pool.post(probe);
            if (!taken)
                delete probe;
            return !taken;
        }));
    }
    // Has to be called once per object: destroying `stopper` while it is still joinable would
    // terminate the process.
    bool finish()
    {
        releaseA.open();
        stopper.join();
        return stopped;
    }

    Counters c;
    Counters probes;
    Gate releaseA;
    std::atomic<bool> stopped{false};
    ArThreadPool pool;
    std::thread stopper;
};

TEST_F(ArThreadPoolTest, StopWithDrainRunsEveryQueuedItem)
{
    StopWhileBusy s(true);
    EXPECT_TRUE(s.finish());
    EXPECT_EQ(s.c.runs, 4);
    EXPECT_EQ(s.c.deleted, 4);
}

TEST_F(ArThreadPoolTest, StopWithoutDrainDeletesQueuedItemsUnrun)
{
    StopWhileBusy s(false);
    // Waited for while A still holds the only worker, so B, C and D get no chance to run first.
    // That leaves one run, A's, and four deletions.
    EXPECT_TRUE(eventually([&] { return s.pool.isStopped(); }));
    EXPECT_TRUE(s.finish());
    EXPECT_EQ(s.c.runs, 1);
    EXPECT_EQ(s.c.deleted, 4);
    EXPECT_EQ(s.pool.getQueueLength(), 0);
}

TEST_F(ArThreadPoolTest, DestructorWithoutStopReportsAndStops)
{
    // Outlives the inner scope, so it catches what the destructor reports. That check must not
    // throw, as destructors are noexcept by default.
    ReportCapture capture;
    Counters c;
    {
        ArThreadPool pool(1, 2, -1, kIdleMs, false, 0);
        EXPECT_TRUE(pool.post(new Item(c)));
    }
    EXPECT_EQ(c.runs, 1) << "the destructor's stop drains";
    EXPECT_EQ(c.deleted, 1);
    const auto checks = capture.checks();
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].file, "util/thread/ArThreadPool.cpp");
    EXPECT_GT(checks[0].line, 0);
    EXPECT_FALSE(checks[0].throwing);
}

TEST_F(ArThreadPoolTest, AThrowingItemIsReportedAndTheWorkerGoesOn)
{
    ReportCapture capture;
    Counters c;
    ArThreadPool pool(1, 1, -1, kIdleMs, false, 0);
    std::latch done(1);
    EXPECT_TRUE(pool.post(new Item(c, [] { throw ArException(u"item failed"); })));
    EXPECT_TRUE(pool.post(new Item(c, [] { throw std::runtime_error("item failed"); })));
    // There is one worker, so this item runs only if that worker survived both exceptions.
    EXPECT_TRUE(pool.post(new Item(c, [&] { done.count_down(); })));
    done.wait();
    EXPECT_TRUE(eventually([&] { return pool.getBusyWorkers() == 0; }));
    EXPECT_EQ(pool.getLiveWorkers(), 1);
    EXPECT_TRUE(pool.stop(true, 10000));
    EXPECT_EQ(c.deleted, 3);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.kind, arreport::EventKind::Error);
        EXPECT_EQ(e.category, 258);
        EXPECT_EQ(e.id, msgid::kUncaughtException);
        EXPECT_EQ(e.level, arreport::kReport);
        ASSERT_EQ(e.params.size(), 1u);
        EXPECT_EQ(e.params[0], u"ArThreadPool::run");
    }
}

TEST_F(ArThreadPoolTest, APoolWithoutCoreWorkersStillRunsItsItems)
{
    Counters c;
    ArThreadPool pool(0, 2, -1, kIdleMs, false, 0);
    for (int round = 0; round < 2; ++round) {
        std::latch done(1);
        EXPECT_TRUE(pool.post(new Item(c, [&] { done.count_down(); })));
        done.wait();
        // Also keeps the round's latch alive until the worker has finished with it. The second
        // round then starts from no workers again.
        EXPECT_TRUE(eventually([&] { return pool.getLiveWorkers() == 0; })) << "its worker is an extra one";
    }
    EXPECT_TRUE(pool.stop(true, 10000));
    EXPECT_EQ(c.runs, 2);
}

TEST_F(ArThreadPoolTest, FailedStartsAndAStopWithoutWorkers)
{
    Counters c;
    arplatform::setThreadStartFailsForTest(true);
    ArThreadPool dead(2, 2, -1, kIdleMs, false, 0);
    EXPECT_EQ(dead.getLiveWorkers(), 0);
    EXPECT_TRUE(dead.post(new Item(c))) << "queued, though no worker could start";
    EXPECT_EQ(dead.getQueueLength(), 1);
    const auto start = std::chrono::steady_clock::now();
    // Nobody could drain the queue, so stop deletes the item unrun; the 5 second bound tells this
    // from waiting out the 10 second limit.
    EXPECT_TRUE(dead.stop(true, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "no drain without workers";
    EXPECT_EQ(c.runs, 0);
    EXPECT_EQ(c.deleted, 1);

    // Built while starts still fail, so it has no workers until the post below starts one.
    ArThreadPool revived(2, 2, -1, kIdleMs, false, 0);
    arplatform::setThreadStartFailsForTest(false);
    std::latch done(1);
    EXPECT_TRUE(revived.post(new Item(c, [&] { done.count_down(); })));
    done.wait();
    EXPECT_TRUE(revived.stop(true, 10000));
}

TEST_F(ArThreadPoolTest, TwoQuickPostsWakeTwoIdleWorkers)
{
    // Repeated because a missed wake-up depends on timing.
    for (int round = 0; round < 20; ++round) {
        Counters c;
        ArThreadPool pool(2, 2, -1, kIdleMs, false, 0);
        std::latch second(1);
        // The first item polls with try_wait instead of blocking, so if the second never runs
        // beside it this stays false and the test fails rather than hangs.
        std::atomic<bool> sawSecond{false};
        // The first item can finish only while the second runs on the other worker.
        EXPECT_TRUE(pool.post(new Item(
            c, [&] { sawSecond = second.try_wait() || (eventually([&] { return second.try_wait(); })); })));
        EXPECT_TRUE(pool.post(new Item(c, [&] { second.count_down(); })));
        EXPECT_TRUE(pool.stop(true, 30000));
        EXPECT_TRUE(sawSecond) << "round " << round;
    }
}

TEST_F(ArThreadPoolTest, WorkerExitHookRunsOncePerWorker)
{
    static std::atomic<int> exits{0};
    // The static keeps its value when the test is repeated in one process.
    exits = 0;
    ArThreadPool::setWorkerExitHook([] { ++exits; });
    Counters c;
    ArThreadPool pool(2, 3, -1, kIdleMs, false, 0);
    EXPECT_TRUE(pool.stop(true, 10000));
    // The maximum of 3 adds nothing: no item was posted, so just the two core workers ran and
    // left.
    EXPECT_EQ(exits, 2);

    ArThreadPool extra(0, 1, -1, kIdleMs, false, 0);
    std::latch done(1);
    EXPECT_TRUE(extra.post(new Item(c, [&] { done.count_down(); })));
    done.wait();
    EXPECT_TRUE(eventually([&] { return extra.getLiveWorkers() == 0; }));
    // Read as soon as the live count is 0, so the hook must run before a worker leaves that count.
    EXPECT_EQ(exits, 3) << "an extra worker that times out runs it too";
    EXPECT_TRUE(extra.stop(true, 10000));
}

TEST_F(ArThreadPoolTest, AWorkerEndingInsideAnItemLeavesTheCountsRight)
{
    Counters c;
    ArThreadPool pool(1, 1, -1, kIdleMs, false, 0);
    // The forced unwind passes through the worker's own frames, which must still delete the item
    // and lower both counts. The next post then has to start a replacement.
    EXPECT_TRUE(pool.post(new Item(c, [] { pthread_exit(nullptr); })));
    EXPECT_TRUE(eventually([&] { return pool.getLiveWorkers() == 0; }));
    EXPECT_EQ(pool.getBusyWorkers(), 0);
    EXPECT_EQ(c.deleted, 1);
    std::latch done(1);
    EXPECT_TRUE(pool.post(new Item(c, [&] { done.count_down(); })));
    done.wait();
    EXPECT_TRUE(pool.stop(true, 10000));
}

TEST_F(ArThreadPoolTest, FullQueueRules)
{
    Counters c;
    // Without blocking, a full queue refuses.
    {
        // With a limit of 1, one item on the worker and one queued fill the pool.
        ArThreadPool pool(1, 1, -1, kIdleMs, false, 0, ArThreadPool::QueueLimitForTest{1});
        Gate release;
        holdWorker(pool, c, release);
        EXPECT_TRUE(pool.post(new Item(c)));
        Item* refused = new Item(c);
        EXPECT_FALSE(pool.post(refused));
        delete refused;
        release.open();
        EXPECT_TRUE(pool.stop(true, 10000));
    }
    // With blocking, another thread waits for room; the pool's own worker never does.
    {
        ArThreadPool pool(1, 1, -1, kIdleMs, true, 0, ArThreadPool::QueueLimitForTest{1});
        Gate release;
        // The worker's post takes the queue past its limit of 1. Blocking there would deadlock,
        // since this worker is the one that makes room.
        std::atomic<bool> ownPost{false};
        // The queue is full again when the item goes on; a worker posting into it goes through.
        holdWorker(pool, c, release, [&] { ownPost = pool.post(new Item(c)); });
        EXPECT_TRUE(pool.post(new Item(c)));
        std::atomic<bool> producerDone{false};
        std::thread producer([&] {
            EXPECT_TRUE(pool.post(new Item(c)));
            producerDone = true;
        });
        // Seen waiting before the gate opens, so the producer really blocked and did not just find
        // room.
        EXPECT_TRUE(eventually([&] { return pool.getWaitingProducers() == 1; }));
        EXPECT_FALSE(producerDone);
        release.open();
        producer.join();
        EXPECT_TRUE(pool.stop(true, 10000));
        EXPECT_TRUE(ownPost);
    }
    // A stop sends a waiting producer away with its item.
    {
        ArThreadPool pool(1, 1, -1, kIdleMs, true, 0, ArThreadPool::QueueLimitForTest{1});
        Gate release;
        holdWorker(pool, c, release);
        EXPECT_TRUE(pool.post(new Item(c)));
        Item* blocked = new Item(c);
        std::atomic<int> result{-1};
        std::thread producer([&] { result = pool.post(blocked) ? 1 : 0; });
        EXPECT_TRUE(eventually([&] { return pool.getWaitingProducers() == 1; }));
        std::thread stopper([&] { EXPECT_TRUE(pool.stop(false, 10000)); });
        // Joined before the gate opens: A still holds the worker, so the stop itself must have
        // woken the producer.
        producer.join();
        EXPECT_EQ(result, 0);
        delete blocked;
        release.open();
        stopper.join();
    }
}

// Refusing null raises a check but does not harm the pool, which still stops normally.
TEST_F(ArThreadPoolTest, NullItemIsRefused)
{
    ReportCapture capture;
    ArThreadPool pool(1, 1, -1, kIdleMs, false, 0);
    EXPECT_FALSE(pool.post(nullptr));
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_TRUE(pool.stop(true, 10000));
}

} // namespace
