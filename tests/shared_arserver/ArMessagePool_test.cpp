#include "shared_arserver/ArMessage.h"

#include "shared_arserver/ArProcessMessagePool.h"
#include "tests/shared_arserver/MessagePoolFixture.h"
#include "tests/util/core/FakeSystemFigures.h"
#include "tests/util/core/PoolThreads.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArPool.h"
#include "util/platform/ArThreadSlotKey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Stat = ArPoolStatistics;

ArPoolThreadCache<ArMessage>* cacheOf(ArMessagePool* pool)
{
    return pool->getThreadCache();
}

TEST(ArMessagePool, TheConfigurationDecidesWhetherMessagesArePooled)
{
    struct Case {
        const char* name;
        bool withElement;
        MessagePoolSettings settings;
        const char16_t* enable;
        bool pooled;
    };
    const Case cases[] = {
        {"absent", false, {}, nullptr, false},
        {"disabled", true, {}, u"FALSE", false},
        {"no units", true, {{u"MaxCacheUnits", u"0"}}, nullptr, false},
        {"defaults", true, {}, nullptr, true},
        {"enabled", true, {{u"MaxCacheUnits", u"10"}}, u"true", true},
    };
    for (const Case& c : cases) {
        MessagePoolFixture fixture(messageCacheLimits(c.withElement, c.settings, c.enable));
        EXPECT_EQ(fixture.pool() != nullptr, c.pooled) << c.name;
        EXPECT_EQ(ArProcessMessagePool::get(), fixture.pool()) << c.name;
        {
            const ArMessagePtr m;
            ASSERT_TRUE(m) << c.name;
            EXPECT_EQ(m->pool(), fixture.pool()) << c.name;
            EXPECT_EQ(m->getRefCount(), c.pooled ? 2 : 1) << c.name;
            EXPECT_EQ(m->payloadCapacity(), 260u) << c.name;
            // A clone comes from the same place.
            const ArMessagePtr copy(m->clone(true));
            EXPECT_EQ(copy->pool(), fixture.pool()) << c.name;
        }
        ArProcessMessagePool::collect(); // with or without a pool
    }
}

TEST(ArMessagePool, InstallingTwiceIsRefused)
{
    ReportCapture capture;
    ArMessagePool first(arpool::kMessageCache, 16384, 1 << 20, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ArMessagePool second(arpool::kMessageCache, 16384, 1 << 20, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ArMessagePool* previous = ArProcessMessagePool::replaceForTest(nullptr);
    EXPECT_FALSE(ArProcessMessagePool::install(nullptr));
    EXPECT_TRUE(ArProcessMessagePool::install(&first));
    EXPECT_FALSE(ArProcessMessagePool::install(&second));
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(ArProcessMessagePool::get(), &first);
    ArProcessMessagePool::replaceForTest(previous);
}

TEST(ArMessagePool, AReleasedMessageComesBackResetWithAFreshBody)
{
    MessagePoolFixture fixture;
    ArMessagePool* pool = fixture.pool();
    // A user's reference taken by hand, so the release's answer shows.
    ArMessage* raw = ArMessage::allocMessage(pool, armessage::kDefaultSize);
    raw->addRef();
    raw->writeU32(7);
    raw->setFlag(2);
    raw->setAttachments(ArObjectPtr(new ArObject), ArObjectPtr(new ArObject));
    ASSERT_EQ(raw->getRefCount(), 2);
    EXPECT_EQ(raw->reuseCount(), 0u);
    EXPECT_EQ(raw->release(), 1);
    // Back in this thread's list, held by the pool alone, without a body.
    EXPECT_EQ(raw->getRefCount(), 1);
    EXPECT_FALSE(raw->payload());
    EXPECT_FALSE(raw->attachment1());
    EXPECT_FALSE(raw->attachment2());
    EXPECT_EQ(raw->flag(), 0);
    EXPECT_EQ(raw->reuseCount(), 1u);
    ArPoolThreadCache<ArMessage>* cache = cacheOf(pool);
    ASSERT_NE(cache, nullptr);
    const uint32_t cached = cache->unitCount();
    EXPECT_GE(cached, 1u);

    // The first allocation made a batch of two: the spare is the list's head, then ours.
    std::vector<ArMessagePtr> taken;
    for (uint32_t i = 0; i < cached; ++i)
        taken.emplace_back(ArMessage::allocMessage(pool, 40));
    bool found = false;
    for (const ArMessagePtr& m : taken) {
        EXPECT_EQ(m->getRefCount(), 2);
        EXPECT_EQ(m->size(), 0u);
        EXPECT_EQ(m->payloadCapacity(), 44u);
        EXPECT_EQ(m->next(), nullptr);
        found = found || m.get() == raw;
    }
    EXPECT_TRUE(found);
    // Handed out from the list: request + 152 bytes each.
    EXPECT_EQ(cache->statistics()[Stat::kHandedOutBytes], int64_t{cached} * (40 + armessage::kObjectCost));
}

TEST(ArMessagePool, AFullThreadListGoesBackWhole)
{
    MessagePoolFixture fixture(MessagePoolSettings{{u"MaxCacheUnits", u"64"}});
    ArMessagePool* pool = fixture.pool();
    std::vector<ArMessagePtr> held;
    // Made on another thread, so this thread's list starts empty.
    runOnEntryThread([&] {
        for (int i = 0; i < 100; ++i)
            held.emplace_back(ArMessage::allocMessage(pool, 100));
    });
    const uint32_t globalBefore = pool->globalCount();
    ArPoolThreadCache<ArMessage>* cache = cacheOf(pool);
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(pool->perThreadMaximum(), 64u);
    for (int i = 1; i <= 100; ++i) {
        held[static_cast<size_t>(i - 1)].reset();
        if (i <= 64) {
            ASSERT_EQ(cache->unitCount(), static_cast<uint32_t>(i));
        } else if (i == 65) {
            EXPECT_EQ(cache->unitCount(), 0u);
            EXPECT_EQ(pool->globalCount(), globalBefore + 65);
        }
    }
    EXPECT_EQ(cache->unitCount(), 35u);
}

// A message gives its body up before it goes back, so on return it costs 224 bytes whatever
// its size was: only a maximum below that refuses it then.
TEST(ArMessagePool, OversizeIsJudgedByRequestOnTheWayOutAndByCostOnTheWayBack)
{
    {
        MessagePoolFixture fixture(MessagePoolSettings{{u"MaxUnitSize", u"1"}}); // 1024 bytes
        ArMessagePool* pool = fixture.pool();
        ArPoolThreadCache<ArMessage>* cache = cacheOf(pool);
        ASSERT_NE(cache, nullptr);
        {
            ArMessagePtr big(ArMessage::allocMessage(pool, 2000)); // request above the maximum
            EXPECT_EQ(cache->statistics()[Stat::kOversizedCreated], 1);
            EXPECT_EQ(cache->statistics()[Stat::kOversizedCreatedBytes], 2004 + armessage::kUnitCost);
            EXPECT_EQ(cache->unitCount(), 0u); // made on its own, no batch
        }
        EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyed], 0);
        EXPECT_EQ(cache->unitCount(), 1u); // back without its body: 224 bytes
        EXPECT_EQ(cache->statistics()[Stat::kHeldBytes], armessage::kUnitCost);
    }
    ArMessagePool pool(arpool::kMessageCache, 200, 1 << 20, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kMessageCache);
    {
        ArMessagePtr m(ArMessage::allocMessage(&pool, 100)); // 100 ≤ 200: from the lists
        ArPoolThreadCache<ArMessage>* cache = pool.getThreadCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->statistics()[Stat::kOversizedCreated], 0);
        const uint32_t before = cache->unitCount();
        m.reset(); // 224 > 200: destroyed
        EXPECT_EQ(cache->unitCount(), before);
        EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyed], 1);
        EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyedBytes], armessage::kUnitCost);
    }
}

TEST(ArMessagePool, CollectTrimsTheGlobalListToTheLoweredLimit)
{
    FakeSystemFigures figures;
    // 4 KiB per unit as the average until units move, 40 units allowed by count.
    MessagePoolFixture fixture(MessagePoolSettings{{u"MaxCacheUnits", u"40"}, {u"MaxUnitSize", u"4"}});
    ArMessagePool* pool = fixture.pool();
    fixture.cycleToGlobalList(30, 256);
    const uint32_t cached = pool->globalCount();
    ASSERT_GE(cached, 30u);
    // The 30 given back cost 224 each; spares made with a batch still hold their first body.
    const uint64_t cachedBytes = static_cast<uint64_t>(pool->poolStatistics()[Stat::kHeldBytes]);
    EXPECT_GE(cachedBytes, uint64_t{cached} * armessage::kUnitCost);

    // Plenty free: the configured limit stays and nothing goes.
    figures.setAvailableVirtual(uint64_t{1} << 40);
    pool->collect();
    EXPECT_EQ(pool->currentByteLimit(), pool->configuredByteLimit());
    EXPECT_EQ(pool->globalCount(), cached);

    // Cached bytes against as much free: the limit halves the sum; at 4 KiB per unit (no
    // unit has moved to a thread yet) that allows sum / 2 / 4096 units.
    const int64_t destroyedBefore = pool->poolStatistics()[Stat::kDestroyed];
    figures.setAvailableVirtual(cachedBytes / 2);
    pool->collect();
    const uint32_t limit = static_cast<uint32_t>(0.5 * static_cast<double>(cachedBytes + cachedBytes / 2));
    EXPECT_EQ(pool->currentByteLimit(), limit);
    ASSERT_EQ(pool->averageUnitSize(), 4096u);
    EXPECT_EQ(pool->globalCount(), std::min<uint32_t>(40, limit / 4096));
    EXPECT_LT(pool->globalCount(), cached);
    EXPECT_EQ(pool->poolStatistics()[Stat::kDestroyed] - destroyedBefore,
              int64_t{cached} - pool->globalCount());

    // Back to plenty: the configured limit returns.
    figures.setAvailableVirtual(uint64_t{1} << 40);
    ArProcessMessagePool::collect();
    EXPECT_EQ(pool->currentByteLimit(), pool->configuredByteLimit());
}

TEST(ArMessagePool, AMessageReleasedOnAnotherThreadJoinsThatThreadsCache)
{
    MessagePoolFixture fixture;
    ArMessagePool* pool = fixture.pool();
    ArMessagePtr m;
    ArMessage* raw = m.get();
    const uint32_t globalBefore = pool->globalCount();
    uint32_t cachedThere = 0;
    runOnEntryThread([&] {
        m.reset();
        ArPoolThreadCache<ArMessage>* cache = pool->getThreadCache();
        ASSERT_NE(cache, nullptr);
        cachedThere = cache->unitCount();
        EXPECT_EQ(pool->threadCacheCount(), 2u);
    });
    EXPECT_EQ(cachedThere, 1u);
    EXPECT_EQ(raw->getRefCount(), 1);
    // The thread's exit flushed its list to the global list.
    EXPECT_EQ(pool->threadCacheCount(), 1u);
    EXPECT_EQ(pool->globalCount(), globalBefore + 1);
}

TEST(ArMessagePool, RefusedSlotsUseTheDirectPath)
{
    MessagePoolFixture fixture;
    ArMessagePool* pool = fixture.pool();
    runOnEntryThread([&] {
        arplatform::setSlotKeyRefusedForTest(true);
        {
            const ArMessagePtr m;
            EXPECT_EQ(m->pool(), pool);
            EXPECT_EQ(pool->getThreadCache(), nullptr);
            EXPECT_EQ(pool->poolStatistics()[Stat::kCreated], 1);
            EXPECT_EQ(pool->poolStatistics()[Stat::kCreatedBytes], 260 + armessage::kUnitCost);
        }
        arplatform::setSlotKeyRefusedForTest(false);
    });
    EXPECT_EQ(pool->poolStatistics()[Stat::kDestroyed], 1);
    EXPECT_EQ(pool->poolStatistics()[Stat::kDestroyedBytes], armessage::kUnitCost); // no body by then
    EXPECT_EQ(pool->globalCount(), 0u);
}

} // namespace
