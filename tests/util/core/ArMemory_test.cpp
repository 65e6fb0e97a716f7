/*
 * Checks a reference-counted byte block, which starts at count 0 and gains one for each
 * ArMemoryPtr that holds it. Its buffer is either allocated by the block or adopted together with
 * a function that frees it, and countingFree shows when that function runs. Some results, such as
 * a double free, show up only under ASan.
 */
#include "util/core/ArMemory.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

// Shared by the tests in this program, so each test that reads it sets it to 0 first.
int g_freed = 0;
void countingFree(uint8_t* data)
{
    ++g_freed;
    delete[] data;
}

TEST(ArMemory, AnUnpooledBlockIsFreedByItsLastRelease)
{
    ArMemory* raw = new ArMemory(64, nullptr);
    EXPECT_EQ(raw->getRefCount(), 0);
    EXPECT_EQ(raw->capacity(), 64u);
    EXPECT_EQ(raw->length(), 0u);
    EXPECT_EQ(raw->fillPosition(), 0u);
    EXPECT_EQ(raw->pool(), nullptr);
    ArMemoryPtr p(raw);
    ArMemoryPtr q = p;
    EXPECT_EQ(raw->getRefCount(), 2);
    q.reset();
    EXPECT_EQ(raw->getRefCount(), 1);
    ArMemoryPtr made(32, nullptr);
    EXPECT_EQ(made->capacity(), 32u);
    EXPECT_EQ(made->getRefCount(), 1);
}

TEST(ArMemory, AnAdoptedBufferIsFreedWithTheCallersFunction)
{
    g_freed = 0;
    uint8_t* data = new uint8_t[10];
    {
        ArMemoryPtr p(new ArMemory(data, 10, &countingFree));
        EXPECT_EQ(p->data(), data);
        EXPECT_EQ(p->capacity(), 10u);
    }
    EXPECT_EQ(g_freed, 1);
    // Without a free function the block only borrows the bytes, so they are declared outside the
    // scope and outlive it.
    uint8_t stackBytes[4];
    {
        ArMemoryPtr p(new ArMemory(stackBytes, 4, nullptr));
    } // nothing to free
}

TEST(ArMemory, AppendCopiesWhatFitsAndAdvancesTheFillPosition)
{
    ArMemoryPtr p(8, nullptr);
    EXPECT_EQ(p->append("abcde", 5), 5u);
    EXPECT_EQ(p->append("fghij", 5), 3u);
    EXPECT_EQ(p->append("k", 1), 0u);
    EXPECT_EQ(p->fillPosition(), 8u);
    EXPECT_EQ(std::memcmp(p->data(), "abcdefgh", 8), 0);
    // Length is kept apart from the fill position: it is still 0 after 8 bytes were appended, and
    // the exchange returns that old value.
    EXPECT_EQ(p->exchangeLength(5), 0u);
    EXPECT_EQ(p->length(), 5u);
}

TEST(ArMemory, EnsureCapacityReplacesASmallerBufferOnly)
{
    g_freed = 0;
    ArMemoryPtr p(new ArMemory(new uint8_t[16], 16, &countingFree));
    uint8_t* before = p->data();
    p->ensureCapacity(16);
    EXPECT_EQ(p->data(), before);
    p->ensureCapacity(40);
    EXPECT_EQ(g_freed, 1); // the adopted buffer went with its own function
    EXPECT_EQ(p->capacity(), 40u);
    EXPECT_NE(p->data(), nullptr);
    p->data()[39] = 1; // the new buffer is really 40 bytes (ASan)
}

TEST(ArMemory, AFailingGrowthLeavesTheBlockAsItWas)
{
    ArMemoryPtr p(16, nullptr);
    std::memcpy(p->data(), "0123456789abcdef", 16);
    uint8_t* before = p->data();
    // Set only after the block has its first buffer. The hook is static and would hit later
    // allocations too, so it is removed straight after the throw.
    ArMemory::setAllocationHookForTest([](uint32_t) { throw std::bad_alloc(); });
    EXPECT_THROW(p->ensureCapacity(64), std::bad_alloc);
    ArMemory::setAllocationHookForTest(nullptr);
    EXPECT_EQ(p->data(), before);
    EXPECT_EQ(p->capacity(), 16u);
    EXPECT_EQ(std::memcmp(p->data(), "0123456789abcdef", 16), 0);
    // The destructor frees the buffer once (ASan would report a second free).
}

TEST(ArMemory, AReleaseBelowZeroIsAFailedCheckAndDeletes)
{
    ReportCapture capture;
    // No ArMemoryPtr holds the block, so the count is still 0 at the release. The call returns 0
    // rather than -1, and raw must not be used afterwards.
    ArMemory* raw = new ArMemory(8, nullptr);
    EXPECT_EQ(raw->release(), 0); // count 0 -> -1: reported, deleted
    EXPECT_EQ(capture.checkCount(), 1u);
}

} // namespace
