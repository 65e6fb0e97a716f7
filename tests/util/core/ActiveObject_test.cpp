/*
 * Drives ActiveObject through nested activate() and deactivate() calls and checks when its two
 * hooks run. Probe counts the hook calls and, through CountingMutex, notes whether the mutex was
 * held during each of them. Misuse, such as one deactivate too many or a null mutex, is seen
 * through ReportCapture, which each such test creates before the object so that reports from the
 * constructor count too.
 */
#include "util/core/ActiveObject.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArPtr.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <gtest/gtest.h>

namespace {

// Counts the hooks and whether the mutex was held while they ran.
class CountingMutex : public IMutex {
public:
    bool lock() override
    {
        ++m_depth;
        return true;
    }
    bool unlock() override
    {
        --m_depth;
        return true;
    }
    void setSpinCount(int) override {}
    // Locks minus unlocks: 1 inside a single lock, 0 once every lock was given back.
    int m_depth = 0;
};

class Probe : public ActiveObject {
public:
    explicit Probe(IMutex* mutex, CountingMutex* observed = nullptr)
        : ActiveObject(mutex), m_observed(observed)
    {
    }
    void onFirstActivation() override
    {
        ++m_first;
        m_lockedInHook = m_lockedInHook && (!m_observed || m_observed->m_depth == 1);
    }
    void onLastDeactivation() override
    {
        ++m_last;
        m_lockedInHook = m_lockedInHook && (!m_observed || m_observed->m_depth == 1);
    }

    int m_first = 0;
    int m_last = 0;
    // Starts true and is only ANDed, so one hook call outside the lock leaves it false for good.
    // It also stays true if no hook ran, so the hook counts must be checked as well.
    bool m_lockedInHook = true;

private:
    CountingMutex* m_observed;
};

TEST(ActiveObject, HooksRunOnlyAtTheEdges)
{
    CountingMutex mutex;
    ArPtr<Probe> p(new Probe(&mutex, &mutex));
    EXPECT_FALSE(p->isActive());

    p->activate();
    p->activate();
    EXPECT_EQ(p->m_first, 1);
    EXPECT_TRUE(p->isActive());

    p->deactivate();
    EXPECT_TRUE(p->isActive());
    EXPECT_EQ(p->m_last, 0);
    p->deactivate();
    EXPECT_EQ(p->m_last, 1);
    EXPECT_FALSE(p->isActive());

    // A second round fires the hooks again.
    p->activate();
    p->deactivate();
    EXPECT_EQ(p->m_first, 2);
    EXPECT_EQ(p->m_last, 2);
    EXPECT_TRUE(p->m_lockedInHook);
    EXPECT_EQ(mutex.m_depth, 0) << "every lock was given back";
}

TEST(ActiveObject, HookMayReenterThroughARecursiveMutex)
{
    class Reentrant : public ActiveObject {
    public:
        using ActiveObject::ActiveObject;
        // The count changes before the hook runs: here isActive() already answers true, and in the
        // last hook it already answers false.
        void onFirstActivation() override { m_activeInHook = isActive(); }
        void onLastDeactivation() override { m_activeInHook = isActive(); }
        bool m_activeInHook = false;
    };
    ArThreadOnlyMutex mutex;
    Reentrant r(&mutex);
    r.activate();
    EXPECT_TRUE(r.m_activeInHook);
    r.deactivate();
    EXPECT_FALSE(r.m_activeInHook);
}

TEST(ActiveObject, UnmatchedDeactivateIsReportedAndIgnored)
{
    ReportCapture capture;
    CountingMutex mutex;
    Probe p(&mutex);
    p.deactivate();
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(p.m_last, 0);
    EXPECT_EQ(mutex.m_depth, 0);

    // The count was left at 0, so the next activation is still the first one.
    p.activate();
    EXPECT_EQ(p.m_first, 1);
    EXPECT_TRUE(p.isActive());
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ActiveObject, NullMutexReportsAndDoesNothing)
{
    ReportCapture capture;
    Probe p(nullptr);
    // An ASSERT, because checks()[0] below needs at least one report.
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "util/core/ActiveObject.cpp");

    p.activate();
    EXPECT_FALSE(p.isActive());
    p.deactivate();
    EXPECT_EQ(capture.checkCount(), 4u) << "constructor, activate, isActive, deactivate";
    EXPECT_EQ(p.m_first, 0);
    EXPECT_EQ(p.m_last, 0);
}

} // namespace
