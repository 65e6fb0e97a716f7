#include "util/thread/WdxFiberPool.h"

#include "tests/util/thread/FiberThread.h"
#include "util/core/ArTime.h"
#include "util/platform/ArFiberContext.h"
#include "util/thread/WdxFiberGlobals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Job {
    std::atomic<int> runs{0};
    WdxFiber* ranOn = nullptr;
    pid_t thread = 0;
};

void countJob(void* data)
{
    Job* job = static_cast<Job*>(data);
    job->ranOn = WdxFiber::current();
    job->thread = ::gettid();
    job->runs.fetch_add(1);
}

// Hands out `busy + idle` fibers and gives `idle` of them back through a job each.
std::vector<WdxFiberPtr> fill(WdxFiberPool& pool, int idle, int busy)
{
    std::vector<WdxFiberPtr> out;
    for (int i = 0; i < idle + busy; ++i) {
        WdxFiberPtr fiber = pool.acquire();
        EXPECT_TRUE(fiber);
        out.push_back(fiber);
    }
    Job job;
    for (int i = 0; i < idle; ++i)
        out[i]->execute(&countJob, &job);
    EXPECT_EQ(job.runs.load(), idle);
    out.erase(out.begin(), out.begin() + idle);
    return out;
}

TEST(WdxFiberPool, ExecuteRunsTheJobOnThePooledFiberAndTakesItBack)
{
    WdxFiberPool pool(100);
    WdxFiberPtr fiber = pool.acquire();
    ASSERT_TRUE(fiber);
    EXPECT_EQ(pool.getBusyCount(), 1);
    EXPECT_EQ(pool.getIdleCount(), 0);
    EXPECT_EQ(fiber->getRoutine(), &WdxFiberPool::pooledFiberMain);

    Job job;
    const pid_t thread = onFiberThread([&] { fiber->execute(&countJob, &job); });
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(job.ranOn, fiber.get());
    EXPECT_EQ(job.thread, thread) << "on the thread that called execute";
    EXPECT_EQ(pool.getBusyCount(), 0);
    EXPECT_EQ(pool.getIdleCount(), 1);
    EXPECT_EQ(fiber->getState(), 0) << "reset when it went back";
}

TEST(WdxFiberPool, IdleFibersAreReusedOldestFirst)
{
    WdxFiberPool pool(100);
    const int32_t live = liveFiberCount.load();
    WdxFiberPtr a = pool.acquire();
    WdxFiberPtr b = pool.acquire();
    Job job;
    a->execute(&countJob, &job);
    b->execute(&countJob, &job);
    WdxFiber* first = a.get();
    WdxFiber* second = b.get();
    a.reset();
    b.reset();
    WdxFiberPtr again1 = pool.acquire();
    WdxFiberPtr again2 = pool.acquire();
    EXPECT_EQ(again1.get(), first);
    EXPECT_EQ(again2.get(), second);
    EXPECT_EQ(liveFiberCount.load(), live + 2) << "no fiber was made for the reuses";
    again1->execute(&countJob, &job);
    again2->execute(&countJob, &job);
}

TEST(WdxFiberPool, AcquireRefusesWhenStoppedAtTheMaximumOrWithoutAStack)
{
    {
        WdxFiberPool pool(100);
        fill(pool, 1, 0);
        pool.stop();
        EXPECT_FALSE(pool.acquire()) << "stopped, though a fiber is idle";
        EXPECT_EQ(pool.getIdleCount(), 1);
    }
    {
        // A fiber made outside the pool counts toward the maximum.
        WdxFiberPtr outside(new WdxFiber());
        WdxFiberPool pool(liveFiberCount.load() + 1);
        WdxFiberPtr one = pool.acquire();
        ASSERT_TRUE(one);
        EXPECT_FALSE(pool.acquire());
        outside.reset();
        WdxFiberPtr two = pool.acquire();
        ASSERT_TRUE(two) << "below the maximum again";
        Job job;
        one->execute(&countJob, &job);
        two->execute(&countJob, &job);
    }
    {
        WdxFiberPool pool(100);
        const int32_t live = liveFiberCount.load();
        arplatform::setFiberStackFailsForTest(true);
        EXPECT_FALSE(pool.acquire());
        arplatform::setFiberStackFailsForTest(false);
        EXPECT_EQ(pool.getBusyCount(), 0);
        EXPECT_EQ(liveFiberCount.load(), live) << "the fiber that could not start is gone";
        pool.stop(); // returns at once: nothing is out
    }
}

TEST(WdxFiberPool, TrimIdleKeepsFourTimesTheBusyCount)
{
    struct Case {
        int idle;
        int busy;
        int released;
    };
    for (const Case& c : {Case{11, 0, 11}, Case{11, 2, 3}, Case{10, 0, 0}, Case{10, 1, 0}, Case{40, 10, 0},
                          Case{41, 10, 1}}) {
        WdxFiberPool pool(1000);
        std::vector<WdxFiberPtr> busy = fill(pool, c.idle, c.busy);
        const int32_t live = liveFiberCount.load();
        pool.trimIdle();
        EXPECT_EQ(pool.getIdleCount(), c.idle - c.released) << c.idle << " idle, " << c.busy << " busy";
        EXPECT_EQ(liveFiberCount.load(), live - c.released) << "released fibers are destroyed";
        EXPECT_EQ(pool.getBusyCount(), c.busy);
        Job job;
        for (auto& fiber : busy)
            fiber->execute(&countJob, &job);
    }
}

TEST(WdxFiberPool, StopWaitsForBusyFibersOnlyUpToItsTotal)
{
    WdxFiberPool pool(100);
    pool.setStopWaitForTest(300);
    WdxFiberPtr never = pool.acquire(); // never given a job, so it never comes back
    ASSERT_TRUE(never);
    const int64_t begin = arGetTickMs();
    pool.stop();
    EXPECT_GE(arGetTickMs() - begin, 300);
    EXPECT_EQ(pool.getBusyCount(), 1);
    pool.setStopWaitForTest(60000);
    const int64_t again = arGetTickMs();
    pool.stop();
    EXPECT_LT(arGetTickMs() - again, 30000) << "a second stop returns at once";

    // After the stop a fiber that finishes its job goes back and parks for good.
    Job job;
    never->execute(&countJob, &job);
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(pool.getBusyCount(), 0);
    EXPECT_EQ(pool.getIdleCount(), 1);
    EXPECT_FALSE(pool.acquire());
}

TEST(WdxFiberPool, StopReturnsAsSoonAsTheBusyFibersAreBack)
{
    WdxFiberPool pool(100);
    pool.setStopWaitForTest(60000);
    std::vector<WdxFiberPtr> busy = fill(pool, 0, 2);
    std::atomic<bool> stopped{false};
    std::atomic<int64_t> took{0};
    FiberThread stopper([&] {
        const int64_t begin = arGetTickMs();
        pool.stop();
        took = arGetTickMs() - begin;
        stopped = true;
    });
    while (!pool.isStopped())
        std::this_thread::yield();
    Job job;
    for (auto& fiber : busy)
        fiber->execute(&countJob, &job);
    stopper.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_LT(took.load(), 30000) << "not the whole total";
    EXPECT_EQ(pool.getBusyCount(), 0);
    EXPECT_EQ(pool.getIdleCount(), 2);
}

} // namespace
