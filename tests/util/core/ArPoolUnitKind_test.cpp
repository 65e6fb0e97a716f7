// A third unit kind plugged into the pool template: message-style points (the whole thread
// list goes back on overflow, every reuse gets a fresh payload).
#include "util/core/ArPool.h"

#include "tests/util/core/PoolThreads.h"
#include "util/core/ArObject.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class TestMessage;
using TestMessagePool = ArPool<TestMessage>;

// Added to the payload size when a unit is accounted, so a payload above 800 bytes exceeds the
// 1024-byte unit limit of these tests.
constexpr uint32_t kMessageOverhead = 224;
constexpr uint32_t kHandedOutOverhead = 152;

class TestMessage : public ArObject {
public:
    // The count starts at 1 before there is a holder, so an ArPtr on a new unit makes it 2. The
    // reset here is counted too: a unit that was never reused reports 1.
    TestMessage(uint32_t size, TestMessagePool* pool) : ArObject(1), m_pool(pool) { resetUnlinked(size); }

    int32_t release() override { return arpool::releaseUnit(this, m_pool, m_reuses); }

    // A fresh payload of `size` zero bytes, unlinked.
    void resetUnlinked(uint32_t size)
    {
        m_next = nullptr;
        // The trailing parentheses zero the array; a size of 0 leaves no payload, and body() is
        // then null.
        m_body.reset(size > 0 ? new uint8_t[size]() : nullptr);
        m_size = size;
        ++m_resets;
    }

    uint8_t* body() const { return m_body.get(); }
    uint32_t size() const { return m_size; }
    int resets() const { return m_resets; }

    // Public because the traits hand out a reference to it for the pool's lists.
    TestMessage* m_next = nullptr;

private:
    TestMessagePool* m_pool;
    std::unique_ptr<uint8_t[]> m_body;
    uint32_t m_size = 0;
    int m_resets = 0;
    int32_t m_reuses = 0;
};

} // namespace

// Stands outside the unnamed namespace because a specialization has to be declared in a namespace
// that encloses its template.
template <> struct ArPoolTraits<TestMessage> : ArPoolStandardPoints<TestMessage> {
    // Widened before the addition, so a size near the 32-bit maximum does not wrap.
    static uint64_t accountedSize(const TestMessage& m) { return uint64_t{m.size()} + kMessageOverhead; }
    static int64_t handedOutBytes(uint32_t request) { return int64_t{request} + kHandedOutOverhead; }
    static TestMessage* create(uint32_t request, TestMessagePool* pool)
    {
        return new TestMessage(request, pool);
    }
    static void prepareReuse(TestMessage& m, uint32_t request) { m.resetUnlinked(request); }
    static TestMessage*& link(TestMessage& m) { return m.m_next; }
    // Returning the full count empties the thread list: with 11 cached, 11 move.
    static uint32_t giveBackBatch(uint32_t, uint32_t, uint32_t count) { return count; }
};

namespace {

using Stat = ArPoolStatistics;
using TestMessagePtr = ArPtr<TestMessage>;

TEST(ArPoolUnitKind, AnOverflowingThreadListGoesBackWhole)
{
    TestMessagePool pool(arpool::kMessageCache, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kMessageCache);
    // Locals are destroyed in reverse order, held before scope before pool, so messages still out
    // go back while their pool exists.
    std::vector<TestMessagePtr> held;
    for (int i = 0; i < 12; ++i)
        held.emplace_back(pool.allocate(500));
    ArPoolThreadCache<TestMessage>* cache = pool.getThreadCache();
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(cache->unitCount(), 6u); // batches of 2, 6 and 10 made, 12 out
    ASSERT_EQ(pool.perThreadMaximum(), 10u);
    for (int i = 0; i < 4; ++i)
        held.pop_back();
    EXPECT_EQ(cache->unitCount(), 10u);
    held.pop_back(); // 11 cached: all of them move
    EXPECT_EQ(cache->unitCount(), 0u);
    EXPECT_EQ(pool.globalCount(), 11u);
    // Moved bytes use the accounted size: 11 x 724 = 7964.
    EXPECT_EQ(pool.poolStatistics()[Stat::kMovedToGlobalBytes], 11 * (500 + 224));
    // The 7 still out stay below the maximum of 10, so nothing moves; 7 here and 11 global are the
    // 18 made.
    held.clear();
    EXPECT_EQ(cache->unitCount(), 7u);
}

TEST(ArPoolUnitKind, EveryReuseGetsAFreshPayload)
{
    TestMessagePool pool(arpool::kMessageCache, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kMessageCache);
    TestMessage* used;
    {
        TestMessagePtr a(pool.allocate(100)); // the batch's second unit stays cached
        TestMessagePtr m(pool.allocate(100));
        // m is destroyed before a, so it goes back first and is the next unit handed out.
        used = m.get();
        std::memset(m->body(), 0xAB, 100);
    }
    TestMessagePtr again(pool.allocate(40));
    ASSERT_EQ(again.get(), used);
    EXPECT_EQ(again->size(), 40u);
    EXPECT_EQ(again->resets(), 3); // made, reused for the second request, reused now
    for (uint32_t i = 0; i < 40; ++i)
        ASSERT_EQ(again->body()[i], 0) << i;
    // Three requests but two terms: the first unit came straight from the batch that made it and
    // is not counted as handed out.
    EXPECT_EQ(pool.getThreadCache()->statistics()[Stat::kHandedOutBytes], (100 + 152) + (40 + 152));
}

TEST(ArPoolUnitKind, OversizedMessagesAreDeletedOnTheirWayBack)
{
    TestMessagePool pool(arpool::kMessageCache, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kMessageCache);
    {
        TestMessagePtr m(pool.allocate(900));
    } // accounted 1124: within the request limit only
    ArPoolThreadCache<TestMessage>* cache = pool.getThreadCache();
    EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyed], 1);
    EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyedBytes], 1124);
    // The batch's second unit stays, although it has the same accounted size: the limit is applied
    // when a unit comes back.
    EXPECT_EQ(cache->unitCount(), 1u);
}

} // namespace
