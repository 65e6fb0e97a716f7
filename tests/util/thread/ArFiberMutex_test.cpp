/*
 * Checks the mutex with plain threads and with fibers: recursion, refused unlocks, hand-over in
 * order of arrival, and a waiter that cannot be woken. The owner is an IWorker, either the one
 * kept in a thread's slot or the fiber itself, so the tests compare getOwner with that pointer. To
 * fix the order of arrival they wait until getWaiterCount shows one waiter before they add the
 * next. The fiber tests have a single pool thread, so a fiber that held on to it while waiting
 * would bring them to a halt.
 */
#include "util/thread/ArFiberMutex.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "util/core/ArPtr.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ArWorkerSlots.h"
#include "util/thread/WdxFiber.h"
#include "util/thread/WdxFiberGlobals.h"
#include "util/thread/WdxThreadMutexDelegate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ArFiberMutex, RecursivePerWorker)
{
    ArFiberMutex mutex;
    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(mutex.lock());
    IWorker* self = arworkers::existingThreadWorker();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(mutex.getOwner(), self);
    // Counts the locks beyond the first: two locks give 1, one gives 0. A recursion of 0 therefore
    // does not mean free; an owner of nullptr does.
    EXPECT_EQ(mutex.getRecursion(), 1);

    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(mutex.getOwner(), self) << "still owned after one of two unlocks";
    EXPECT_EQ(mutex.getRecursion(), 0);

    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(mutex.getOwner(), nullptr) << "nobody waits: free";
    EXPECT_EQ(mutex.getWaiterCount(), 0);
}

TEST(ArFiberMutex, UnlockByANonOwnerIsReportedAndRefused)
{
    ReportCapture capture;
    ArFiberMutex mutex;
    EXPECT_FALSE(mutex.unlock()) << "free";
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "util/thread/ArFiberMutex.cpp");

    mutex.lock();
    // Starts as true so that the false expected below can come from unlock alone.
    bool otherResult = true;
    std::thread([&] {
        // Gives the thread a worker of its own, so unlock meets a caller that has a worker but is
        // not the owner.
        arworkers::threadWorker();
        otherResult = mutex.unlock();
    }).join();
    EXPECT_FALSE(otherResult);
    EXPECT_EQ(capture.checkCount(), 2u);
    EXPECT_EQ(mutex.getOwner(), arworkers::existingThreadWorker());
    EXPECT_TRUE(mutex.unlock());
    EXPECT_EQ(capture.checkCount(), 2u);
}

TEST(ArFiberMutex, WaitersAreServedInArrivalOrderWithNoGap)
{
    ArFiberMutex mutex;
    mutex.lock();

    constexpr int n = 3;
    std::atomic<IWorker*> workers[n] = {};
    // Each holder keeps the mutex until the one before it has looked at the owner right after
    // its own unlock, so that look always finds the hand-over (never a later state).
    IWorker* ownerAfterUnlock[n + 1] = {};
    std::atomic<bool> looked[n + 1] = {};
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            workers[i] = arworkers::threadWorker();
            mutex.lock();
            order.push_back(i); // guarded by the mutex itself
            EXPECT_TRUE(eventually([&] { return looked[i].load(); }));
            mutex.unlock();
            ownerAfterUnlock[i + 1] = mutex.getOwner();
            // Set after the look is stored: it allows the next holder to unlock, which would
            // change the owner.
            looked[i + 1] = true;
        });
        // Arrival order is fixed by waiting until this one is queued.
        ASSERT_TRUE(eventually([&] { return mutex.getWaiterCount() == i + 1; }));
    }

    mutex.unlock();
    ownerAfterUnlock[0] = mutex.getOwner();
    looked[0] = true;
    for (auto& t : threads)
        t.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    // Handed straight over each time, never free in between; free after the last.
    EXPECT_EQ(ownerAfterUnlock[0], workers[0].load());
    EXPECT_EQ(ownerAfterUnlock[1], workers[1].load());
    EXPECT_EQ(ownerAfterUnlock[2], workers[2].load());
    EXPECT_EQ(ownerAfterUnlock[3], nullptr);
    EXPECT_EQ(mutex.getWaiterCount(), 0);
}

TEST(ArFiberMutex, ForeignThreadGetsADelegateOnFirstLockAndKeepsIt)
{
    ArFiberMutex mutex;
    // A value that is neither nullptr nor a real worker; it is compared and never dereferenced.
    // The nullptr expected below must thus come from the thread itself.
    IWorker* before = reinterpret_cast<IWorker*>(1);
    int kind = -1;
    int countWhileAlive = 0;
    bool ownedByIt = false;
    bool sameAtSecondLock = false;
    // Keeps the worker alive past the end of its thread, so that its reference count can still be
    // read after the join.
    ArPtr<IWorker> kept;
    std::thread([&] {
        before = arworkers::existingThreadWorker();
        mutex.lock();
        IWorker* worker = arworkers::existingThreadWorker();
        ownedByIt = worker != nullptr && mutex.getOwner() == worker;
        mutex.unlock();
        mutex.lock();
        sameAtSecondLock = mutex.getOwner() == worker;
        mutex.unlock();
        kept = worker;
        kind = worker->getKind();
        countWhileAlive = worker->getRefCount();
    }).join();

    EXPECT_EQ(before, nullptr);
    EXPECT_TRUE(ownedByIt);
    EXPECT_TRUE(sameAtSecondLock);
    EXPECT_EQ(kind, IWorker::KindThreadDelegate);
    EXPECT_EQ(countWhileAlive, 2) << "the thread's slot and ours";
    // A thread not started through the common entry never cleans its slots up.
    EXPECT_EQ(kept->getRefCount(), 2);
}

// A thread worker whose resume always fails; the test wakes it through the real one.
class UnwakeableWorker : public WdxThreadMutexDelegate {
public:
    bool resume() override
    {
        ++resumeCalls;
        return false;
    }
    // The qualified name calls the base version directly; a plain resume() would land in the
    // override and fail again.
    bool wakeForReal() { return WdxThreadMutexDelegate::resume(); }
    std::atomic<int> resumeCalls{0};
};

TEST(ArFiberMutex, WaiterWhoseResumeFailsIsSkipped)
{
    ArFiberMutex mutex;
    mutex.lock();

    ArPtr<UnwakeableWorker> stuck(new UnwakeableWorker());
    std::thread first([&] {
        // Put in the slot before lock, so that the mutex queues this worker for the thread and not
        // a delegate made on the spot.
        arworkers::setThreadWorker(stuck.get());
        mutex.lock(); // returns once the test wakes it, without owning the mutex
        // Empties the slot by hand, since a plain std::thread does not clean it up at its end.
        arworkers::setThreadWorker(nullptr);
    });
    ASSERT_TRUE(eventually([&] { return mutex.getWaiterCount() == 1; }));

    std::atomic<IWorker*> secondWorker{nullptr};
    bool secondOwned = false;
    std::thread second([&] {
        secondWorker = arworkers::threadWorker();
        mutex.lock();
        secondOwned = mutex.getOwner() == secondWorker.load();
        mutex.unlock();
    });
    ASSERT_TRUE(eventually([&] { return mutex.getWaiterCount() == 2; }));

    // Tries the first waiter, whose resume returns false, drops it and hands the mutex to the
    // second one within the same call.
    mutex.unlock();
    second.join();
    EXPECT_EQ(stuck->resumeCalls.load(), 1);
    EXPECT_TRUE(secondOwned) << "the next waiter got it";
    EXPECT_EQ(mutex.getOwner(), nullptr);
    EXPECT_EQ(mutex.getWaiterCount(), 0) << "the unwakeable waiter was dropped";

    // The first thread is still asleep in lock although its waiter has left the queue; without
    // this wake-up the join would hang.
    stuck->wakeForReal();
    first.join();
    EXPECT_EQ(mutex.getOwner(), nullptr);
}

TEST(ArFiberMutex, ExcludesOtherThreads)
{
    ReportCapture capture;
    ArFiberMutex mutex;
    // A plain long on purpose of the check: with 4 threads adding 3000 each, increments that
    // overlapped could be lost and leave the sum below 12000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                mutex.lock();
                ++counter;
                mutex.unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 12000);
    EXPECT_EQ(mutex.getOwner(), nullptr);
    EXPECT_EQ(capture.checkCount(), 0u);
}

// Fibers wait without holding their thread: the test plays the server root with a resume pool of
// one worker, which also starts the fibers. A fiber that kept that worker while it waits would
// leave nobody to continue it.
class ArFiberMutexFibers : public ::testing::Test {
protected:
    struct Item : ArThreadPoolHandler {
        explicit Item(std::function<void()> f) : body(std::move(f)) {}
        void run() override { body(); }
        std::function<void()> body;
    };

    void SetUp() override
    {
        m_pool = new ArThreadPool(1, 1, -1, 0, false, 1);
        std::promise<pid_t> id;
        // The pool has one worker, so the thread that runs this item is the one that runs the
        // later ones, and tests can compare against its id.
        ASSERT_TRUE(m_pool->post(new Item([&] { id.set_value(::gettid()); })));
        m_worker = id.get_future().get();
        fiberResumePool.store(m_pool);
        fiberResumeSwitch.store(&m_running);
    }

    void TearDown() override
    {
        // Both globals are cleared before the pool is stopped and deleted, so that they are not
        // left pointing at freed memory.
        fiberResumeSwitch.store(nullptr);
        fiberResumePool.store(nullptr);
        EXPECT_TRUE(m_pool->stop(true, 10000));
        delete m_pool;
    }

    // Starts `fiber` on the pool's worker; returns once that item has returned.
    void startOnPool(const WdxFiberPtr& fiber, WdxFiber::Routine routine, void* arg)
    {
        // start comes back when the fiber begins to wait as well as when its routine ends. Once
        // the result is here, a fiber that met a locked mutex is already in the queue, and the
        // caller can check the waiter count without polling.
        std::promise<bool> started;
        ASSERT_TRUE(m_pool->post(new Item([&] { started.set_value(fiber->start(routine, arg)); })));
        ASSERT_TRUE(started.get_future().get());
    }

    std::atomic<int32_t> m_running{1};
    ArThreadPool* m_pool = nullptr;
    pid_t m_worker = 0;
};

// The input and the result of one lockAndRecord call. The pointers and the tag are set before the
// call; orderLock may stay null only if order does too.
struct Waiter {
    ArFiberMutex* mutex = nullptr;
    std::mutex* orderLock = nullptr;
    std::vector<int>* order = nullptr;
    int tag = 0;
    // Written last by lockAndRecord, and atomic, so a test that has seen it true can read the
    // plain fields ownerInside and thread.
    std::atomic<bool> done{false};
    IWorker* ownerInside = nullptr;
    pid_t thread = 0;
};

__attribute__((noinline)) void lockAndRecord(void* arg)
{
    Waiter* w = static_cast<Waiter*>(arg);
    w->mutex->lock();
    // Owner and thread are read after lock has returned, because a fiber that had to wait goes on
    // from there on a thread of the resume pool.
    w->ownerInside = w->mutex->getOwner();
    w->thread = ::gettid();
    if (w->order != nullptr) {
        // The tag is added while the mutex under test is held, so the list shows the order of
        // ownership. The separate lock keeps the list itself intact even if that mutex failed to
        // exclude.
        std::lock_guard<std::mutex> guard(*w->orderLock);
        w->order->push_back(w->tag);
    }
    w->mutex->unlock();
    // Comes after unlock, so a waiter seen as done has already given up the mutex and the test can
    // expect the next owner or none.
    w->done = true;
}

TEST_F(ArFiberMutexFibers, FiberWaiterFreesItsThreadAndContinuesOnTheResumePoolAsOwner)
{
    ArFiberMutex mutex;
    mutex.lock();
    Waiter w;
    w.mutex = &mutex;
    WdxFiberPtr fiber(new WdxFiber());
    startOnPool(fiber, &lockAndRecord, &w);
    // The pool's only worker came back while the fiber waits.
    EXPECT_EQ(mutex.getWaiterCount(), 1);
    EXPECT_FALSE(w.done.load());
    EXPECT_EQ(fiber->getState(), IWorker::StateWaitingForFiberMutex);
    EXPECT_EQ(fiber->getWaitTarget(), &mutex);
    EXPECT_EQ(fiber->getRefCount(), 2) << "ours and the one the wait handed to resume";

    mutex.unlock();
    ASSERT_TRUE(eventually([&] { return w.done.load(); }));
    EXPECT_EQ(w.ownerInside, fiber.get()) << "handed the mutex before it ran";
    EXPECT_EQ(w.thread, m_worker) << "continued on the resume pool";
    EXPECT_EQ(fiber->getWaitTarget(), nullptr);
    // done is set inside the routine, before the fiber has finished and its last extra reference
    // is gone, so this state needs a wait of its own.
    EXPECT_TRUE(eventually([&] { return fiber->isFinished() && fiber->getRefCount() == 1; }));
    EXPECT_EQ(mutex.getOwner(), nullptr);
}

TEST_F(ArFiberMutexFibers, ArrivalOrderHoldsAcrossFiberAndThreadWaiters)
{
    ArFiberMutex mutex;
    mutex.lock();
    std::mutex orderLock;
    std::vector<int> order;
    Waiter w[3];
    for (int i = 0; i < 3; ++i) {
        w[i].mutex = &mutex;
        w[i].orderLock = &orderLock;
        w[i].order = &order;
        w[i].tag = i;
    }
    WdxFiberPtr first(new WdxFiber());
    startOnPool(first, &lockAndRecord, &w[0]);
    ASSERT_EQ(mutex.getWaiterCount(), 1);
    std::thread plain([&] { lockAndRecord(&w[1]); });
    // The plain thread queues at a moment of its own and has to be polled for, whereas a fiber is
    // already queued when startOnPool returns.
    ASSERT_TRUE(eventually([&] { return mutex.getWaiterCount() == 2; }));
    WdxFiberPtr last(new WdxFiber());
    startOnPool(last, &lockAndRecord, &w[2]);
    ASSERT_EQ(mutex.getWaiterCount(), 3);

    // This one unlock sets off the whole chain: first gets the mutex, and the unlock in each
    // lockAndRecord passes it on, to the plain thread and then to last.
    mutex.unlock();
    plain.join();
    ASSERT_TRUE(eventually([&] { return w[0].done.load() && w[2].done.load(); }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(w[0].ownerInside, first.get());
    EXPECT_EQ(w[2].ownerInside, last.get());
    // Both fibers ran on the pool's only worker, one after the other, with the plain thread's turn
    // in between.
    EXPECT_EQ(w[0].thread, m_worker);
    EXPECT_EQ(w[2].thread, m_worker);
    EXPECT_EQ(mutex.getOwner(), nullptr);
}

} // namespace
