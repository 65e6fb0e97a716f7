/*
 * Checks that ArProcessMutex excludes threads, nests for its owner and recovers from an owner that
 * died. Two objects of one name stand for the same lock, so ownership follows the thread and not
 * the object. Contender supplies the second thread, whose success or delay shows whether the lock
 * is really held.
 */
#include "util/thread/ArProcessMutex.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/DeadHolder.h"
#include "tests/util/thread/Eventually.h"
#include "tests/util/thread/IpcTestDir.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArProcessMutexLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// True when another thread takes and gives back `mutex` within the time; the thread is left
// blocked (and joined later) when it cannot.
class Contender {
public:
    explicit Contender(ArProcessMutex& mutex)
        : m_thread([this, &mutex] {
              mutex.lock();
              m_got.store(true);
              mutex.unlock();
          })
    {
    }
    // Blocks until the thread has had its turn, so a test must release the mutex fully before the
    // Contender leaves its scope.
    ~Contender() { m_thread.join(); }
    bool got(int ms)
    {
        return eventually([&] { return m_got.load(); }, std::chrono::milliseconds(ms));
    }

private:
    // Declared before m_thread because members are initialised in that order: the thread may store
    // to the flag as soon as it starts.
    std::atomic<bool> m_got{false};
    std::thread m_thread;
};

TEST(ArProcessMutex, ObjectsOfOneNameExcludeOtherThreadsAndNestForOne)
{
    IpcTestDir dir;
    ArProcessMutex first(u"shared", -1);
    ArProcessMutex second(u"shared", -1);
    // One thread holds both, each level recursive, while another thread waits for either.
    first.lock();
    {
        Contender other(second);
        EXPECT_FALSE(other.got(200)) << "another thread of this process is kept out";
        // The owner passes through the second object at once although it locked the first. The
        // levels go 1, 2, 3 and back to 1, so the contender still has to wait.
        second.lock();
        second.lock();
        EXPECT_TRUE(second.unlock());
        EXPECT_TRUE(second.unlock());
        first.lock();
        EXPECT_TRUE(first.unlock());
        EXPECT_FALSE(other.got(100)) << "still held once";
        EXPECT_TRUE(first.unlock());
        EXPECT_TRUE(other.got(30000));
    }
    {
        ArProcessMutexLock scoped(first);
    }
    EXPECT_FALSE(first.takeAbandoned());
}

TEST(ArProcessMutex, UnlockWithoutHoldingIsAFailedCheck)
{
    IpcTestDir dir;
    ReportCapture capture;
    ArProcessMutex mutex(u"m", -1);
    EXPECT_FALSE(mutex.unlock());
    EXPECT_GE(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "util/thread/ArProcessMutex.cpp");
}

TEST(ArProcessMutex, MutexLeftByADeadOwnerIsTakenWithAWarning)
{
    IpcTestDir dir;
    ReportCapture capture;
    ArProcessMutex mutex(u"orphan", -1);
    // A thread that ends holding the kernel mutex leaves it as a dead process would.
    ASSERT_TRUE(dieHolding("orphan"));
    // The lock succeeds despite the dead owner. The abandoned state is reported apart from it,
    // through takeAbandoned, which clears the flag as it reads it.
    mutex.lock();
    EXPECT_TRUE(mutex.takeAbandoned());
    EXPECT_FALSE(mutex.takeAbandoned()) << "told once";
    EXPECT_TRUE(mutex.unlock());
    mutex.lock();
    EXPECT_FALSE(mutex.takeAbandoned()) << "repaired for good";
    EXPECT_TRUE(mutex.unlock());
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, arreport::EventKind::Warning);
    EXPECT_EQ(events[0].id, msgid::kText);
    EXPECT_EQ(events[0].level, arreport::kReport);
    EXPECT_EQ(events[0].params, std::vector<std::u16string>{u"process mutex orphan was abandoned"});
}

} // namespace
