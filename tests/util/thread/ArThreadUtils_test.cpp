/*
 * Checks how tick counts convert to microseconds and milliseconds, and how the sleep calls turn
 * their arguments into whole-millisecond requests. The request test swaps in an observer that
 * records into a shared vector, so its cases finish without waiting. The last test really sleeps
 * on a second thread while the main thread keeps signalling it, then compares the measured time
 * with the requested one.
 */
#include "util/thread/ArThreadUtils.h"

#include "util/platform/ArPlatformThread.h"
#include "util/thread/ArDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <limits>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

// Ten counts make a microsecond and 10,000 a millisecond. Division drops the remainder toward
// zero, so 15000 gives 1500 and 1, and -9999 gives -999 and 0, not -1.
TEST(ArDuration, ConversionsTruncateTowardZero)
{
    struct Case {
        int64_t count;
        int64_t microseconds;
        int64_t milliseconds;
    };
    const Case cases[] = {
        {0, 0, 0},
        {9, 0, 0},
        {10, 1, 0},
        {9999, 999, 0},
        {10000, 1000, 1},
        {15000, 1500, 1},
        {-9, 0, 0},
        {-9999, -999, 0},
        {-15000, -1500, -1},
        {INT64_MAX, INT64_MAX / 10, INT64_MAX / 10000},
        {INT64_MIN, INT64_MIN / 10, INT64_MIN / 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const ArDuration64 d(c.count);
        EXPECT_EQ(d.count(), c.count);
        EXPECT_EQ(d.microseconds(), c.microseconds);
        EXPECT_EQ(d.milliseconds(), c.milliseconds);
        // The 32-bit type must agree with the 64-bit one wherever the count fits; the two INT64
        // extremes are left out because the cast would change them.
        if (c.count >= INT32_MIN && c.count <= INT32_MAX) {
            const ArDuration32 narrow(static_cast<int32_t>(c.count));
            EXPECT_EQ(narrow.microseconds(), c.microseconds);
            EXPECT_EQ(narrow.milliseconds(), c.milliseconds);
        }
    }
    EXPECT_EQ(ArDuration32(INT32_MAX).milliseconds(), INT32_MAX / 10000);
    EXPECT_EQ(ArDuration64().count(), 0);
}

// Collects the requested times instead of sleeping.
std::vector<int64_t> g_requests;

bool recordOnly(int64_t milliseconds)
{
    g_requests.push_back(milliseconds);
    return false;
}

TEST(ArThreadUtils, RequestedTimesAreWholeMilliseconds)
{
    struct Case {
        const char* name;
        void (*call)();
        int64_t milliseconds;
    };
    // Fractions are cut, not rounded: 2.9 ms asks for 2, and 25000 units (2.5 ms) also ask for 2.
    // Negative and not-a-number inputs become 0, and 1e300 seconds is capped just below INT64_MAX
    // instead of overflowing.
    const Case cases[] = {
        {"yield", [] { yieldThread(); }, 0},
        {"1.5 ms in seconds", [] { sleepSeconds(0.0015); }, 1},
        {"2 s", [] { sleepSeconds(2.0); }, 2000},
        {"negative seconds", [] { sleepSeconds(-1.0); }, 0},
        {"2.9 ms", [] { sleepMilliseconds(2.9); }, 2},
        {"0.99 ms", [] { sleepMilliseconds(0.99); }, 0},
        {"not a number", [] { sleepMilliseconds(std::nan("")); }, 0},
        {"far too long", [] { sleepSeconds(1e300); }, 9200000000000000000},
        {"9,999 units", [] { sleepFor(9999); }, 0},
        {"10,000 units", [] { sleepFor(10000); }, 1},
        {"25,000 units", [] { sleepFor(25000); }, 2},
        {"negative units", [] { sleepFor(-20000); }, 0},
    };
    // The observer outlives this test, so the earlier one is kept and put back after the loop. The
    // loop uses EXPECT, not ASSERT, so a failed case still reaches that restore.
    const arplatform::SleepObserver previous = arplatform::setSleepObserverForTest(&recordOnly);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_requests.clear();
        c.call();
        // Comparing the whole vector also proves that a call makes exactly one request, even
        // yieldThread with its 0.
        EXPECT_EQ(g_requests, (std::vector<int64_t>{c.milliseconds}));
    }
    arplatform::setSleepObserverForTest(previous);
}

// Atomic because the handler changes it on the sleeping thread while the test may be running
// elsewhere.
std::atomic<int> g_interruptions{0};

void countInterruption(int)
{
    ++g_interruptions;
}

TEST(ArThreadUtils, SleepLastsItsWholeTimeThroughSignals)
{
    struct sigaction handler {};
    handler.sa_handler = &countInterruption;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0; // no restart: the sleep itself must go back to sleep
    struct sigaction previous {};
    // Must succeed before any signal is sent: the default action of SIGUSR1 ends the process.
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);

    constexpr int kSleepMs = 100;
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration slept{};
    std::thread sleeper([&] {
        const auto start = std::chrono::steady_clock::now();
        sleepMilliseconds(kSleepMs);
        slept = std::chrono::steady_clock::now() - start;
        // Set last, after the time is stored, because it ends the signalling loop.
        done = true;
    });
    // Signals paced a few milliseconds apart, so most of them land inside the sleep.
    while (!done.load()) {
        ::pthread_kill(sleeper.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // Joining only after the loop keeps the thread handle valid for pthread_kill, and makes the
    // plain variable `slept` readable here.
    sleeper.join();
    ::sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_GE(g_interruptions.load(), 1); // ThreadSanitizer defers signals, so maybe only one lands
    // A sleep that gave up at its first interruption would last only a few of the 100 ms.
    EXPECT_GE(slept, std::chrono::milliseconds(kSleepMs));
}

} // namespace
