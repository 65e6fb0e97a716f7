#include "util/net/ArConnectionPool.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionFakes.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using netfakes::FakeEngine;
using netfakes::TestConnection;

ArIOHandlePtr newHandle(FakeEngine& engine, std::atomic<int>* destroyed = nullptr)
{
    return ArIOHandlePtr(new ArIOHandle(new TestConnection(destroyed), &engine));
}

uint32_t partitionOf(const ArIOHandlePtr& h, uint32_t partitions)
{
    return (h->getSerial() + static_cast<uint32_t>(h->getStartTime())) % partitions;
}

TEST(ArConnectionPool, TwoSlotsThenPartitionsAndASlotReusedUnderANewTag)
{
    FakeEngine engine;
    ArConnectionPool pool(&engine, 2, 4);
    ArIOHandlePtr a = newHandle(engine), b = newHandle(engine), c = newHandle(engine);

    const uint32_t idA = pool.add(a);
    const uint32_t idB = pool.add(b);
    const uint32_t idC = pool.add(c);
    EXPECT_NE(idA & 0x80000000u, 0u);
    EXPECT_NE(idB & 0x80000000u, 0u);
    EXPECT_EQ(idA & 0xFFFFu, 0u);
    EXPECT_EQ(idB & 0xFFFFu, 1u);
    EXPECT_NE(idA & 0xFFFF0000u, idB & 0xFFFF0000u);
    EXPECT_EQ(idC & 0x80000000u, 0u);
    EXPECT_EQ(idC % 4, partitionOf(c, 4));
    EXPECT_EQ(a->getId(), idA);
    EXPECT_EQ(pool.lookup(idA), a);
    EXPECT_EQ(pool.lookup(idB), b);
    EXPECT_EQ(pool.lookup(idC), c);

    EXPECT_EQ(pool.remove(idA), a);
    EXPECT_TRUE(pool.lookup(idA).isNull());
    EXPECT_TRUE(pool.remove(idA).isNull()); // a stale id removes nothing

    ArIOHandlePtr d = newHandle(engine);
    const uint32_t idD = pool.add(d);
    EXPECT_EQ(idD & 0xFFFFu, 0u);
    EXPECT_NE(idD, idA);
    EXPECT_TRUE(pool.lookup(idA).isNull());
    EXPECT_EQ(pool.lookup(idD), d);
}

TEST(ArConnectionPool, PartitionsIssueTheirOwnResidueClassAndPartitionZeroStartsAtP)
{
    FakeEngine engine;
    constexpr uint32_t kP = 4;
    ArConnectionPool pool(&engine, 0, kP);
    std::map<uint32_t, std::vector<uint32_t>> byPartition;
    std::vector<ArIOHandlePtr> handles;
    for (int i = 0; i < 24; ++i) {
        handles.push_back(newHandle(engine));
        const uint32_t id = pool.add(handles.back());
        ASSERT_NE(id, 0u);
        EXPECT_EQ(id % kP, partitionOf(handles.back(), kP));
        byPartition[id % kP].push_back(id);
    }
    for (const auto& [p, ids] : byPartition)
        for (size_t k = 0; k < ids.size(); ++k)
            EXPECT_EQ(ids[k], (p == 0 ? kP : p) + kP * k) << "partition " << p;
    EXPECT_FALSE(pool.isEmpty());
    pool.clearOverflow();
    EXPECT_TRUE(pool.isEmpty());
    for (auto& h : handles)
        h->finalize();
}

TEST(ArConnectionPool, APartitionStartsOverBeforeBit31AndSkipsIdsInUse)
{
    FakeEngine engine;
    ArConnectionPool pool(&engine, 0, 1);
    ArIOHandlePtr first = newHandle(engine), last = newHandle(engine), wrapped = newHandle(engine),
                  again = newHandle(engine);
    EXPECT_EQ(pool.add(first), 1u);
    pool.setNextIdForTest(0, 0x7FFFFFFF);
    EXPECT_EQ(pool.add(last), 0x7FFFFFFFu);
    // The next id would carry bit 31: the partition starts over at 1, which is in use.
    EXPECT_EQ(pool.add(wrapped), 2u);
    EXPECT_EQ(pool.lookup(0x7FFFFFFF), last);

    // Removing an id found after the wrap works (the fault was an id that could not be).
    EXPECT_EQ(pool.remove(0x7FFFFFFF), last);
    EXPECT_EQ(pool.remove(1), first);
    pool.setNextIdForTest(0, 0x7FFFFFFF);
    EXPECT_EQ(pool.add(again), 0x7FFFFFFFu);
    pool.remove(2);
    pool.remove(0x7FFFFFFF);
    EXPECT_TRUE(pool.isEmpty());
}

TEST(ArConnectionPool, RemoveBeyondTheSlotCountIsReportedAndRemovesNothing)
{
    FakeEngine engine;
    ArConnectionPool pool(&engine, 2, 1);
    ArIOHandlePtr a = newHandle(engine);
    const uint32_t id = pool.add(a);
    ReportCapture capture;

    const uint32_t beyond = (id & 0xFFFF0000u) | 5;
    EXPECT_TRUE(pool.remove(beyond).isNull());
    EXPECT_EQ(capture.checkCount(), 1u);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, arreport::EventKind::Error);
    EXPECT_EQ(events[0].id, msgid::kText);
    EXPECT_EQ(events[0].category, 258);
    ASSERT_EQ(events[0].params.size(), 1u);
    const std::string expected =
        "Error: ArConnectionPool::remove(" + std::to_string(beyond) + ") : slot=5, m_handleSize=2";
    EXPECT_EQ(events[0].params[0], std::u16string(expected.begin(), expected.end()));

    // A wrong tag on a valid slot is just not found.
    capture.clear();
    EXPECT_TRUE(pool.remove(id ^ 0x00010000u).isNull());
    EXPECT_EQ(capture.checkCount(), 0u);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(pool.lookup(id), a);
    pool.remove(id);
}

// ---- the idle sweep on a fake clock ------------------------------------------------------------

int64_t g_fakeNow = 0;
int64_t fakeClock()
{
    return g_fakeNow;
}

struct ClockScope {
    ClockScope() : previous(ArConnectionPool::setClockForTest(&fakeClock)) {}
    ~ClockScope() { ArConnectionPool::setClockForTest(previous); }
    ArConnectionPool::Clock previous;
};

struct SweepCase {
    int timeout;
    bool forced;
    int64_t idle;
    bool ownerAnswer;
    bool asked;
    bool closed;
};

TEST(ArConnectionPool, SweepKeepsAsksAndClosesByIdleTime)
{
    const SweepCase cases[] = {
        {60, false, 299, true, false, false}, // within 5 x time-out
        {60, false, 300, true, false, false},
        {60, false, 301, true, true, true},
        {60, true, 60, true, false, false}, // forced: within the time-out
        {60, true, 61, true, true, true},
        {60, true, 61, false, true, false}, // the owner objects
        {60, false, 301, false, true, false},
        {-1, true, 0, false, false, true}, // forced, -1: closed without asking
    };
    ClockScope clock;
    for (const SweepCase& c : cases) {
        for (int slots : {1, 0}) {
            SCOPED_TRACE("timeout " + std::to_string(c.timeout) + (c.forced ? " forced" : "") + " idle " +
                         std::to_string(c.idle) + (slots ? " slot" : " partition"));
            FakeEngine engine;
            engine.setIdleAnswer(c.ownerAnswer);
            ArConnectionPool pool(&engine, slots, 2);
            engine.attach(&pool);
            ArIOHandlePtr h = newHandle(engine);
            const uint32_t id = pool.add(h);
            g_fakeNow = h->getLastActivityTime() + c.idle;

            EXPECT_EQ(pool.sweep(c.timeout, c.forced), 1);
            const auto asked = engine.idleQuestions();
            EXPECT_EQ(!asked.empty(), c.asked);
            if (!asked.empty()) {
                EXPECT_EQ(asked[0].idle, c.idle);
                EXPECT_EQ(asked[0].timeout, c.timeout);
            }
            const auto closes = engine.closes();
            ASSERT_EQ(closes.size(), c.closed ? 1u : 0u);
            if (c.closed) {
                EXPECT_EQ(closes[0].first, id);
                EXPECT_FALSE(closes[0].second); // not graceful
                EXPECT_TRUE(pool.lookup(id).isNull());
                EXPECT_EQ(h->getState(), ArIOHandle::kFinished);
            } else {
                EXPECT_EQ(pool.lookup(id), h);
            }
        }
    }
}

TEST(ArConnectionPool, ForcedSweepWithoutTimeOutClosesEverythingAndCountsWhatWasThere)
{
    ClockScope clock;
    FakeEngine engine;
    ArConnectionPool pool(&engine, 2, 3);
    engine.attach(&pool);
    std::atomic<int> destroyed{0};
    std::vector<uint32_t> ids;
    for (int i = 0; i < 5; ++i) {
        ArIOHandlePtr h = newHandle(engine, &destroyed);
        ids.push_back(pool.add(h));
    }
    g_fakeNow = 0; // far in the past: nobody is idle, yet everyone goes

    EXPECT_EQ(pool.sweep(-1, true), 5);
    EXPECT_TRUE(engine.idleQuestions().empty());
    EXPECT_EQ(engine.closes().size(), 5u);
    EXPECT_EQ(engine.removals(), 5);
    for (uint32_t id : ids)
        EXPECT_TRUE(pool.lookup(id).isNull());
    EXPECT_TRUE(pool.isEmpty());
    // Removed and finalized: the last release deleted every connection.
    EXPECT_EQ(destroyed.load(), 5);
    EXPECT_EQ(pool.sweep(-1, true), 0);
}

TEST(ArConnectionPool, CloseAllClosesThePartitionsOnly)
{
    FakeEngine engine;
    ArConnectionPool pool(&engine, 1, 2);
    ArIOHandlePtr inSlot = newHandle(engine), a = newHandle(engine), b = newHandle(engine);
    pool.add(inSlot);
    pool.add(a);
    pool.add(b);
    EXPECT_EQ(pool.closeAll(), 2);
    EXPECT_EQ(inSlot->getState(), ArIOHandle::kOpen);
    EXPECT_EQ(a->getState(), ArIOHandle::kClosed);
    EXPECT_EQ(b->getState(), ArIOHandle::kClosed);
}

TEST(ArConnectionPool, DestructionDeletesListedConnections)
{
    FakeEngine engine;
    std::atomic<int> destroyed{0};
    {
        ArConnectionPool pool(&engine, 1, 2);
        for (int i = 0; i < 3; ++i) {
            ArIOHandlePtr h = newHandle(engine, &destroyed);
            pool.add(h);
        }
        EXPECT_EQ(destroyed.load(), 0);
    }
    EXPECT_EQ(destroyed.load(), 3);
}

} // namespace
