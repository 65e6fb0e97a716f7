/*
 * Checks that callOnce runs an action a single time per flag, holds racing callers until that run
 * has finished, and leaves the flag open when the action throws. Both tests use an action that
 * counts its starts and marks its end separately, so a run that began but failed can be told from
 * a complete one.
 */
#include "util/thread/CallOnce.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using wdx::util::callOnce;
using wdx::util::OnceFlag;

// Counts its runs; the first `throwsLeft` runs throw. Lingers so that racing callers really
// wait for it.
class CountingOnce : public wdx::util::hidden::IOnce {
public:
    explicit CountingOnce(int throwsLeft = 0) : m_throwsLeft(throwsLeft) {}
    void run() override
    {
        // Counted before the throw, so failed runs count too.
        m_runs.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (m_throwsLeft > 0) {
            --m_throwsLeft;
            throw std::runtime_error("set-up failed");
        }
        // Set after the delay, so a caller that returns too soon still reads false.
        m_finished.store(true);
    }
    int runs() const { return m_runs.load(); }
    bool finished() const { return m_finished.load(); }

private:
    // Not atomic, unlike the counters below: it relies on callOnce never running the action on two
    // threads at once.
    int m_throwsLeft;
    std::atomic<int> m_runs{0};
    std::atomic<bool> m_finished{false};
};

TEST(CallOnce, RacingThreadsRunTheActionOnceAndAllReturnAfterIt)
{
    // constinit makes the build fail unless the flag can be initialized at compile time.
    static constinit OnceFlag flag;
    CountingOnce action;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::atomic<int> returnedEarly{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Holds the threads until all eight have arrived, so their calls really compete.
            start.arrive_and_wait();
            callOnce(&flag, action);
            if (!action.finished())
                returnedEarly.fetch_add(1);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(action.runs(), 1);
    EXPECT_EQ(returnedEarly.load(), 0);
    EXPECT_TRUE(flag.isDone());

    // A call on a flag already done must return without another run.
    callOnce(&flag, action);
    EXPECT_EQ(action.runs(), 1);
}

TEST(CallOnce, AThrowingActionLeavesTheFlagUnsetAndTheNextCallRunsIt)
{
    static constinit OnceFlag flag;
    CountingOnce action(1);
    EXPECT_THROW(callOnce(&flag, action), std::runtime_error);
    EXPECT_FALSE(flag.isDone());
    EXPECT_FALSE(action.finished());

    callOnce(&flag, action);
    // One run that threw plus one that completed.
    EXPECT_EQ(action.runs(), 2);
    EXPECT_TRUE(action.finished());
    EXPECT_TRUE(flag.isDone());
}

} // namespace
