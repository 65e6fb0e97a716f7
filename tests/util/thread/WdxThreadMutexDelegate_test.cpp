#include "util/thread/WdxThreadMutexDelegate.h"

#include "tests/util/thread/Eventually.h"
#include "util/core/ArPtr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

TEST(WdxThreadMutexDelegate, IsAThreadDelegateKeepingItsWaitTarget)
{
    ArPtr<WdxThreadMutexDelegate> d(new WdxThreadMutexDelegate());
    EXPECT_EQ(d->getKind(), IWorker::KindThreadDelegate);
    EXPECT_EQ(d->getWaitTarget(), nullptr);
    int target = 0;
    d->setWaitTarget(&target);
    EXPECT_EQ(d->getWaitTarget(), &target);
    d->setState(IWorker::StateWaitingForFiberMutex); // recorded nowhere, but callable
    d->setWaitTarget(nullptr);
    EXPECT_EQ(d->getWaitTarget(), nullptr);

    // A copy is a fresh delegate.
    d->resume();
    WdxThreadMutexDelegate copy(*d);
    EXPECT_EQ(copy.getWaitTarget(), nullptr);
    EXPECT_EQ(copy.getRefCount(), 0);
    EXPECT_EQ(copy.waitLink().worker, nullptr);
}

TEST(WdxThreadMutexDelegate, ResumeBeforeSuspendIsKept)
{
    ArPtr<WdxThreadMutexDelegate> d(new WdxThreadMutexDelegate());
    EXPECT_TRUE(d->resume());
    EXPECT_TRUE(d->suspend()) << "returns at once";

    // run is resume.
    d->run();
    EXPECT_TRUE(d->suspend());
}

TEST(WdxThreadMutexDelegate, ResumedFromAnotherThreadAndDestroyedElsewhere)
{
    std::promise<ArPtr<WdxThreadMutexDelegate>> made;
    std::atomic<bool> suspending{false};
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        ArPtr<WdxThreadMutexDelegate> self(new WdxThreadMutexDelegate());
        made.set_value(self);
        suspending = true;
        self->suspend();
        woke = true;
    });
    ArPtr<WdxThreadMutexDelegate> d = made.get_future().get();
    ASSERT_TRUE(eventually([&] { return suspending.load(); }));
    EXPECT_TRUE(d->resume());
    sleeper.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(d->getRefCount(), 1);
    d.reset(); // destroyed here, not on the thread that made it
}

TEST(WdxThreadMutexDelegate, PingPongLosesNoWakeUp)
{
    ArPtr<WdxThreadMutexDelegate> a(new WdxThreadMutexDelegate());
    ArPtr<WdxThreadMutexDelegate> b(new WdxThreadMutexDelegate());
    constexpr int rounds = 2000;
    int shared = 0; // handed back and forth by the wake-ups
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            b->suspend();
            ++shared;
            a->resume();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ++shared;
        b->resume();
        a->suspend();
    }
    other.join();
    EXPECT_EQ(shared, 2 * rounds);
}

} // namespace
