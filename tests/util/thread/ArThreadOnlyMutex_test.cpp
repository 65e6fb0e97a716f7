/*
 * Checks that the mutex counts nested locks, refuses an unlock by a thread that does not own it,
 * keeps other threads out and stores its settings. Helper threads are joined before the test reads
 * what they wrote, so those locals need no lock of their own. Refused unlocks show up as checks in
 * ReportCapture.
 */
#include "util/thread/ArThreadOnlyMutex.h"

#include "tests/util/core/ReportCapture.h"
#include "util/platform/ArThreadId.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// The depth goes 1, 2, 1, 0, and the owner id reads 0 again only when the last level is gone.
TEST(ArThreadOnlyMutex, EachLockNeedsItsOwnUnlock)
{
    ArThreadOnlyMutex mutex;
    ASSERT_TRUE(mutex.lock());
    ASSERT_TRUE(mutex.lock());
    EXPECT_EQ(mutex.getOwnerThreadId(), arCurrentThreadId());

    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.isLockedByCurrentThread()) << "one level is still held";

    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(mutex.getOwnerThreadId(), 0);
    EXPECT_FALSE(mutex.isLockedByCurrentThread());

    // Free again: another thread gets it.
    int32_t ownerSeen = 0;
    std::thread([&] {
        mutex.lock();
        ownerSeen = mutex.getOwnerThreadId();
        mutex.unlock();
    }).join();
    EXPECT_NE(ownerSeen, 0);
    EXPECT_NE(ownerSeen, arCurrentThreadId());
}

TEST(ArThreadOnlyMutex, UnlockByANonOwnerIsReportedAndRefused)
{
    ReportCapture capture;
    ArThreadOnlyMutex mutex;
    mutex.lock();

    // Starts as true, so false must come from the refused unlock.
    bool otherResult = true;
    std::thread([&] { otherResult = mutex.unlock(); }).join();
    EXPECT_FALSE(otherResult);
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "util/thread/ArThreadOnlyMutex.cpp");
    EXPECT_GT(capture.checks()[0].line, 0);
    EXPECT_FALSE(capture.checks()[0].throwing);

    // The owner still holds it, at the same depth.
    EXPECT_EQ(mutex.getOwnerThreadId(), arCurrentThreadId());
    // One unlock is enough to free it, so the refused call changed neither owner nor depth.
    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(capture.checkCount(), 1u);

    // A free mutex has no owner to give up.
    EXPECT_FALSE(mutex.unlock());
    EXPECT_EQ(capture.checkCount(), 2u);
}

TEST(ArThreadOnlyMutex, ExcludesOtherThreads)
{
    ReportCapture capture;
    ArThreadOnlyMutex mutex;
    // Deliberately not atomic: a lapse in exclusion can lose increments and miss 4 * 20000 =
    // 80000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                mutex.lock();
                mutex.lock();
                ++counter;
                mutex.unlock();
                mutex.unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST(ArThreadOnlyMutex, KeepsTrackedFlagAndSpinCount)
{
    ArThreadOnlyMutex tracked(true);
    ArThreadOnlyMutex plain;
    EXPECT_TRUE(tracked.isTracked());
    EXPECT_FALSE(plain.isTracked());
    EXPECT_EQ(plain.getSpinCount(), 0);
    plain.setSpinCount(4000);
    EXPECT_EQ(plain.getSpinCount(), 4000);
}

} // namespace
