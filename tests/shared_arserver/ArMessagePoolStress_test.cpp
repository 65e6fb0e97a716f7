// Eight threads of the common entry allocate, write and release messages across threads (some
// oversized, some cloned); afterwards every message ever made is accounted for.
#include "shared_arserver/ArMessage.h"

#include "tests/util/core/PoolStress.h"
#include "util/core/ArPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

constexpr uint32_t kMaxUnit = 2048;

struct Messages {
    using Unit = ArMessage;
    using Pool = ArMessagePool;
    static constexpr int kRounds = 10000;

    static ArMessage* take(ArMessagePool* pool, int c, std::mt19937& random, bool& fault)
    {
        std::uniform_int_distribution<int> size(0, 1500);
        const int n = c < 3 ? static_cast<int>(kMaxUnit) + size(random) : size(random);
        ArMessage* m = ArMessage::allocMessage(pool, n);
        m->addRef();
        fault = m->size() != 0 || m->payloadCapacity() != armessage::capacityFor(static_cast<uint32_t>(n)) ||
                m->next() != nullptr || m->getRefCount() != 2;
        const uint64_t token = poolstress::tokenOf(m);
        m->write(reinterpret_cast<const uint8_t*>(&token), sizeof token);
        return m;
    }
    static bool intact(const ArMessage* m)
    {
        uint64_t seen = 0;
        if (m->size() != 8 || m->payloadData() == nullptr)
            return false;
        std::memcpy(&seen, m->payloadData(), sizeof seen);
        return seen == poolstress::tokenOf(m);
    }
    // Some receivers clone the message (by reference or by copy) and drop the clone.
    static bool share(ArMessage* m, int c)
    {
        if (c >= 50)
            return true;
        ArMessage* copy = m->clone(c % 2 == 0);
        const bool sound = copy != nullptr && copy->size() == 8;
        ArMessagePtr hold(copy);
        return sound;
    }
};

TEST(ArMessagePoolStress, EightThreadsAcrossThreadsEveryMessageAccountedFor)
{
    auto* pool =
        new ArMessagePool(arpool::kMessageCache, kMaxUnit, 1 << 20, 1024, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kMessageCache);
    // This thread keeps a cache and two messages out through the run.
    ArMessagePtr keptA(ArMessage::allocMessage(pool, 100));
    ArMessagePtr keptB(ArMessage::allocMessage(pool, 200));
    ASSERT_NO_FATAL_FAILURE(poolstress::run<Messages>(pool));
    ASSERT_NO_FATAL_FAILURE(poolstress::expectEveryUnitAccountedFor(pool, 2, 100));

    keptA.reset();
    keptB.reset();
    dropThreadCache(arpool::kMessageCache);
    EXPECT_EQ(pool->threadCacheCount(), 0u);
    delete pool; // frees the global list: nothing may be left behind (LeakSanitizer)
}

} // namespace
