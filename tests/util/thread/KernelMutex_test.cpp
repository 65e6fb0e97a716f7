/*
 * Checks that a KernelMutex nests on its owning thread, refuses an unlock from elsewhere, and can
 * be taken again after its owner ended without unlocking. The helpers start a fresh thread for one
 * attempt and join it, so the plain result variable can be read afterwards.
 */
#include "util/thread/KernelMutex.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

bool unlockOnAnotherThread(KernelMutex& mutex)
{
    // Starts as true, so a false answer can only come from unlock itself.
    bool result = true;
    std::thread([&] { result = mutex.unlock(); }).join();
    return result;
}

// Shows that the mutex is fully free: with a level still held by the caller, this lock could not
// succeed.
bool lockAndUnlockOnAnotherThread(KernelMutex& mutex)
{
    bool result = false;
    std::thread([&] { result = mutex.lock() && mutex.unlock(); }).join();
    return result;
}

// The nesting level goes 2, 1, then stays 1 through the foreign unlock, and reaches 0. One more
// unlock is refused, which makes the two reports counted at the end.
TEST(KernelMutex, RecursiveAndOwnedByItsThread)
{
    ReportCapture capture;
    KernelMutex mutex;
    ASSERT_TRUE(mutex.lock());
    ASSERT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_FALSE(unlockOnAnotherThread(mutex)) << "only the owner unlocks";
    EXPECT_TRUE(mutex.unlock()) << "the refused unlock left our second level alone";
    EXPECT_FALSE(mutex.unlock()) << "nothing left to give up";
    EXPECT_TRUE(lockAndUnlockOnAnotherThread(mutex));
    mutex.setSpinCount(100); // no effect to see, but callable
    ASSERT_EQ(capture.checkCount(), 2u) << "both refused unlocks are reported";
    EXPECT_EQ(capture.checks()[0].file, "util/thread/KernelMutex.cpp");
}

TEST(KernelMutex, MutexOfAnEndedOwnerCountsAsAcquired)
{
    KernelMutex mutex;
    bool lockedThere = false;
    std::thread([&] { lockedThere = mutex.lock(); }).join(); // ends while holding it
    ASSERT_TRUE(lockedThere);

    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.unlock());
    // Repaired for good: usable by anyone afterwards.
    EXPECT_TRUE(lockAndUnlockOnAnotherThread(mutex));
    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.unlock());
}

} // namespace
