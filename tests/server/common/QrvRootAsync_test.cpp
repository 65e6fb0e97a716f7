#include "tests/server/common/JobsTestRoot.h"

#include "server/common/ArScheduleEvent.h"
#include "tests/util/thread/Eventually.h"
#include "util/core/MessageIds.h"
#include "util/log/DiagnosticLogger.h"
#include "util/log/NTEventLogger.h"
#include "util/platform/ArThreadId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

namespace {

class Tracked : public ArObject {
public:
    explicit Tracked(std::atomic<bool>* destroyed) : m_destroyed(destroyed) {}
    ~Tracked() override { m_destroyed->store(true); }

private:
    std::atomic<bool>* m_destroyed;
};

struct Runs {
    std::atomic<int> count{0};
    std::atomic<int> thread{0};
    std::atomic<int> refCount{0};
};

void countRun(ArObjectPtr& object, void* argument)
{
    Runs* runs = static_cast<Runs*>(argument);
    runs->thread.store(arCurrentThreadId());
    runs->refCount.store(object ? object->getRefCount() : 0);
    runs->count.fetch_add(1);
}

// An event that counts its fires and says when it goes.
class CountingEvent : public ArScheduleEvent {
public:
    CountingEvent(std::atomic<int>* fires, std::atomic<bool>* deleted) : m_fires(fires), m_deleted(deleted) {}
    ~CountingEvent() override
    {
        if (m_deleted)
            m_deleted->store(true);
    }
    void fire() override { m_fires->fetch_add(1); }

private:
    std::atomic<int>* m_fires;
    std::atomic<bool>* m_deleted;
};

using ApcTest = JobsTest;

TEST_F(ApcTest, RefusedCallsGiveMinusOneAndQueueNothing)
{
    Runs runs;
    std::atomic<bool> destroyed{false};
    ArObjectPtr object(new Tracked(&destroyed));
    startRoot("", false);
    // Before startPools.
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 0), -1);
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 250), -1);
    ASSERT_TRUE(root().startPools());
    struct Case {
        const char* what;
        int result;
    };
    // A null function, for every form.
    const wdx::util::ArTimeValue zero(0), later(wdx::util::ArTimeValue::kUnitsPerSecond);
    for (const int result :
         {root().queueAPC(nullptr, object, &runs, 0), root().queueAPC(nullptr, object, &runs, 9),
          root().queueAPCAfter(nullptr, object, &runs, zero),
          root().queueAPCAt(nullptr, object, &runs, later),
          root().queueAPCAtSeconds(nullptr, object, &runs, 1.0)})
        EXPECT_EQ(result, -1);
    // Without an APC pool.
    root().dropApcPool();
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 0), -1);
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 250), -1);
    EXPECT_EQ(runs.count.load(), 0);
    EXPECT_EQ(object->getRefCount(), 1);
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, AtOnceRunsOnceOnAPoolThreadWithTheObjectHeld)
{
    startRoot();
    Runs runs;
    std::atomic<bool> destroyed{false};
    ArObjectPtr object(new Tracked(&destroyed));
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 0), -2);
    object.reset(); // the call's reference keeps it
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_EQ(runs.count.load(), 1);
    EXPECT_NE(runs.thread.load(), arCurrentThreadId());
    EXPECT_GE(runs.refCount.load(), 1);
    // A zero delay as a time value is the same.
    EXPECT_EQ(root().queueAPCAfter(&countRun, ArObjectPtr(), &runs, wdx::util::ArTimeValue(0)), -2);
    ASSERT_TRUE(eventually([&] { return runs.count.load() == 2; }));
    root().requestStop();
    EXPECT_EQ(root().queueAPC(&countRun, ArObjectPtr(), &runs, 0), -1); // after requestStop
    EXPECT_EQ(root().queueAPC(&countRun, ArObjectPtr(), &runs, 100), -1);
    EXPECT_EQ(root().shutdown(), 0);
    EXPECT_EQ(runs.count.load(), 2);
}

TEST_F(ApcTest, APostThePoolRefusesDeletesTheItem)
{
    startRoot();
    Runs runs;
    std::atomic<bool> destroyed{false};
    ArObjectPtr object(new Tracked(&destroyed));
    ASSERT_TRUE(root().stopApcPoolKeepingIt());
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 0), -1);
    object.reset();
    EXPECT_TRUE(destroyed.load()); // the refused item went at once, and its reference with it
    EXPECT_EQ(runs.count.load(), 0);
    root().deleteStoppedApcPool();
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, DelayedCallsRunOnTheSchedulerOneWorkerPerObjectAndCanBeCancelled)
{
    startRoot();
    Runs cancelled, first, second;
    std::atomic<bool> destroyed{false};
    ArObjectPtr object(new Tracked(&destroyed));
    const int workers = root().scheduler()->getWorkerCount();
    ASSERT_GT(workers, 0);
    const int victim = root().queueAPC(&countRun, object, &cancelled, 250);
    const int a = root().queueAPC(&countRun, object, &first, 300);
    const int b = root().queueAPCAfter(&countRun, object, &second, wdx::util::ArTimeValue(400 * 10000));
    ASSERT_GT(victim, 0);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // Ids carry the worker: all three on the object's worker.
    const int key = ArAPCSchedule::workerKey(object.get());
    EXPECT_EQ(victim % workers, key % workers);
    EXPECT_EQ(a % workers, key % workers);
    EXPECT_EQ(b % workers, key % workers);
    EXPECT_TRUE(root().cancelAPC(victim));
    EXPECT_FALSE(root().cancelAPC(victim));
    object.reset();
    // One worker runs its jobs in time order: once the later ones ran, the cancelled one would
    // have run before them.
    ASSERT_TRUE(eventually([&] { return second.count.load() == 1; }));
    EXPECT_EQ(first.count.load(), 1);
    EXPECT_EQ(cancelled.count.load(), 0);
    EXPECT_NE(first.thread.load(), arCurrentThreadId());
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, WithoutASchedulerDelayedCallsAreAFailedCheckAndReleaseTheirObject)
{
    startRoot();
    root().dropScheduler();
    Runs runs;
    std::atomic<bool> destroyed{false};
    ArObjectPtr object(new Tracked(&destroyed));
    ReportCapture capture;
    EXPECT_EQ(root().queueAPC(&countRun, object, &runs, 100), -1);
    EXPECT_EQ(root().queueAPCAt(&countRun, object, &runs, wdx::util::ArTimeValue(1)), -1);
    EXPECT_EQ(root().queueAPCAtSeconds(&countRun, object, &runs, 1.0), -1);
    EXPECT_EQ(capture.checkCount(), 3u);
    EXPECT_EQ(object->getRefCount(), 1); // no event kept a reference
    object.reset();
    EXPECT_TRUE(destroyed.load());
    // The scheduling operations leave the event with the caller.
    std::atomic<int> fires{0};
    std::atomic<bool> deleted{false};
    CountingEvent event(&fires, &deleted);
    EXPECT_EQ(root().scheduleAfterMs(10, false, &event, -1), -1);
    EXPECT_EQ(root().scheduleCron(ArString(u"* * * * *"), &event, -1), -1);
    EXPECT_EQ(root().scheduleAtSeconds(1.0, &event, -1), -1);
    EXPECT_FALSE(root().cancelEvent(1));
    EXPECT_EQ(capture.checkCount(), 6u);
    EXPECT_FALSE(deleted.load());
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, ARepeatingEventFiresUntilCancelled)
{
    startRoot();
    std::atomic<int> fires{0};
    std::atomic<bool> deleted{false};
    const int id = root().scheduleAfterMs(5, true, new CountingEvent(&fires, &deleted), 0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(eventually([&] { return fires.load() >= 3; }));
    EXPECT_TRUE(root().cancelEvent(id));
    const int atCancel = fires.load();
    // A later job on the same worker has run: the cancelled one is gone for good.
    std::atomic<int> marker{0};
    ASSERT_GT(root().scheduleAfterMs(30, false, new CountingEvent(&marker, nullptr), 0), 0);
    ASSERT_TRUE(eventually([&] { return marker.load() == 1; }));
    EXPECT_LE(fires.load(), atCancel + 1); // at most the fire that was already under way
    ASSERT_TRUE(eventually([&] { return deleted.load(); }));
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, AnInvalidCronTextIsLoggedAsAWarningWithTheText)
{
    startRoot();
    std::atomic<int> fires{0};
    std::atomic<bool> deleted{false};
    ReportCapture capture;
    EXPECT_EQ(root().scheduleCron(ArString(u"0 0 * *"), new CountingEvent(&fires, &deleted), -1), -1);
    EXPECT_TRUE(deleted.load()); // taken over, so deleted with its handler
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, arreport::EventKind::Warning);
    EXPECT_EQ(events[0].category, 258);
    EXPECT_EQ(events[0].id, msgid::kCronTextInvalid);
    EXPECT_EQ(events[0].level, 2);
    EXPECT_EQ(events[0].params, (std::vector<std::u16string>{u"0 0 * *"}));
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, SecondsAndMillisecondsBecomeHundredNanosecondUnitsSaturated)
{
    startRoot();
    root().m_recordTimes = true;
    const double seconds[] = {1.5, 0.0, -2.25, 1e300, -1e300};
    const int64_t secondUnits[] = {15000000, 0, -22500000, INT64_MAX, INT64_MIN};
    for (double s : seconds)
        root().scheduleAtSeconds(s, new CountingEvent(nullptr, nullptr), -1);
    const int64_t ms[] = {5, 1000, -3, INT64_MAX / 10000 + 1, INT64_MIN / 10000 - 1, INT64_MAX};
    const int64_t msUnits[] = {50000, 10000000, -30000, INT64_MAX, INT64_MIN, INT64_MAX};
    for (int64_t m : ms)
        root().scheduleAfterMs(m, false, new CountingEvent(nullptr, nullptr), -1);
    // The APC forms go the same ways; an unsigned delay beyond the int64 range saturates too.
    Runs runs;
    root().queueAPC(&countRun, ArObjectPtr(), &runs, UINT64_MAX);
    root().queueAPCAtSeconds(&countRun, ArObjectPtr(), &runs, 1.5);
    std::vector<int64_t> expected(std::begin(secondUnits), std::end(secondUnits));
    expected.insert(expected.end(), std::begin(msUnits), std::end(msUnits));
    expected.push_back(INT64_MAX);
    expected.push_back(15000000);
    EXPECT_EQ(root().m_times, expected);
    root().m_recordTimes = false;
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
}

TEST_F(ApcTest, StopWithWorkInFlightShutsDownCleanly)
{
    startRoot("<MinWorkerThreads>2</MinWorkerThreads><MaxWorkerThreads>4</MaxWorkerThreads>");
    std::atomic<int> fires{0};
    ASSERT_GT(root().scheduleAfterMs(1, true, new CountingEvent(&fires, nullptr), -1), 0);
    Runs runs;
    std::atomic<int> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            for (;;) {
                const int result = root().queueAPC(&countRun, ArObjectPtr(), &runs, (posted.load() % 3) * 2);
                if (result == -1)
                    break;
                posted.fetch_add(1);
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return runs.count.load() > 50 && fires.load() > 3; }));
    root().requestStop();
    EXPECT_EQ(root().shutdown(), 0);
    const int ranAfterShutdown = runs.count.load();
    const int firedAfterShutdown = fires.load();
    for (auto& t : posters)
        t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(runs.count.load(), ranAfterShutdown);
    EXPECT_EQ(fires.load(), firedAfterShutdown);
}

// ---- inter-process messages ----------------------------------------------------------------

struct DecoderSeen {
    static inline std::atomic<int> calls{0};
    static inline const void* payload = nullptr;
    static inline int length = -1;
    static inline int level = 4;
};

bool fakeDecoder(const void* payload, int length, DiagnosticLogger::DebugLevelCommand& out)
{
    ++DecoderSeen::calls;
    DecoderSeen::payload = payload;
    DecoderSeen::length = length;
    out.argumentCount = 1;
    out.level = DecoderSeen::level;
    return true;
}

class IpcDispatchTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        m_level = DiagnosticLogger::verboseLevel();
    }
    void TearDown() override
    {
        DiagnosticLogger::setDebugLevelDecoder(nullptr);
        DiagnosticLogger::resetFilters();
        DiagnosticLogger::setLevel(m_level);
        JobsTest::TearDown();
    }
    int m_level = 1;
};

TEST_F(IpcDispatchTest, ForceCollectionRunsAllFourInOrder)
{
    root().onIpcMessage(1234, 107, 0, nullptr, 0);
    EXPECT_EQ(root().calls(),
              (std::vector<std::string>{"threadPoolGC", "socketGC", "memPoolGC", "stringGC"}));
}

TEST_F(IpcDispatchTest, SetDebugLevelGoesToTheLoggerAndGatesTheUnknownTypeTrace)
{
    DiagnosticLogger::setLevel(1);
    ReportCapture capture;
    // Without a decoder: a failed check, the level stays.
    const unsigned char payload[] = {1, 2, 3, 4, 5};
    root().onIpcMessage(1234, 113, 4, payload, sizeof payload);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(DiagnosticLogger::verboseLevel(), 1);
    root().onIpcMessage(1234, 999, 0, nullptr, 0);
    EXPECT_TRUE(capture.traces().empty());

    DiagnosticLogger::setDebugLevelDecoder(&fakeDecoder);
    DecoderSeen::level = 4;
    root().onIpcMessage(1234, 113, 4, payload, sizeof payload);
    EXPECT_EQ(DecoderSeen::payload, payload);
    EXPECT_EQ(DecoderSeen::length, 5);
    EXPECT_EQ(DiagnosticLogger::verboseLevel(), 4);
    capture.clear();
    root().onIpcMessage(1234, 999, 7, payload, 2);
    bool found = false;
    for (const auto& t : capture.traces())
        found = found || t.find(u"Unknown IPC msg (999) from (1234)") != std::u16string::npos;
    EXPECT_TRUE(found);

    // 401 and 402 are unknown to a bare root as well.
    capture.clear();
    root().onIpcMessage(77, 401, 0, nullptr, 0);
    root().onIpcMessage(77, 402, 0, nullptr, 0);
    EXPECT_EQ(capture.traces().size(), 2u);
    EXPECT_EQ(root().stopCount(), 0);

    DecoderSeen::level = 1;
    root().onIpcMessage(1234, 113, 0, nullptr, 0); // no payload at all
    EXPECT_EQ(DecoderSeen::payload, nullptr);
    EXPECT_EQ(DecoderSeen::length, 0);
    EXPECT_EQ(DiagnosticLogger::verboseLevel(), 1);
    capture.clear();
    root().onIpcMessage(1234, 999, 0, nullptr, 0);
    EXPECT_TRUE(capture.traces().empty());
    EXPECT_TRUE(root().calls().empty());
}

} // namespace
