// Concurrent adds, lookups, removals, sweeps and claims on one table; meant for ThreadSanitizer
// as much as for the answers.
#include "util/net/ArConnectionPool.h"

#include "tests/util/net/ConnectionFakes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using netfakes::FakeEngine;
using netfakes::TestConnection;

TEST(ArConnectionPoolStress, ConcurrentAddLookupRemoveSweepAndClaim)
{
    FakeEngine engine;
    std::atomic<int> destroyed{0};
    std::atomic<int> created{0};
    {
        ArConnectionPool pool(&engine, 8, 4);
        engine.attach(&pool);
        std::mutex idsMutex;
        std::vector<uint32_t> ids;
        std::atomic<bool> stop{false};
        std::atomic<int> claims{0};

        auto pickId = [&](std::mt19937& rng) -> uint32_t {
            std::lock_guard<std::mutex> g(idsMutex);
            if (ids.empty())
                return 0;
            return ids[rng() % ids.size()];
        };

        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(t));
                for (int i = 0; i < 400; ++i) {
                    ArIOHandlePtr h(new ArIOHandle(new TestConnection(&destroyed), &engine));
                    ++created;
                    const uint32_t id = pool.add(h);
                    ASSERT_NE(id, 0u);
                    if (rng() % 3 == 0) {
                        // An asynchronous read in flight makes the close go through closing.
                        ArBuffer b(new ArMemory(32, nullptr), 0, 0);
                        h->readAsync(b);
                        if (rng() % 2 == 0)
                            h->clearReadPending();
                    }
                    std::lock_guard<std::mutex> g(idsMutex);
                    ids.push_back(id);
                }
            });
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([&, t] {
                std::mt19937 rng(static_cast<unsigned>(100 + t));
                while (!stop.load()) {
                    const uint32_t id = pickId(rng);
                    ArIOHandlePtr h = pool.lookup(id);
                    if (h.isNull())
                        continue;
                    EXPECT_EQ(h->getId(), id);
                    if (rng() % 2 == 0) {
                        if (h->closeAndClaim(true)) {
                            ++claims;
                            EXPECT_EQ(pool.remove(id), h);
                        }
                    } else {
                        h->clearReadPending();
                        engine.close(id, false);
                    }
                }
            });
        threads.emplace_back([&] {
            std::mt19937 rng(7);
            while (!stop.load()) {
                pool.sweep(60, false);
                pool.sweep(-1, rng() % 8 == 0);
                pool.isEmpty();
            }
        });

        for (int t = 0; t < 3; ++t)
            threads[static_cast<size_t>(t)].join();
        stop.store(true);
        for (size_t t = 3; t < threads.size(); ++t)
            threads[t].join();

        // Whatever is left: pending marks cleared, then one forced sweep closes and removes all.
        std::vector<uint32_t> left;
        {
            std::lock_guard<std::mutex> g(idsMutex);
            left = ids;
        }
        for (uint32_t id : left) {
            ArIOHandlePtr h = pool.lookup(id);
            if (!h.isNull())
                h->clearReadPending();
        }
        pool.sweep(-1, true);
        pool.sweep(-1, true);
        EXPECT_TRUE(pool.isEmpty());
        EXPECT_EQ(pool.sweep(-1, true), 0);
        EXPECT_EQ(claims.load() + engine.removals(), created.load());
    }
    // Every handle was removed and finalized, so every connection has been deleted.
    EXPECT_EQ(destroyed.load(), created.load());
}

} // namespace
