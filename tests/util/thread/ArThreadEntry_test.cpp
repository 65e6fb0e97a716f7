/*
 * Starts threads through arCreateThread and checks what holds while they run and after they have
 * left: their registration, the running count, their worker identity and the reporting of
 * exceptions that escape. The argument pointer doubles as the owner under which a thread is
 * registered, so tests look threads up by the address of their probe. A started thread records
 * what it sees, counts a latch down and parks on a shared future, which lets the test inspect a
 * live thread at a known point. The test then sets the promise and waits on ThreadEnds before it
 * checks that the registry and the count are back where they were.
 */
#include "util/thread/ArThreadEntry.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "tests/util/thread/ThreadEnds.h"
#include "util/core/ArException.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArPlatformThread.h"
#include "util/thread/ArFiberMutex.h"
#include "util/thread/ArThreadRegistry.h"
#include "util/thread/ArThreadSlots.h"
#include "util/thread/ArWorkerSlots.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <latch>
#include <mutex>
#include <pthread.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What the started threads saw, and the gate that keeps them inside their procedure.
struct Probe {
    // `threads` must match the number of threads started with this probe: with fewer,
    // inside.wait() never returns. The future is shared because several threads may wait on it.
    explicit Probe(int threads) : inside(threads), release(releaseSet.get_future().share()) {}

    ThreadEnds ends;
    std::latch inside;
    // Declared before `release`, whose initialiser takes the future from this promise; members are
    // built in declaration order.
    std::promise<void> releaseSet;
    std::shared_future<void> release;

    // Guards the vectors below while threads append to them. The test reads them without it, but
    // not before inside.wait() has returned.
    std::mutex mutex;
    std::vector<void*> arguments;
    std::vector<uint32_t> ownIds;
    std::vector<void*> workerSlots;
    std::vector<IWorker*> workers;
    std::vector<IWorker*> mutexOwners;
};

// Runs on the started thread. The argument is recorded as received, so the test can compare it
// with the pointer it passed.
int32_t holdInside(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    probe->ends.arm();
    // Nobody else can see this mutex; it is locked just so that getOwner() has this thread's
    // worker to name.
    ArFiberMutex mutex;
    mutex.lock();
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->arguments.push_back(argument);
        probe->ownIds.push_back(static_cast<uint32_t>(::gettid()));
        probe->workerSlots.push_back(threadSlotGet(arslot::kWorker));
        probe->workers.push_back(arworkers::threadWorker());
        probe->mutexOwners.push_back(mutex.getOwner());
    }
    mutex.unlock();
    // Comes after the block that fills the vectors, so when the test's wait returns the entries
    // are complete and no thread writes to them again.
    probe->inside.count_down();
    probe->release.wait();
    return 7;
}

// Linux lists the live threads of a process under /proc/self/task by thread id, so a successful
// stat means the kernel still has the thread.
bool taskExists(uint32_t threadId)
{
    struct stat st {};
    return ::stat(("/proc/self/task/" + std::to_string(threadId)).c_str(), &st) == 0;
}

// The returned vector holds a counted reference to each thread object, which matters to callers
// that check getRefCount().
std::vector<ArThreadPtr> threadsOf(void* owner)
{
    ArThreadSet set;
    arGetThreads(set, owner);
    return std::vector<ArThreadPtr>(set.begin(), set.end());
}

// A null owner asks the registry for the threads of all owners.
bool registeredAnywhere(const ArThreadPtr& thread)
{
    ArThreadSet all;
    arGetThreads(all, nullptr);
    return all.count(thread) != 0;
}

TEST(ArThreadEntry, StartedThreadIsItsOwnRegisteredCountedWorker)
{
    // A baseline rather than an assumed zero, so threads left running by something else do not
    // disturb the comparison.
    const int runningBefore = arRunningThreadCount();
    Probe probe(1);
    const uint32_t id = arCreateThread(nullptr, &holdInside, &probe, 0);
    ASSERT_NE(id, 0u);
    probe.inside.wait();

    EXPECT_EQ(probe.ownIds, (std::vector<uint32_t>{id})) << "the returned id is gettid() inside";
    EXPECT_TRUE(taskExists(id));
    EXPECT_EQ(probe.arguments, (std::vector<void*>{&probe}));
    EXPECT_EQ(arRunningThreadCount(), runningBefore + 1);

    std::vector<ArThreadPtr> mine = threadsOf(&probe);
    ASSERT_EQ(mine.size(), 1u);
    ArThreadPtr thread = mine[0];
    // Drops the vector's reference, leaving `thread` as the one the test holds; otherwise the wait
    // for a count of 1 below could not succeed.
    mine.clear();
    EXPECT_TRUE(arIsThreadOwner(&probe));
    EXPECT_TRUE(registeredAnywhere(thread));
    EXPECT_EQ(thread->getThreadId(), id);
    EXPECT_EQ(thread->getProcessId(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(thread->getKind(), IWorker::KindThread);
    // Its ArThread is its worker: in slot 7, for the worker lookup and as a mutex owner.
    IWorker* asWorker = thread.get();
    EXPECT_EQ(probe.workerSlots, (std::vector<void*>{asWorker}));
    EXPECT_EQ(probe.workers, (std::vector<IWorker*>{asWorker}));
    EXPECT_EQ(probe.mutexOwners, (std::vector<IWorker*>{asWorker}));

    probe.releaseSet.set_value();
    ASSERT_TRUE(probe.ends.waitFor(1));
    // Read without polling: the thread has to be out of the count and the registry before `ends`
    // counts it as ended.
    EXPECT_EQ(arRunningThreadCount(), runningBefore);
    EXPECT_TRUE(threadsOf(&probe).empty());
    EXPECT_FALSE(arIsThreadOwner(&probe));
    EXPECT_FALSE(registeredAnywhere(thread));

    // The reference taken from the registry outlives the thread, and the object is destroyed
    // here, on another thread than its own.
    ASSERT_TRUE(eventually([&] { return thread->getRefCount() == 1; }));
    thread.reset();
}

// Both threads get the same argument and so share one owner entry. The ids are compared as sets
// because the registry promises no order of starting.
TEST(ArThreadEntry, TwoThreadsOfOneOwnerLeaveTheOwnerWhenBothEnd)
{
    Probe probe(2);
    const uint32_t first = arCreateThread(nullptr, &holdInside, &probe, 0);
    const uint32_t second = arCreateThread(nullptr, &holdInside, &probe, 1);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    probe.inside.wait();

    std::set<uint32_t> ids;
    for (const ArThreadPtr& t : threadsOf(&probe))
        ids.insert(t->getThreadId());
    EXPECT_EQ(ids, (std::set<uint32_t>{first, second}));

    probe.releaseSet.set_value();
    ASSERT_TRUE(probe.ends.waitFor(2));
    EXPECT_TRUE(threadsOf(&probe).empty());
    EXPECT_FALSE(arIsThreadOwner(&probe));
}

TEST(ArThreadEntry, ThreadValueIsSetByIdAndAnUnknownIdChangesNothing)
{
    Probe probe(1);
    const uint32_t id = arCreateThread(nullptr, &holdInside, &probe, 0);
    ASSERT_NE(id, 0u);
    probe.inside.wait();
    // Kept to the end of the test, so the value can still be read after the thread has ended.
    std::vector<ArThreadPtr> mine = threadsOf(&probe);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]->getValue(), 0u);

    arSetThreadValue(id, 42);
    EXPECT_EQ(mine[0]->getValue(), 42u);
    // The calling thread is the main thread: never registered, so its id is unknown too.
    for (uint32_t unknown : {0u, static_cast<uint32_t>(::gettid())}) {
        arSetThreadValue(unknown, 99);
        EXPECT_EQ(mine[0]->getValue(), 42u) << unknown;
    }

    probe.releaseSet.set_value();
    ASSERT_TRUE(probe.ends.waitFor(1));
    // The object is still alive through `mine`, so an unchanged 42 shows that the lookup goes
    // through the registry.
    arSetThreadValue(id, 5);
    EXPECT_EQ(mine[0]->getValue(), 42u) << "an ended thread is no longer found";
}

// The escape cases: what leaves the procedure, and how many error events that gives.
struct Escape {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*leave)();
    size_t events;
};

struct EscapeProbe {
    ThreadEnds ends;
    void (*leave)() = nullptr;
};

// Arms `ends` before leaving, as leave() may not come back; the return is reached just in the
// "returns" case.
int32_t leaveSomehow(void* argument)
{
    EscapeProbe* probe = static_cast<EscapeProbe*>(argument);
    probe->ends.arm();
    probe->leave();
    return 3;
}

TEST(ArThreadEntry, EscapingExceptionsAreReportedOnceAndTheThreadStillLeaves)
{
    // With glibc, pthread_exit unwinds the stack like an exception, and a catch (...) that
    // swallowed it would abort the process. That row therefore expects no event but the same
    // departure as the others.
    const Escape cases[] = {
        {"returns", [] {}, 0},
        {"ArException", [] { throw ArException(ArString(u"lost")); }, 1},
        {"derived ArException", [] { throw ArIpcQException(ArString(u"full")); }, 1},
        {"std::runtime_error", [] { throw std::runtime_error("lost"); }, 1},
        // A forced unwind is not caught, yet the thread leaves through the same steps.
        {"pthread_exit", [] { ::pthread_exit(nullptr); }, 0},
    };
    for (const Escape& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the events of one row do not add to the next.
        ReportCapture capture;
        const int runningBefore = arRunningThreadCount();
        EscapeProbe probe;
        probe.leave = c.leave;
        ASSERT_NE(arCreateThread(nullptr, &leaveSomehow, &probe, 0), 0u);
        ASSERT_TRUE(probe.ends.waitFor(1)) << "slot clean-ups ran";
        EXPECT_FALSE(arIsThreadOwner(&probe));
        EXPECT_EQ(arRunningThreadCount(), runningBefore);

        std::vector<ReportCapture::Event> escaped;
        for (const ReportCapture::Event& e : capture.events())
            if (e.id == msgid::kUncaughtException)
                escaped.push_back(e);
        ASSERT_EQ(escaped.size(), c.events);
        for (const ReportCapture::Event& e : escaped) {
            EXPECT_EQ(e.kind, arreport::EventKind::Error);
            EXPECT_EQ(e.category, 258);
            EXPECT_EQ(e.level, arreport::kReport);
            EXPECT_EQ(e.params, (std::vector<std::u16string>{u"__ArThreadEntry"}));
        }
        // An escaping exception is reported as an error event, not as a failed check.
        EXPECT_EQ(capture.checkCount(), 0u);
    }
}

struct Ran {
    std::atomic<bool> ran{false};
};

int32_t noteRan(void* argument)
{
    static_cast<Ran*>(argument)->ran = true;
    return 0;
}

TEST(ArThreadEntry, FailedCreationLeavesNothingBehind)
{
    ReportCapture capture;
    const int runningBefore = arRunningThreadCount();
    Ran ran;
    arplatform::setThreadStartFailsForTest(true);
    // Cleared first, so that EAGAIN can come from this call alone.
    errno = 0;
    const uint32_t id = arCreateThread(nullptr, &noteRan, &ran, 0);
    // Saved at once, since later calls may overwrite errno.
    const int failure = errno;
    arplatform::setThreadStartFailsForTest(false);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(failure, EAGAIN);
    EXPECT_FALSE(arIsThreadOwner(&ran));
    EXPECT_EQ(arRunningThreadCount(), runningBefore);
    EXPECT_EQ(capture.checkCount(), 0u);
    // The start record was freed (the leak check at exit would say otherwise) and the
    // procedure never ran: nothing can run it any more.
    EXPECT_FALSE(ran.ran.load());

    // Returns 0 like a failed start, but also raises a check, taking the count from 0 to 1.
    EXPECT_EQ(arCreateThread(nullptr, nullptr, &ran, 0), 0u);
    ASSERT_EQ(capture.checkCount(), 1u) << "a null procedure is a caller's fault";
    EXPECT_EQ(capture.checks()[0].file, "util/thread/ArThreadEntry.cpp");
}

} // namespace
