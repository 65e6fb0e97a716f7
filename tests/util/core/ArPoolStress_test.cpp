// Eight threads of the common entry allocate and release blocks of random sizes (some
// oversized) across threads; afterwards every unit ever made is accounted for.
#include "util/core/ArPool.h"

#include "tests/util/core/PoolThreads.h"
#include "util/core/ArMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace {

using Stat = ArPoolStatistics;

constexpr int kThreads = 8;
constexpr int kRounds = 20000;
constexpr uint32_t kMaxUnit = 4096;

struct Exchange {
    ArMemoryPool* pool;
    std::mutex mutex;
    std::deque<ArMemory*> blocks; // each holding one user reference
    std::atomic<int> finished{0};
    std::atomic<int> faults{0};
    ThreadEnds ends;
};

// Every block is stamped with its handler's token while it is out; a block handed to two
// users at once, or reused without its reset, shows here.
void stamp(ArMemory* block, uint64_t token)
{
    std::memcpy(block->data(), &token, sizeof token);
    block->setLength(sizeof token);
}

bool stampIntact(const ArMemory* block, uint64_t token)
{
    uint64_t seen;
    std::memcpy(&seen, block->data(), sizeof seen);
    return seen == token && block->length() == sizeof token;
}

uint64_t tokenOf(const ArMemory* block)
{
    return reinterpret_cast<uintptr_t>(block) ^ 0x5DEECE66Dull;
}

int32_t worker(void* argument)
{
    Exchange* x = static_cast<Exchange*>(argument);
    x->ends.arm();
    std::mt19937 random(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&random)));
    std::uniform_int_distribution<uint32_t> size(sizeof(uint64_t), kMaxUnit - armemory::kOverhead);
    std::uniform_int_distribution<int> choice(0, 99);
    std::vector<ArMemory*> mine;
    for (int round = 0; round < kRounds; ++round) {
        const int c = choice(random);
        if (c < 45) {
            // Some requests are larger than the maximum unit, a few exactly at it.
            const uint32_t n = c < 3 ? kMaxUnit + size(random) : c < 5 ? kMaxUnit : size(random);
            ArMemory* block = x->pool->allocate(n);
            block->addRef();
            if (block->capacity() < n || block->length() != 0 || block->fillPosition() != 0)
                ++x->faults;
            stamp(block, tokenOf(block));
            if (c % 2 == 0) {
                std::lock_guard<std::mutex> lock(x->mutex);
                x->blocks.push_back(block); // for whichever thread comes next
            } else {
                mine.push_back(block);
            }
        } else if (c < 80) {
            ArMemory* block = nullptr;
            {
                std::lock_guard<std::mutex> lock(x->mutex);
                if (!x->blocks.empty()) {
                    block = x->blocks.front();
                    x->blocks.pop_front();
                }
            }
            if (block != nullptr) {
                if (!stampIntact(block, tokenOf(block)))
                    ++x->faults;
                block->release();
            }
        } else if (!mine.empty()) {
            ArMemory* block = mine.back();
            mine.pop_back();
            if (!stampIntact(block, tokenOf(block)))
                ++x->faults;
            block->release();
        }
    }
    for (ArMemory* block : mine)
        block->release();
    // The last one out empties the exchange: nobody adds to it any more.
    if (x->finished.fetch_add(1) + 1 == kThreads) {
        std::lock_guard<std::mutex> lock(x->mutex);
        for (ArMemory* block : x->blocks)
            block->release();
        x->blocks.clear();
    }
    return 0;
}

TEST(ArPoolStress, EightThreadsAcrossThreadsEveryUnitAccountedFor)
{
    auto* pool =
        new ArMemoryPool(arpool::kLargeMemPool, kMaxUnit, 4096 * 1024, 2048, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kLargeMemPool);
    // This thread keeps a cache and two blocks out through the run.
    ArMemoryPtr keptA(1000, pool);
    ArMemoryPtr keptB(2000, pool);
    Exchange exchange;
    exchange.pool = pool;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_NE(arCreateThread(nullptr, &worker, &exchange, 0), 0u);
    ASSERT_TRUE(exchange.ends.waitFor(kThreads));
    EXPECT_EQ(exchange.faults.load(), 0);
    EXPECT_TRUE(exchange.blocks.empty());

    ArPoolThreadCache<ArMemory>* mine = pool->getThreadCache();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(pool->threadCacheCount(), 1u); // only this thread's is left
    const Stat p = pool->poolStatistics();
    const Stat m = pool->mergedStatistics();
    const Stat u = mine->statistics(); // not merged yet
    const int64_t created = p[Stat::kCreated] + m[Stat::kCreated] + u[Stat::kCreated];
    const int64_t destroyed = p[Stat::kDestroyed] + m[Stat::kDestroyed] + u[Stat::kDestroyed];
    const int64_t out = 2;
    EXPECT_GT(created, 1000);
    EXPECT_GT(p[Stat::kOversizedCreated] + m[Stat::kOversizedCreated], 0);
    EXPECT_EQ(created - destroyed, int64_t{pool->globalCount()} + mine->unitCount() + out);
    // The caches' share of the held units is this thread's list alone.
    EXPECT_EQ(m[Stat::kHeldUnits] + u[Stat::kHeldUnits], int64_t{mine->unitCount()});
    EXPECT_EQ(p[Stat::kHeldUnits], int64_t{pool->globalCount()});
    EXPECT_EQ(mine->unitsOut(), 2);

    keptA.reset();
    keptB.reset();
    dropThreadCache(arpool::kLargeMemPool);
    EXPECT_EQ(pool->threadCacheCount(), 0u);
    delete pool; // frees the global list: nothing may be left behind (LeakSanitizer)
}

} // namespace
