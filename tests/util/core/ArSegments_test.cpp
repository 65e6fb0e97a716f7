/*
 * Exercises the table of iovec entries, first without a pool and then through one. The pooled case
 * follows one table over two threads: the first takes it and adds a reference, the second drops
 * that reference and asks for a table again. Pointers saved on the first thread are compared later
 * to prove that the same entries and scratch block come back.
 */
#include "util/core/ArSegments.h"

#include "tests/util/core/PoolThreads.h"
#include "util/core/ArPool.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(ArSegments, EntriesAreIovecsZeroedWithAScratchBlock)
{
    ArSegmentsPtr table(128, nullptr);
    EXPECT_EQ(table->capacity(), 128u);
    EXPECT_EQ(table->used(), 0u);
    EXPECT_EQ(table->pool(), nullptr);
    for (uint32_t i = 0; i < 128; ++i) {
        ASSERT_EQ(table->entries()[i].iov_base, nullptr);
        ASSERT_EQ(table->entries()[i].iov_len, 0u);
        ASSERT_EQ(table->blocks()[i], nullptr);
    }
    ASSERT_TRUE(table->scratch());
    EXPECT_EQ(table->scratch()->capacity(), 1024u);
    EXPECT_EQ(table->scratch()->pool(), nullptr);
    // The length sits right behind an eight-byte pointer, so this layout holds for 64-bit builds.
    EXPECT_EQ(offsetof(struct iovec, iov_base), 0u);
    EXPECT_EQ(offsetof(struct iovec, iov_len), 8u);
}

TEST(ArSegments, ReserveGrowsOnlyASmallerTable)
{
    ArSegmentsPtr table(4, nullptr);
    struct iovec* before = table->entries();
    table->reserve(4);
    EXPECT_EQ(table->entries(), before);
    // A mark that tells copying from replacing: growing from 4 to 10 brings zeroed entries, so the
    // 9 is lost.
    table->entries()[0].iov_len = 9;
    table->reserve(10);
    EXPECT_EQ(table->capacity(), 10u);
    EXPECT_EQ(table->entries()[0].iov_len, 0u);
    EXPECT_EQ(table->entries()[9].iov_base, nullptr);
}

TEST(ArSegments, APooledTableReturnsToTheReleasingThreadsCacheIntact)
{
    ArSegmentsPool pool(arpool::kSegmentsPool, 16384, 10240000, 16384, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ArSegments* table = nullptr;
    struct iovec* entries = nullptr;
    ArMemory* scratch = nullptr;
    runOnEntryThread([&] {
        ArSegmentsPtr p(128, &pool);
        table = p.get();
        entries = p->entries();
        scratch = p->scratch().get();
        p->setUsed(17);
        // Without this extra reference the table would go back to the pool on this thread, as soon
        // as p leaves scope.
        table->addRef(); // handed to the next thread
    });
    runOnEntryThread([&] {
        table->release();
        ArPoolThreadCache<ArSegments>* cache = pool.getThreadCache();
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(cache->unitCount(), 1u);
        // The table was taken out on the other thread and came back on this one, so this cache
        // counts one return and no withdrawal.
        EXPECT_EQ(cache->unitsOut(), -1);
        EXPECT_EQ(cache->statistics()[ArPoolStatistics::kHeldBytes], 32 * 128 + 152);
        ArSegmentsPtr again(64, &pool); // the list's head: the table just given back
        EXPECT_EQ(again.get(), table);
        EXPECT_EQ(again->used(), 0u);
        EXPECT_EQ(again->capacity(), 128u);
        EXPECT_EQ(again->entries(), entries);
        EXPECT_EQ(again->scratch().get(), scratch);
        EXPECT_EQ(again->reuseCount(), 1);
        ArSegmentsPtr grown(300, &pool); // a reused table too small is grown
        EXPECT_GE(grown->capacity(), 300u);
    });
    EXPECT_EQ(pool.threadCacheCount(), 0u);
}

} // namespace
