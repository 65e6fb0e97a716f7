// PoolStress: eight threads of the common entry take units from one pool, stamp them, and
// hand them to each other or give them back on their own thread; the stress tests of each
// pooled unit kind share it and then check that every unit ever made is accounted for.
#pragma once

#include "tests/util/core/PoolThreads.h"
#include "util/core/ArPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <vector>

namespace poolstress {

constexpr int kThreads = 8;

// The stamp a unit carries while it is out: a unit handed to two users at once, or reused
// without its reset, no longer shows its own.
inline uint64_t tokenOf(const void* unit)
{
    return reinterpret_cast<uintptr_t>(unit) ^ 0x5DEECE66Dull;
}

// A unit kind `K` supplies:
//   Unit, Pool, and kRounds (rounds per thread);
//   Unit* take(Pool*, int choice, std::mt19937&, bool& fault): a new unit holding one extra
//       user reference and stamped with tokenOf; `fault` set when it did not come out reset;
//   bool intact(const Unit*): the unit still carries its stamp;
//   bool share(Unit*, int choice): what a receiving thread does with a unit besides checking
//       it, false on a fault.
template <class K> struct Exchange {
    typename K::Pool* pool;
    std::mutex mutex;
    std::deque<typename K::Unit*> units; // each holding one user reference
    std::atomic<int> finished{0};
    std::atomic<int> faults{0};
    ThreadEnds ends;
};

template <class K> int32_t worker(void* argument)
{
    using Unit = typename K::Unit;
    Exchange<K>* x = static_cast<Exchange<K>*>(argument);
    x->ends.arm();
    std::mt19937 random(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&random)));
    std::uniform_int_distribution<int> choice(0, 99);
    std::vector<Unit*> mine;
    for (int round = 0; round < K::kRounds; ++round) {
        const int c = choice(random);
        if (c < 45) {
            bool fault = false;
            Unit* unit = K::take(x->pool, c, random, fault);
            if (fault)
                ++x->faults;
            if (c % 2 == 0) {
                std::lock_guard<std::mutex> lock(x->mutex);
                x->units.push_back(unit); // for whichever thread comes next
            } else {
                mine.push_back(unit);
            }
        } else if (c < 80) {
            Unit* unit = nullptr;
            {
                std::lock_guard<std::mutex> lock(x->mutex);
                if (!x->units.empty()) {
                    unit = x->units.front();
                    x->units.pop_front();
                }
            }
            if (unit != nullptr) {
                if (!K::intact(unit))
                    ++x->faults;
                if (!K::share(unit, c))
                    ++x->faults;
                unit->release();
            }
        } else if (!mine.empty()) {
            Unit* unit = mine.back();
            mine.pop_back();
            if (!K::intact(unit))
                ++x->faults;
            unit->release();
        }
    }
    for (Unit* unit : mine)
        unit->release();
    // The last one out empties the exchange: nobody adds to it any more.
    if (x->finished.fetch_add(1) + 1 == kThreads) {
        std::lock_guard<std::mutex> lock(x->mutex);
        for (Unit* unit : x->units)
            unit->release();
        x->units.clear();
    }
    return 0;
}

// Runs the threads on `pool` and waits for all of them to leave; fails on any fault they saw
// or any unit left in the exchange. Call it under ASSERT_NO_FATAL_FAILURE: a thread that did
// not start or end stops the test.
template <class K> void run(typename K::Pool* pool)
{
    Exchange<K> exchange;
    exchange.pool = pool;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_NE(arCreateThread(nullptr, &worker<K>, &exchange, 0), 0u);
    ASSERT_TRUE(exchange.ends.waitFor(kThreads));
    EXPECT_EQ(exchange.faults.load(), 0);
    EXPECT_TRUE(exchange.units.empty());
}

// After run: only the calling thread's cache is left, and every unit `pool` ever made (more
// than `minCreated`) is destroyed, on the global list, in that cache or among the `out` units
// the calling thread still holds.
template <class Pool> void expectEveryUnitAccountedFor(Pool* pool, int64_t out, int64_t minCreated)
{
    using Stat = ArPoolStatistics;
    auto* mine = pool->getThreadCache();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(pool->threadCacheCount(), 1u);
    const Stat p = pool->poolStatistics();
    const Stat m = pool->mergedStatistics();
    const Stat u = mine->statistics(); // not merged yet
    const int64_t created = p[Stat::kCreated] + m[Stat::kCreated] + u[Stat::kCreated];
    const int64_t destroyed = p[Stat::kDestroyed] + m[Stat::kDestroyed] + u[Stat::kDestroyed];
    EXPECT_GT(created, minCreated);
    EXPECT_GT(p[Stat::kOversizedCreated] + m[Stat::kOversizedCreated], 0);
    EXPECT_EQ(created - destroyed, int64_t{pool->globalCount()} + mine->unitCount() + out);
    EXPECT_EQ(p[Stat::kHeldUnits], int64_t{pool->globalCount()});
}

} // namespace poolstress
