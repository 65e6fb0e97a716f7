/*
 * Checks waiting on and waking an atomic word: first the calls that must return by themselves,
 * then a wake from another thread.
 */
#include "util/platform/ArFutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ArFutex, WaitReturnsWithoutSleepingWhenItMust)
{
    std::atomic<uint32_t> word{5};
    EXPECT_EQ(arfutex::wait(word, 4, -1), arfutex::WaitResult::Mismatch);
    EXPECT_EQ(arfutex::wait(word, 5, 0), arfutex::WaitResult::TimedOut);
    EXPECT_EQ(arfutex::wait(word, 5, 1000000), arfutex::WaitResult::TimedOut);
    EXPECT_EQ(arfutex::wake(word, 1), 0) << "nobody sleeps";
}

TEST(ArFutex, WakeEndsAnUnlimitedWait)
{
    std::atomic<uint32_t> word{0};
    std::thread sleeper([&] {
        // Rereading the word makes early returns harmless; if the store comes first, the wait sees
        // a mismatch.
        while (word.load() == 0)
            arfutex::wait(word, 0, -1);
    });
    word.store(1);
    arfutex::wake(word, 1);
    sleeper.join();
    SUCCEED();
}

} // namespace
