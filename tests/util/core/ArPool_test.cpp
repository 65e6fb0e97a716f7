#include "util/core/ArPool.h"

#include "tests/util/core/FakeSystemFigures.h"
#include "tests/util/core/PoolThreads.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArMemory.h"
#include "util/platform/ArThreadSlotKey.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

using Stat = ArPoolStatistics;

constexpr uint32_t kType = arpool::kSmallMemPool;
// A request whose block is accounted exactly 1024 bytes.
constexpr uint32_t kRequest = 1024 - armemory::kOverhead;

// Created minus destroyed over every record that counts them.
int64_t liveUnits(const ArMemoryPool& pool, const Stat& unmerged = Stat{})
{
    const Stat p = pool.poolStatistics();
    const Stat m = pool.mergedStatistics();
    return p[Stat::kCreated] + m[Stat::kCreated] + unmerged[Stat::kCreated] - p[Stat::kDestroyed] -
           m[Stat::kDestroyed] - unmerged[Stat::kDestroyed];
}

TEST(ArPool, ConstructionStoresTheSettingsAndTheStartingLimits)
{
    ArMemoryPool pool(2, 16384, 10240000, 16384, 0.125f, 0.4f, 4096, 1024, 0.5f);
    EXPECT_EQ(pool.type(), 2u);
    EXPECT_EQ(pool.maximumUnitSize(), 16384u);
    EXPECT_EQ(pool.configuredByteLimit(), 10240000u);
    EXPECT_EQ(pool.currentByteLimit(), 10240000u);
    EXPECT_EQ(pool.maximumCachedUnits(), 16384u);
    EXPECT_EQ(pool.freeRatio1024(), 128u);
    EXPECT_EQ(pool.globalRatio1024(), 409u); // 0.4 × 1024 truncated
    EXPECT_EQ(pool.maximumAge(), 4096u);
    EXPECT_EQ(pool.updateInterval(), 1024u);
    EXPECT_FLOAT_EQ(pool.freeMemoryRatio(), 0.5f);
    EXPECT_EQ(pool.averageUnitSize(), 1024u);
    EXPECT_EQ(pool.lowMark(), 8u);
    EXPECT_EQ(pool.perThreadMaximum(), 64u);
    EXPECT_EQ(pool.globalCount(), 0u);
    EXPECT_EQ(pool.threadCacheCount(), 0u);
}

// One thread's life with a pool of 1024-byte units, ten of them allowed (byte limit 10240),
// free ratio 1/4: each step with the cache, the global list and the limits it leaves behind.
TEST(ArPool, SingleThreadScenario)
{
    FakeSystemFigures figures;
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    std::vector<ArMemoryPtr> held;

    auto allocate = [&](int n) {
        return [&, n] {
            for (int i = 0; i < n; ++i)
                held.emplace_back(kRequest, &pool);
        };
    };
    auto release = [&](int n) {
        return [&, n] {
            for (int i = 0; i < n; ++i)
                held.pop_back();
        };
    };
    auto collectWith = [&](uint64_t available) {
        return [&, available] {
            figures.setAvailableVirtual(available);
            pool.collect();
        };
    };

    struct Step {
        const char* what;
        std::function<void()> action;
        uint32_t cached; // units in this thread's cache
        int32_t out;     // units out on this thread
        uint32_t global; // units on the global list
        uint32_t lowMark;
        uint32_t maximum; // per thread
        uint32_t byteLimit;
        int64_t live; // created − destroyed, this thread's unmerged record included
    };
    const Step steps[] = {
        // With 1 out the batch is 2: one returned, one cached. The batch call recomputed the
        // limits: U = min(100, 10240 / 1024) = 10, low mark (256 × 10) >> 10 = 2.
        {"first allocation", allocate(1), 1, 1, 0, 2, 10, 10240, 2},
        {"second comes from the list", allocate(1), 0, 2, 0, 2, 10, 10240, 2},
        {"batch of 2 × 3 = 6 made", allocate(1), 5, 3, 0, 2, 10, 10240, 8},
        {"five from the list", allocate(5), 0, 8, 0, 2, 10, 10240, 8},
        {"batch capped at the maximum 10", allocate(1), 9, 9, 0, 2, 10, 10240, 18},
        {"one back: 10 cached, not above the maximum", release(1), 10, 8, 0, 2, 10, 10240, 18},
        {"11th cached overflows: 10 - 2 go global", release(1), 3, 7, 8, 2, 10, 10240, 18},
        {"the rest come back", release(7), 10, 0, 8, 2, 10, 10240, 18},
        // Cached: the 8 global units and the 3 that the last merge saw in the cache (the 7
        // given back since are not merged yet), 11 KiB against no free memory. The limit falls
        // to half of that, U = 5632 / 1024 = 5, and the global list is trimmed to 5.
        {"collect under pressure", collectWith(0), 10, 0, 5, 1, 5, 5632, 15},
        // Against 1 GiB free the configured limit comes back; the limits are not recomputed.
        {"collect without pressure", collectWith(uint64_t{1} << 30), 10, 0, 5, 1, 5, 10240, 15},
        {"ten from the list", allocate(10), 0, 10, 5, 1, 5, 10240, 15},
        // u = 11: batch min(22, 5) = 5; the batch call recomputes (U is 10 again) and the 5
        // global units move.
        {"a batch from the global list", allocate(1), 4, 11, 0, 2, 10, 10240, 15},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.action();
        ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->unitCount(), step.cached);
        EXPECT_EQ(cache->unitsOut(), step.out);
        EXPECT_EQ(pool.globalCount(), step.global);
        EXPECT_EQ(pool.lowMark(), step.lowMark);
        EXPECT_EQ(pool.perThreadMaximum(), step.maximum);
        EXPECT_EQ(pool.currentByteLimit(), step.byteLimit);
        EXPECT_EQ(liveUnits(pool, cache->statistics()), step.live);
        EXPECT_EQ(step.live, int64_t{step.cached} + step.global + static_cast<int64_t>(held.size()));
        EXPECT_EQ(pool.threadCacheCount(), 1u);
    }
    held.clear();
}

TEST(ArPool, CollectTrimsTheGlobalListToTheLoweredLimit)
{
    FakeSystemFigures figures;
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    {
        // Batches of 2, 6 and 10: 18 units made.
        std::vector<ArMemoryPtr> held;
        for (int i = 0; i < 10; ++i)
            held.emplace_back(kRequest, &pool);
    }
    dropThreadCache(kType); // everything to the global list
    ASSERT_EQ(pool.globalCount(), 18u);
    // 18 KiB cached against 6 KiB free: limit 0.5 × 24 KiB = 12 KiB, so 12 units stay.
    figures.setAvailableVirtual(6144);
    pool.collect();
    EXPECT_EQ(pool.currentByteLimit(), 12288u);
    EXPECT_EQ(pool.globalCount(), 12u);
    EXPECT_EQ(pool.poolStatistics()[Stat::kDestroyed], 6);
    EXPECT_EQ(liveUnits(pool), 12);
}

TEST(ArPool, CollectWithNothingCachedAndNothingFreeChangesNothing)
{
    FakeSystemFigures figures;
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    figures.setAvailableVirtual(0);
    pool.collect();
    EXPECT_EQ(pool.currentByteLimit(), 10240u);
    EXPECT_EQ(pool.perThreadMaximum(), 64u);
}

TEST(ArPool, ASecondCollectWhileOneRunsReturnsAtOnce)
{
    FakeSystemFigures figures;
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    std::latch entered(1);
    std::latch proceed(1);
    figures->onAddressLimit = [&] {
        entered.count_down();
        proceed.wait();
    };
    figures.setAvailableVirtual(0);
    std::thread first([&] { pool.collect(); });
    entered.wait();
    // The first collection holds the pool lock and its flag; this one must neither wait nor
    // read the figures.
    pool.collect();
    EXPECT_EQ(figures->addressLimitReads.load(), 1);
    proceed.count_down();
    first.join();
    figures->onAddressLimit = nullptr;
    // The flag is down again: a later collection runs.
    pool.collect();
    EXPECT_EQ(figures->addressLimitReads.load(), 2);
}

TEST(ArPool, OversizedRequestsBypassTheListsAndAreDeletedOnTheirWayBack)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
    ASSERT_NE(cache, nullptr);
    {
        ArMemoryPtr big(5000, &pool);
        EXPECT_EQ(big->capacity(), 5000u);
        EXPECT_EQ(big->pool(), &pool);
        EXPECT_EQ(cache->unitCount(), 0u);
        EXPECT_EQ(cache->unitsOut(), 0);
        EXPECT_EQ(cache->statistics()[Stat::kOversizedCreated], 1);
        EXPECT_EQ(cache->statistics()[Stat::kOversizedCreatedBytes], 5072);
    }
    EXPECT_EQ(cache->unitCount(), 0u);
    EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyed], 1);
    EXPECT_EQ(cache->statistics()[Stat::kDestroyed], 1);
    EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyedBytes], 5072);
    EXPECT_EQ(liveUnits(pool, cache->statistics()), 0);
}

TEST(ArPool, ARequestOfExactlyTheMaximumIsDeletedOnGiveBack)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
    ArMemory* first;
    {
        ArMemoryPtr block(1024, &pool); // within the maximum, but accounted 1096
        first = block.get();
        EXPECT_EQ(cache->statistics()[Stat::kOversizedCreated], 0);
        EXPECT_EQ(cache->unitCount(), 1u); // the batch's second unit
    }
    EXPECT_EQ(cache->unitCount(), 1u);
    EXPECT_EQ(cache->unitsOut(), 1); // a deleted unit never counts as back
    EXPECT_EQ(cache->statistics()[Stat::kOversizedDestroyed], 1);
    ArMemoryPtr next(1024, &pool);
    EXPECT_NE(next.get(), first);
}

TEST(ArPool, AReusedBlockIsResetAndGrownWhenTooSmall)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    ArMemory* used;
    {
        ArMemoryPtr a(100, &pool);
        ArMemoryPtr b(100, &pool); // the batch's cached unit
        used = b.get();
        b->setLength(7);
        b->append("abc", 3);
        EXPECT_EQ(b->getRefCount(), 2);
    } // b goes back first, so it heads the list
    ArMemoryPtr grown(300, &pool);
    EXPECT_EQ(grown.get(), used);
    EXPECT_EQ(grown->capacity(), 300u);
    EXPECT_EQ(grown->length(), 0u);
    EXPECT_EQ(grown->fillPosition(), 0u);
    EXPECT_EQ(grown->reuseCount(), 1);
    const Stat record = pool.getThreadCache()->statistics();
    EXPECT_EQ(record[Stat::kHandedOut], 2);
    EXPECT_EQ(record[Stat::kHandedOutBytes], (100 + 72) + (300 + 72));
}

// A thread that gives back what it did not take ends with units out at or below 0 and, once
// the maximum is 0 (no units allowed), a low mark of 0 too: the batch must still make the
// one unit the caller needs, not 0 - 1 of them.
TEST(ArPool, ZeroBatchesStillMakeExactlyOneUnit)
{
    ArMemoryPool pool(kType, 1024, 10240, 0, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    ArMemory* foreign = nullptr;
    runOnEntryThread([&] {
        foreign = pool.allocate(kRequest);
        foreign->addRef();
    });
    foreign->release(); // into this thread's cache: units out -1, then given back at once
    ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->unitsOut(), -1);
    EXPECT_EQ(pool.perThreadMaximum(), 0u);
    EXPECT_EQ(pool.lowMark(), 0u);
    const int64_t before = liveUnits(pool, cache->statistics());
    const int64_t createdBefore =
        pool.mergedStatistics()[Stat::kCreated] + cache->statistics()[Stat::kCreated];
    {
        ArMemoryPtr block(kRequest, &pool); // units out 0: batch = low mark = 0
        EXPECT_EQ(cache->unitCount(), 0u);
        const int64_t createdAfter =
            pool.mergedStatistics()[Stat::kCreated] + cache->statistics()[Stat::kCreated];
        EXPECT_EQ(createdAfter - createdBefore, 1);
        EXPECT_EQ(pool.globalCount(), 0u); // the given-back unit was trimmed (U = 0)
        EXPECT_EQ(liveUnits(pool, cache->statistics()), before);
    }
    {
        ArMemoryPtr block(kRequest, &pool); // units out 1: batch = min(2, 0) = 0
        EXPECT_EQ(cache->unitCount(), 0u);
    }
}

// With the low mark equal to the maximum, the give-back batch would be 0 and the cache would
// grow without bound; it must stay at the maximum.
TEST(ArPool, AThreadCacheStaysBoundedWhenTheLowMarkEqualsTheMaximum)
{
    ArMemoryPool pool(kType, 1024, 4096, 100, 1.0f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    std::vector<ArMemoryPtr> held;
    for (int i = 0; i < 50; ++i)
        held.emplace_back(kRequest, &pool);
    ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
    ASSERT_EQ(pool.lowMark(), 4u);
    ASSERT_EQ(pool.perThreadMaximum(), 4u);
    while (!held.empty()) {
        held.pop_back();
        EXPECT_LE(cache->unitCount(), pool.perThreadMaximum());
    }
    EXPECT_LE(pool.globalCount(), 4u + 1u); // trimmed to U at every batch
}

TEST(ArPool, AThrowingGrowthOnReuseLeavesTheUnitCached)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    {
        ArMemoryPtr a(100, &pool);
    } // leaves 2 units of 100 bytes cached
    ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
    ASSERT_EQ(cache->unitCount(), 2u);
    const int32_t out = cache->unitsOut();
    const Stat before = cache->statistics();
    ArMemory::setAllocationHookForTest([](uint32_t) { throw std::bad_alloc(); });
    EXPECT_THROW(ArMemoryPtr(500, &pool), std::bad_alloc);
    ArMemory::setAllocationHookForTest(nullptr);
    EXPECT_EQ(cache->unitCount(), 2u);
    EXPECT_EQ(cache->unitsOut(), out);
    EXPECT_EQ(cache->statistics()[Stat::kHeldBytes], before[Stat::kHeldBytes]);
    ArMemoryPtr c(100, &pool);
    EXPECT_EQ(c->capacity(), 100u);
}

TEST(ArPool, ABlockFreedOnAnotherThreadJoinsThatThreadsCache)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ArMemory* block = nullptr;
    runOnEntryThread([&] {
        block = pool.allocate(kRequest);
        block->addRef();
    });
    runOnEntryThread([&] {
        block->release();
        ArPoolThreadCache<ArMemory>* cache = pool.getThreadCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->unitCount(), 1u);
        EXPECT_EQ(cache->unitsOut(), -1);
        EXPECT_EQ(block->getRefCount(), 1);
        EXPECT_EQ(block->reuseCount(), 1);
    });
    EXPECT_EQ(pool.threadCacheCount(), 0u);
    EXPECT_EQ(pool.globalCount(), 2u); // the first thread's spare and the freed block
}

TEST(ArPool, AThreadsCacheIsFlushedToTheGlobalListWhenItEnds)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    std::latch started(1);
    std::latch finish(1);
    ThreadEnds ends;
    struct Context {
        ArMemoryPool* pool;
        std::latch* started;
        std::latch* finish;
        ThreadEnds* ends;
    } context{&pool, &started, &finish, &ends};
    const ArThreadProc procedure = [](void* argument) -> int32_t {
        Context* c = static_cast<Context*>(argument);
        c->ends->arm();
        {
            std::vector<ArMemoryPtr> held;
            for (int i = 0; i < 5; ++i)
                held.emplace_back(kRequest, c->pool);
        }
        c->started->count_down();
        c->finish->wait();
        return 0;
    };
    ASSERT_NE(arCreateThread(nullptr, procedure, &context, 0), 0u);
    started.wait();
    EXPECT_EQ(pool.threadCacheCount(), 1u);
    EXPECT_EQ(pool.globalCount(), 0u);
    finish.count_down();
    ASSERT_TRUE(ends.waitFor(1));
    EXPECT_EQ(pool.threadCacheCount(), 0u);
    const int64_t live = liveUnits(pool);
    EXPECT_GE(live, 5);
    EXPECT_EQ(pool.globalCount(), static_cast<uint32_t>(live));
    EXPECT_EQ(pool.mergedStatistics()[Stat::kHeldUnits], 0);
    EXPECT_EQ(pool.poolStatistics()[Stat::kHeldUnits], live);
}

TEST(ArPool, RefusedSlotsUseTheDirectPath)
{
    ArMemoryPool pool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    runOnEntryThread([&] {
        arplatform::setSlotKeyRefusedForTest(true);
        {
            ArMemoryPtr a(kRequest, &pool);
            ArMemoryPtr big(5000, &pool);
            EXPECT_EQ(pool.getThreadCache(), nullptr);
            EXPECT_EQ(pool.threadCacheCount(), 0u);
            const Stat p = pool.poolStatistics();
            EXPECT_EQ(p[Stat::kCreated], 2);
            EXPECT_EQ(p[Stat::kOversizedCreated], 1);
        }
        arplatform::setSlotKeyRefusedForTest(false);
    });
    const Stat p = pool.poolStatistics();
    EXPECT_EQ(p[Stat::kDestroyed], 2);
    EXPECT_EQ(p[Stat::kOversizedDestroyed], 1);
    EXPECT_EQ(pool.globalCount(), 0u);
    EXPECT_EQ(liveUnits(pool), 0);
}

TEST(ArPool, ASlotHoldingAnotherPoolsCacheUsesTheDirectPath)
{
    ArMemoryPool first(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ArMemoryPool second(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    ThreadCacheScope scope(kType);
    ASSERT_NE(first.getThreadCache(), nullptr);
    EXPECT_EQ(second.getThreadCache(), nullptr);
    {
        ArMemoryPtr block(kRequest, &second);
    }
    EXPECT_EQ(second.poolStatistics()[Stat::kCreated], 1);
    EXPECT_EQ(second.poolStatistics()[Stat::kDestroyed], 1);
}

TEST(ArPool, DestroyingAPoolWithLiveCachesIsAFailedCheck)
{
    ReportCapture capture;
    auto* pool = new ArMemoryPool(kType, 1024, 10240, 100, 0.25f, 0.4f, 1, 1024, 0.5f);
    // A thread started some other way keeps its slots (and this cache) unflushed for good.
    std::thread([pool] { ArMemoryPtr block(kRequest, pool); }).join();
    ASSERT_EQ(pool->threadCacheCount(), 1u);
    EXPECT_EQ(capture.checkCount(), 0u);
    delete pool;
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_NE(capture.checks()[0].file.find("ArPool"), std::string::npos);
}

} // namespace
