#include "util/thread/WdxFiber.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "tests/util/thread/FiberThread.h"
#include "tests/util/thread/ThreadEnds.h"
#include "util/core/ArException.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArFiberContext.h"
#include "util/platform/ArPlatformThread.h"
#include "util/platform/ArThreadSlotKey.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ArThreadSlots.h"
#include "util/thread/WdxFiberGlobals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A routine that records each stage it reaches and suspends after each one, `stages` times.
struct Stages {
    int stages = 1;
    std::atomic<int> reached{0};
    WdxFiber* seenAsCurrent[8] = {};
    pid_t seenOnThread[8] = {};
};

void staged(void* arg)
{
    Stages* s = static_cast<Stages*>(arg);
    for (int i = 0; i < s->stages; ++i) {
        s->seenAsCurrent[i] = WdxFiber::current();
        s->seenOnThread[i] = ::gettid();
        s->reached.fetch_add(1);
        WdxFiber::current()->suspend();
    }
}

TEST(WdxFiber, StartRunsToTheFirstSuspendWithTheFiberInSlot5)
{
    const int32_t liveBefore = liveFiberCount.load();
    Stages s;
    s.stages = 2;
    WdxFiberPtr fiber(new WdxFiber());
    EXPECT_EQ(liveFiberCount.load(), liveBefore + 1);
    void* ownBefore = nullptr;
    void* ownAfter = nullptr;
    void* slot5After = reinterpret_cast<void*>(1);
    bool started = false;
    onFiberThread([&] {
        ownBefore = threadSlotGet(arslot::kThreadFiber);
        started = fiber->start(&staged, &s);
        ownAfter = threadSlotGet(arslot::kThreadFiber);
        slot5After = threadSlotGet(arslot::kCurrentFiber);
    });
    EXPECT_TRUE(started);
    EXPECT_EQ(s.reached.load(), 1) << "ran up to its first suspend and no further";
    EXPECT_EQ(s.seenAsCurrent[0], fiber.get());
    EXPECT_EQ(ownBefore, nullptr);
    EXPECT_NE(ownAfter, nullptr) << "the thread's own context, made on first use";
    EXPECT_EQ(slot5After, nullptr) << "slot 5 is empty once the fiber is switched out";
    EXPECT_EQ(fiber->getState(), 1);
    EXPECT_EQ(fiber->getRoutine(), &staged);
    EXPECT_EQ(fiber->getRefCount(), 1) << "the slot's reference went with the unbind";

    fiber->run();
    EXPECT_EQ(s.reached.load(), 2);
    fiber.reset();
    EXPECT_EQ(liveFiberCount.load(), liveBefore);
}

// Locals on the fiber's stack, the floating-point environment and exceptions after a move.
struct Migration {
    std::promise<void> suspendedOnFirst;
    pid_t firstThread = 0;
    pid_t secondThread = 0;
    WdxFiber* currentAfterMove = nullptr;
    std::string localsAfterMove;
    int roundingAfterMove = -1;
    std::string caught;
};

__attribute__((noinline)) void migrating(void* arg)
{
    Migration* m = static_cast<Migration*>(arg);
    volatile int counter = 41;
    std::string text = "kept on the fiber's stack";
    m->firstThread = ::gettid();
    std::fesetround(FE_UPWARD);
    WdxFiber::current()->suspend();
    counter = counter + 1;
    m->secondThread = ::gettid();
    m->currentAfterMove = WdxFiber::current();
    m->localsAfterMove = text + " " + std::to_string(counter);
    m->roundingAfterMove = std::fegetround();
    std::fesetround(FE_TONEAREST);
    try {
        throw ArException(u"after the move");
    } catch (const ArException& e) {
        m->caught = e.message() == u"after the move" ? "ArException" : "wrong text";
    }
    try {
        throw std::runtime_error("standard");
    } catch (const std::exception& e) {
        m->caught += std::string(" + ") + e.what();
    }
}

TEST(WdxFiber, MigratesToAnotherThreadAndContinuesAfterItsSuspend)
{
    Migration m;
    WdxFiberPtr fiber(new WdxFiber());
    const pid_t t1 = onFiberThread([&] { EXPECT_TRUE(fiber->start(&migrating, &m)); });
    int roundingOnT2AfterRun = -1;
    const pid_t t2 = onFiberThread([&] {
        fiber->run();
        roundingOnT2AfterRun = std::fegetround();
    });
    ASSERT_NE(t1, t2);
    EXPECT_EQ(m.firstThread, t1);
    EXPECT_EQ(m.secondThread, t2) << "gettid inside the fiber names the thread it runs on now";
    EXPECT_EQ(m.currentAfterMove, fiber.get());
    EXPECT_EQ(m.localsAfterMove, "kept on the fiber's stack 42");
    EXPECT_EQ(m.roundingAfterMove, FE_UPWARD) << "the fiber's MXCSR and x87 control word moved with it";
    EXPECT_EQ(roundingOnT2AfterRun, FE_TONEAREST) << "and the host's own came back";
    EXPECT_EQ(m.caught, "ArException + standard");
    EXPECT_TRUE(fiber->isFinished());
}

// Holds the fiber inside its turn until the test lets it go, then suspends.
struct Turns {
    std::atomic<int> entered{0};
    std::atomic<bool> inFirstTurn{false};
    std::atomic<bool> letGo{false};
    int localAtSecondTurn = 0;
};

__attribute__((noinline)) void heldTurn(void* arg)
{
    Turns* t = static_cast<Turns*>(arg);
    WdxFiber::current()->suspend(); // parked by start
    int local = 7;
    t->entered.fetch_add(1);
    t->inFirstTurn = true;
    while (!t->letGo.load())
        std::this_thread::yield();
    WdxFiber::current()->suspend();
    t->localAtSecondTurn = local;
    t->entered.fetch_add(1);
}

TEST(WdxFiber, SecondRunWaitsForTheFirstTurnToEnd)
{
    Turns t;
    WdxFiberPtr fiber(new WdxFiber());
    ASSERT_TRUE(fiber->start(&heldTurn, &t));

    FiberThread first([&] { fiber->run(); });
    ASSERT_TRUE(eventually([&] { return t.inFirstTurn.load(); }));
    std::atomic<bool> secondCalled{false};
    std::atomic<bool> secondReturned{false};
    FiberThread second([&] {
        secondCalled = true;
        fiber->run();
        secondReturned = true;
    });
    ASSERT_TRUE(eventually([&] { return secondCalled.load(); }));
    // Only a negative check: the second run must not get in while the first turn lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(secondReturned.load());
    EXPECT_EQ(t.entered.load(), 1);

    t.letGo = true;
    first.join();
    second.join();
    EXPECT_EQ(t.entered.load(), 2) << "the second run continued the fiber after its suspend";
    EXPECT_EQ(t.localAtSecondTurn, 7);
    EXPECT_TRUE(fiber->isFinished());
}

void returnsAtOnce(void* arg)
{
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
}

int32_t startReturningFiber(void* arg)
{
    auto* ends = static_cast<ThreadEnds*>(arg);
    ends->arm();
    static std::atomic<int> runs{0};
    WdxFiberPtr fiber(new WdxFiber());
    fiber->start(&returnsAtOnce, &runs);
    fiber->run();
    return 0;
}

TEST(WdxFiber, ReturningRoutineFinishesTheFiberOnly)
{
    std::atomic<int> runs{0};
    WdxFiberPtr fiber(new WdxFiber());
    EXPECT_TRUE(fiber->start(&returnsAtOnce, &runs));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_TRUE(fiber->isFinished());
    fiber->run();
    fiber->execute(&returnsAtOnce, &runs);
    EXPECT_EQ(runs.load(), 1) << "a finished fiber is never switched in again";
    EXPECT_EQ(threadSlotGet(arslot::kCurrentFiber), nullptr);

    // On a thread of the common entry: the thread ends normally and frees its own context.
    ThreadEnds ends;
    ASSERT_NE(arCreateThread(nullptr, &startReturningFiber, &ends, 0), 0u);
    EXPECT_TRUE(ends.waitFor(1));
    EXPECT_EQ(arFiberToThreadHook(), &convertFiberToThread);
}

TEST(WdxFiber, NeverStartedFiberAndSuspendOutsideAFiberDoNothing)
{
    ReportCapture capture;
    WdxFiberPtr fiber(new WdxFiber());
    fiber->run();
    EXPECT_EQ(fiber->getRoutine(), nullptr);
    EXPECT_FALSE(fiber->isFinished());
    EXPECT_EQ(threadSlotGet(arslot::kCurrentFiber), nullptr);
    EXPECT_TRUE(fiber->suspend()) << "no host yet: nothing to switch to";

    // A started fiber suspended from plain thread code would overwrite its own saved state.
    Stages s;
    ASSERT_TRUE(fiber->start(&staged, &s));
    EXPECT_EQ(capture.checkCount(), 0u);
    EXPECT_FALSE(fiber->suspend());
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "util/thread/WdxFiber.cpp");
    EXPECT_FALSE(fiber->start(&staged, &s)) << "started once only";
    EXPECT_EQ(capture.checkCount(), 2u);
    EXPECT_EQ(s.reached.load(), 1);
}

// An outer fiber that starts and runs an inner one keeps its own slot 5.
struct Nesting {
    Stages inner;
    WdxFiberPtr innerFiber;
    WdxFiber* outerSeenAfterStart = nullptr;
    WdxFiber* outerSeenAfterRun = nullptr;
    WdxFiber* outerSeenAfterMove = nullptr;
};

__attribute__((noinline)) void outerRoutine(void* arg)
{
    Nesting* n = static_cast<Nesting*>(arg);
    n->innerFiber->start(&staged, &n->inner);
    n->outerSeenAfterStart = WdxFiber::current();
    n->innerFiber->run();
    n->outerSeenAfterRun = WdxFiber::current();
    WdxFiber::current()->suspend();
    n->outerSeenAfterMove = WdxFiber::current();
}

TEST(WdxFiber, NestedRunLeavesTheOuterSlot5Intact)
{
    Nesting n;
    n.inner.stages = 3;
    n.innerFiber = new WdxFiber();
    WdxFiberPtr outer(new WdxFiber());
    ASSERT_TRUE(outer->start(&outerRoutine, &n));
    EXPECT_EQ(n.outerSeenAfterStart, outer.get());
    EXPECT_EQ(n.outerSeenAfterRun, outer.get());
    EXPECT_EQ(n.inner.reached.load(), 2);
    EXPECT_EQ(n.inner.seenAsCurrent[0], n.innerFiber.get());
    EXPECT_EQ(n.inner.seenAsCurrent[1], n.innerFiber.get());
    EXPECT_EQ(outer->getRefCount(), 1);
    EXPECT_EQ(n.innerFiber->getRefCount(), 1);

    onFiberThread([&] { outer->run(); });
    EXPECT_EQ(n.outerSeenAfterMove, outer.get());
    // The inner fiber, suspended on the outer one's thread back then, runs anywhere.
    n.innerFiber->run();
    EXPECT_EQ(n.inner.reached.load(), 3);
    EXPECT_EQ(threadSlotGet(arslot::kCurrentFiber), nullptr);
}

void throwsArException(void*)
{
    throw ArException(u"escaped");
}

void throwsStandard(void*)
{
    throw std::logic_error("escaped");
}

TEST(WdxFiber, ExceptionLeavingTheRoutineIsReportedAndFinishesTheFiber)
{
    for (WdxFiber::Routine routine : {&throwsArException, &throwsStandard}) {
        ReportCapture capture;
        WdxFiberPtr fiber(new WdxFiber());
        EXPECT_TRUE(fiber->start(routine, nullptr));
        EXPECT_TRUE(fiber->isFinished());
        const auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, arreport::EventKind::Error);
        EXPECT_EQ(events[0].category, 258);
        EXPECT_EQ(events[0].id, msgid::kUncaughtException);
        EXPECT_EQ(events[0].level, arreport::kReport);
        EXPECT_EQ(events[0].params, (std::vector<std::u16string>{u"WdxFiber"}));
    }
}

TEST(WdxFiber, StartFailsWithoutAStackOrWithoutThreadSlots)
{
    Stages s;
    WdxFiberPtr fiber(new WdxFiber());
    arplatform::setFiberStackFailsForTest(true);
    EXPECT_FALSE(fiber->start(&staged, &s));
    arplatform::setFiberStackFailsForTest(false);
    EXPECT_EQ(s.reached.load(), 0);

    // A thread whose slots are unavailable cannot be made a fiber thread: nothing switches.
    bool started = true;
    onFiberThread([&] {
        arplatform::setSlotKeyRefusedForTest(true);
        started = fiber->start(&staged, &s);
        arplatform::setSlotKeyRefusedForTest(false);
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(s.reached.load(), 0);
    EXPECT_TRUE(fiber->start(&staged, &s)) << "nothing was left half made";
    EXPECT_EQ(s.reached.load(), 1);
}

TEST(WdxFiber, ConvertBackFreesTheThreadContextOnce)
{
    void* own = nullptr;
    bool first = false;
    bool second = true;
    void* ownAfter = nullptr;
    bool again = false;
    std::thread([&] {
        EXPECT_TRUE(convertFiberToThread()) << "nothing to convert";
        EXPECT_TRUE(convertThreadToFiber());
        own = threadSlotGet(arslot::kThreadFiber);
        first = convertFiberToThread();
        second = convertFiberToThread();
        ownAfter = threadSlotGet(arslot::kThreadFiber);
        again = convertThreadToFiber();
    }).join();
    EXPECT_NE(own, nullptr);
    EXPECT_TRUE(first);
    EXPECT_FALSE(second) << "already converted: frees nothing";
    EXPECT_EQ(ownAfter, own) << "the slot keeps its old value";
    EXPECT_TRUE(again);
}

// Recurses far beyond any fiber stack.
__attribute__((noinline)) int deep(int n)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(n);
    return n <= 0 ? frame[0] : deep(n - 1) + frame[0];
}

void overflows(void*)
{
    deep(1 << 20);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers turn the fault into their own report and exit code.
constexpr const char* kOverflowReport = "stack-overflow|SEGV";
bool diedOfTheFault(int status)
{
    return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}
#else
constexpr const char* kOverflowReport = "";
bool diedOfTheFault(int status)
{
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
}
#endif

TEST(WdxFiberDeathTest, StackOverflowHitsTheGuardPage)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            WdxFiberPtr fiber(new WdxFiber());
            fiber->start(0, 65536, &overflows, nullptr);
            std::exit(0);
        },
        diedOfTheFault, kOverflowReport);
}

// The test plays the server root: its own running counter and resume pool.
class WdxFiberResume : public ::testing::Test {
protected:
    void TearDown() override
    {
        fiberResumeSwitch.store(nullptr);
        fiberResumePool.store(nullptr);
        if (m_pool != nullptr) {
            if (!m_pool->isStopped()) {
                EXPECT_TRUE(m_pool->stop(false, 10000));
            }
            delete m_pool;
        }
        arplatform::setThreadStartFailsForTest(false);
    }

    // A resume pool with one worker; returns that worker's thread id.
    pid_t installPool()
    {
        m_pool = new ArThreadPool(1, 1, -1, 0, false, 1);
        std::promise<pid_t> id;
        struct Probe : ArThreadPoolHandler {
            explicit Probe(std::promise<pid_t>* p) : id(p) {}
            void run() override { id->set_value(::gettid()); }
            std::promise<pid_t>* id;
        };
        EXPECT_TRUE(m_pool->post(new Probe(&id)));
        const pid_t worker = id.get_future().get();
        fiberResumePool.store(m_pool);
        fiberResumeSwitch.store(&m_running);
        return worker;
    }

    // Starts a fiber parked at its first suspend, resumes it and waits until it ran; returns
    // the thread it ran on.
    pid_t resumeOnce(bool expectResumed = true)
    {
        Stages s;
        s.stages = 2;
        WdxFiberPtr fiber(new WdxFiber());
        EXPECT_TRUE(fiber->start(&staged, &s));
        fiber->addRef(); // handed over to resume
        const bool resumed = fiber->resume();
        EXPECT_EQ(resumed, expectResumed);
        if (!resumed) {
            EXPECT_EQ(fiber->getRefCount(), 1) << "the reference handed over was released";
            EXPECT_EQ(s.reached.load(), 1);
            return 0;
        }
        EXPECT_TRUE(eventually([&] { return s.reached.load() == 2; }));
        // The run releases the handed-over reference once the fiber suspended again.
        EXPECT_TRUE(eventually([&] { return fiber->getRefCount() == 1; }));
        EXPECT_EQ(s.seenAsCurrent[1], fiber.get());
        return s.seenOnThread[1];
    }

    std::atomic<int32_t> m_running{1};
    ArThreadPool* m_pool = nullptr;
};

TEST_F(WdxFiberResume, RunsOnThePoolWhileTheSwitchIsOn)
{
    const pid_t worker = installPool();
    EXPECT_EQ(resumeOnce(), worker);
    EXPECT_EQ(resumeOnce(), worker);
}

TEST_F(WdxFiberResume, RunsOnANewThreadWhenThePoolIsOffOrRefuses)
{
    const pid_t worker = installPool();
    m_running = 0; // the root asked for a stop
    pid_t ran = resumeOnce();
    EXPECT_NE(ran, worker);
    EXPECT_NE(ran, ::gettid());

    m_running = 1;
    ASSERT_TRUE(m_pool->stop(false, 10000)); // refuses from now on
    ran = resumeOnce();
    EXPECT_NE(ran, 0);
    EXPECT_NE(ran, worker);

    fiberResumePool.store(nullptr);
    EXPECT_NE(resumeOnce(), 0);
}

TEST_F(WdxFiberResume, FailsWhenNeitherThePoolNorAThreadTakesIt)
{
    installPool();
    ASSERT_TRUE(m_pool->stop(false, 10000));

    ReportCapture capture;
    arplatform::setThreadStartFailsForTest(true);
    EXPECT_EQ(resumeOnce(false), 0);
    arplatform::setThreadStartFailsForTest(false);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, arreport::EventKind::Error);
    EXPECT_EQ(events[0].id, msgid::kText);
    EXPECT_EQ(events[0].params, (std::vector<std::u16string>{u"fiber resume failed"}));
}

} // namespace
