// Eight threads of the common entry allocate and release blocks of random sizes (some
// oversized) across threads; afterwards every unit ever made is accounted for.
#include "util/core/ArPool.h"

#include "tests/util/core/PoolStress.h"
#include "util/core/ArMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using Stat = ArPoolStatistics;

constexpr uint32_t kMaxUnit = 4096;

struct Blocks {
    using Unit = ArMemory;
    using Pool = ArMemoryPool;
    static constexpr int kRounds = 20000;

    static ArMemory* take(ArMemoryPool* pool, int c, std::mt19937& random, bool& fault)
    {
        std::uniform_int_distribution<uint32_t> size(sizeof(uint64_t), kMaxUnit - armemory::kOverhead);
        // Some requests are larger than the maximum unit, a few exactly at it.
        const uint32_t n = c < 3 ? kMaxUnit + size(random) : c < 5 ? kMaxUnit : size(random);
        ArMemory* block = pool->allocate(n);
        block->addRef();
        fault = block->capacity() < n || block->length() != 0 || block->fillPosition() != 0;
        const uint64_t token = poolstress::tokenOf(block);
        std::memcpy(block->data(), &token, sizeof token);
        block->setLength(sizeof token);
        return block;
    }
    static bool intact(const ArMemory* block)
    {
        uint64_t seen;
        std::memcpy(&seen, block->data(), sizeof seen);
        return seen == poolstress::tokenOf(block) && block->length() == sizeof seen;
    }
    static bool share(ArMemory*, int) { return true; }
};

TEST(ArPoolStress, EightThreadsAcrossThreadsEveryUnitAccountedFor)
{
    auto* pool =
        new ArMemoryPool(arpool::kLargeMemPool, kMaxUnit, 4096 * 1024, 2048, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kLargeMemPool);
    // This thread keeps a cache and two blocks out through the run.
    ArMemoryPtr keptA(1000, pool);
    ArMemoryPtr keptB(2000, pool);
    ASSERT_NO_FATAL_FAILURE(poolstress::run<Blocks>(pool));
    ASSERT_NO_FATAL_FAILURE(poolstress::expectEveryUnitAccountedFor(pool, 2, 1000));

    // The caches' share of the held units is this thread's list alone.
    ArPoolThreadCache<ArMemory>* mine = pool->getThreadCache();
    EXPECT_EQ(pool->mergedStatistics()[Stat::kHeldUnits] + mine->statistics()[Stat::kHeldUnits],
              int64_t{mine->unitCount()});
    EXPECT_EQ(mine->unitsOut(), 2);

    keptA.reset();
    keptB.reset();
    dropThreadCache(arpool::kLargeMemPool);
    EXPECT_EQ(pool->threadCacheCount(), 0u);
    delete pool; // frees the global list: nothing may be left behind (LeakSanitizer)
}

} // namespace
