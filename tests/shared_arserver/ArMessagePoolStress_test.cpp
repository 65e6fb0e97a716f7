// Eight threads of the common entry allocate, write and release messages across threads (some
// oversized, some cloned); afterwards every message ever made is accounted for.
#include "shared_arserver/ArMessage.h"

#include "tests/util/core/PoolThreads.h"
#include "util/core/ArPool.h"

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
constexpr int kRounds = 10000;
constexpr uint32_t kMaxUnit = 2048;

struct Exchange {
    ArMessagePool* pool;
    std::mutex mutex;
    std::deque<ArMessage*> messages; // each holding one user reference
    std::atomic<int> finished{0};
    std::atomic<int> faults{0};
    ThreadEnds ends;
};

uint64_t tokenOf(const ArMessage* m)
{
    return reinterpret_cast<uintptr_t>(m) ^ 0x5DEECE66Dull;
}

// A message handed to two users at once, or reused without its reset, shows here.
bool intact(const ArMessage* m)
{
    uint64_t seen = 0;
    if (m->size() != 8 || m->payloadData() == nullptr)
        return false;
    std::memcpy(&seen, m->payloadData(), sizeof seen);
    return seen == tokenOf(m);
}

int32_t worker(void* argument)
{
    Exchange* x = static_cast<Exchange*>(argument);
    x->ends.arm();
    std::mt19937 random(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&random)));
    std::uniform_int_distribution<int> size(0, 1500);
    std::uniform_int_distribution<int> choice(0, 99);
    std::vector<ArMessage*> mine;
    for (int round = 0; round < kRounds; ++round) {
        const int c = choice(random);
        if (c < 45) {
            const int n = c < 3 ? static_cast<int>(kMaxUnit) + size(random) : size(random);
            ArMessage* m = ArMessage::allocMessage(x->pool, n);
            m->addRef();
            if (m->size() != 0 || m->payloadCapacity() != armessage::capacityFor(static_cast<uint32_t>(n)) ||
                m->next() != nullptr || m->getRefCount() != 2)
                ++x->faults;
            const uint64_t token = tokenOf(m);
            m->write(reinterpret_cast<const uint8_t*>(&token), sizeof token);
            if (c % 2 == 0) {
                std::lock_guard<std::mutex> lock(x->mutex);
                x->messages.push_back(m); // for whichever thread comes next
            } else {
                mine.push_back(m);
            }
        } else if (c < 80) {
            ArMessage* m = nullptr;
            {
                std::lock_guard<std::mutex> lock(x->mutex);
                if (!x->messages.empty()) {
                    m = x->messages.front();
                    x->messages.pop_front();
                }
            }
            if (m != nullptr) {
                if (!intact(m))
                    ++x->faults;
                if (c < 50) {
                    ArMessage* copy = m->clone(c % 2 == 0);
                    if (copy == nullptr || copy->size() != 8)
                        ++x->faults;
                    ArMessagePtr hold(copy);
                }
                m->release();
            }
        } else if (!mine.empty()) {
            ArMessage* m = mine.back();
            mine.pop_back();
            if (!intact(m))
                ++x->faults;
            m->release();
        }
    }
    for (ArMessage* m : mine)
        m->release();
    // The last one out empties the exchange: nobody adds to it any more.
    if (x->finished.fetch_add(1) + 1 == kThreads) {
        std::lock_guard<std::mutex> lock(x->mutex);
        for (ArMessage* m : x->messages)
            m->release();
        x->messages.clear();
    }
    return 0;
}

TEST(ArMessagePoolStress, EightThreadsAcrossThreadsEveryMessageAccountedFor)
{
    auto* pool =
        new ArMessagePool(arpool::kMessageCache, kMaxUnit, 1 << 20, 1024, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kMessageCache);
    // This thread keeps a cache and two messages out through the run.
    ArMessagePtr keptA(ArMessage::allocMessage(pool, 100));
    ArMessagePtr keptB(ArMessage::allocMessage(pool, 200));
    Exchange exchange;
    exchange.pool = pool;
    for (int i = 0; i < kThreads; ++i)
        ASSERT_NE(arCreateThread(nullptr, &worker, &exchange, 0), 0u);
    ASSERT_TRUE(exchange.ends.waitFor(kThreads));
    EXPECT_EQ(exchange.faults.load(), 0);
    EXPECT_TRUE(exchange.messages.empty());

    ArPoolThreadCache<ArMessage>* mine = pool->getThreadCache();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(pool->threadCacheCount(), 1u); // only this thread's is left
    const Stat p = pool->poolStatistics();
    const Stat m = pool->mergedStatistics();
    const Stat u = mine->statistics(); // not merged yet
    const int64_t created = p[Stat::kCreated] + m[Stat::kCreated] + u[Stat::kCreated];
    const int64_t destroyed = p[Stat::kDestroyed] + m[Stat::kDestroyed] + u[Stat::kDestroyed];
    const int64_t held = 2;
    EXPECT_GT(created, 100);
    EXPECT_GT(p[Stat::kOversizedCreated] + m[Stat::kOversizedCreated], 0);
    EXPECT_EQ(created - destroyed, int64_t{pool->globalCount()} + mine->unitCount() + held);
    EXPECT_EQ(p[Stat::kHeldUnits], int64_t{pool->globalCount()});

    keptA.reset();
    keptB.reset();
    dropThreadCache(arpool::kMessageCache);
    EXPECT_EQ(pool->threadCacheCount(), 0u);
    delete pool; // frees the global list: nothing may be left behind (LeakSanitizer)
}

} // namespace
