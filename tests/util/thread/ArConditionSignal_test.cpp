/*
 * Checks ArConditionSignal, a signal that stays stored until one wait consumes it, together with
 * the ArThreadOnlyMutex that a waiter must hold. A wait gives up the mutex, sleeps until signalled
 * or timed out, and holds the mutex again on return. The tests cover nested locking, storing and
 * consuming, two competing waiters, time limits, a caller without the lock, and a long exchange
 * between two threads.
 */
#include "util/thread/ArConditionSignal.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace {

using Duration = ArConditionSignal::Duration;

TEST(ArConditionSignal, ZeroWaitOnAnUnsetSignalTimesOutAndRelocks)
{
    ArThreadOnlyMutex mutex;
    ArConditionSignal signal;
    mutex.lock();
    // Locked twice on purpose: the wait has to release both levels and restore both, or the second
    // unlock below would fail.
    mutex.lock();
    EXPECT_EQ(signal.wait(mutex, 0), ArConditionSignal::TimedOut);
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_TRUE(mutex.unlock()) << "both levels are back";
    EXPECT_FALSE(mutex.isLockedByCurrentThread());
}

TEST(ArConditionSignal, StoredSignalLetsExactlyOneWaitThrough)
{
    ArThreadOnlyMutex mutex;
    ArConditionSignal signal;
    ScopedMutexLock lock(&mutex);
    EXPECT_TRUE(signal.signal());
    EXPECT_TRUE(signal.signal()) << "a second signal is not counted";
    // The handle is a flag rather than a counter: two signals leave it at 1, the first wait sets
    // it back to 0, and the next waits time out.
    EXPECT_EQ(signal.getHandle().load(), 1u);
    EXPECT_EQ(signal.wait(mutex, 30000), ArConditionSignal::Signalled);
    EXPECT_EQ(signal.getHandle().load(), 0u);
    EXPECT_EQ(signal.wait(mutex, 0), ArConditionSignal::TimedOut);
    EXPECT_EQ(signal.wait(mutex, 20), ArConditionSignal::TimedOut);
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
}

TEST(ArConditionSignal, OneSignalWakesOneOfTwoWaiters)
{
    ArThreadOnlyMutex mutex;
    ArConditionSignal signal;
    int waiting = 0; // guarded by mutex
    std::atomic<int> passed{0};
    auto waiter = [&] {
        ScopedMutexLock lock(&mutex);
        ++waiting;
        if (signal.wait(mutex) == ArConditionSignal::Signalled)
            ++passed;
    };
    std::thread first(waiter);
    std::thread second(waiter);
    // Once both have counted themselves, both have released the mutex inside their wait.
    ASSERT_TRUE(eventually([&] {
        ScopedMutexLock lock(&mutex);
        return waiting == 2;
    }));

    signal.signal();
    ASSERT_TRUE(eventually([&] { return passed.load() >= 1; }));
    // Showing that the other one stays put needs a little time; a wrong second wake-up would
    // show within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(passed.load(), 1);

    signal.signal();
    first.join();
    second.join();
    EXPECT_EQ(passed.load(), 2);
}

TEST(ArConditionSignal, DurationToMilliseconds)
{
    // A unit is 100 ns, so 10000 units make a millisecond and the rest is cut off: 19999 gives 1,
    // and INT32_MAX gives 2147483647 / 10000 = 214748. Negative durations become 0.
    const struct {
        int32_t units;
        int ms;
    } cases[] = {
        {10000000, 1000}, {9999, 0}, {10000, 1}, {19999, 1}, {0, 0}, {-10000000, 0}, {INT32_MAX, 214748},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ArConditionSignal::toMilliseconds(Duration(c.units)), c.ms) << c.units << " units";
}

TEST(ArConditionSignal, TimedWaitEndsAfterItsDuration)
{
    ArThreadOnlyMutex mutex;
    ArConditionSignal signal;
    ScopedMutexLock lock(&mutex);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(signal.wait(mutex, Duration(2000000)), ArConditionSignal::TimedOut); // 200 ms
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound is strict, since a wait must not end early; the upper one is loose to allow
    // for a busy machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_TRUE(mutex.isLockedByCurrentThread());
}

TEST(ArConditionSignal, WaitWithoutHoldingTheMutexFailsAtOnce)
{
    ReportCapture capture;
    ArThreadOnlyMutex mutex;
    ArConditionSignal signal;
    // Signalled beforehand, so the test can tell that a refused wait neither succeeds on the
    // stored signal nor uses it up.
    signal.signal();
    EXPECT_EQ(signal.wait(mutex), ArConditionSignal::Failed);
    EXPECT_EQ(capture.checkCount(), 1u) << "the refused unlock is reported";
    EXPECT_FALSE(mutex.isLockedByCurrentThread()) << "not locked behind the caller's back";
    EXPECT_EQ(signal.getHandle().load(), 1u) << "the signal is still there";
}

TEST(ArConditionSignal, PingPongLosesNoWakeUp)
{
    ArThreadOnlyMutex mutex;
    ArConditionSignal toB;
    ArConditionSignal toA;
    int turn = 0; // guarded by mutex: even = A's turn, odd = B's
    constexpr int rounds = 2000;
    std::thread b([&] {
        ScopedMutexLock lock(&mutex);
        for (int i = 0; i < rounds; ++i) {
            // The turn is tested again after each wait, so a wait that returns early does no harm.
            // These waits have no time limit: a lost wake-up would leave both threads asleep and
            // hang the test.
            while (turn % 2 == 0)
                toB.wait(mutex);
            ++turn;
            toA.signal();
        }
    });
    {
        ScopedMutexLock lock(&mutex);
        for (int i = 0; i < rounds; ++i) {
            ++turn;
            toB.signal();
            while (turn % 2 == 1)
                toA.wait(mutex);
        }
    }
    b.join();
    // Each thread adds 1 per round, so 2000 rounds end at 4000.
    EXPECT_EQ(turn, 2 * rounds);
}

} // namespace
