/*
 * Drives ArProcessCondition together with ArProcessMutex through signalling, waiting, tracing and
 * failure. Objects built on one name share one event, so a signal sent through either can release
 * a wait on the other. A wait is made with the mutex held, gives up one level while it sleeps and
 * returns with that level held again. Trace settings belong to the class and outlast an object, so
 * the fixture resets them after each test. The failure cases separate a condition that never got
 * its event from a wait made without holding the mutex.
 */
#include "util/thread/ArProcessCondition.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"
#include "tests/util/thread/IpcTestDir.h"
#include "util/core/ArFileUtil.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArProcessMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// The destructor body runs before m_dir is destroyed, so tracing is already off when the directory
// member goes away, and no later test inherits a trace level set here.
class ArProcessConditionTest : public ::testing::Test {
protected:
    ~ArProcessConditionTest() override { ArProcessCondition::setLogging(0); }
    IpcTestDir m_dir;
};

TEST_F(ArProcessConditionTest, SignalBeforeWaitPassesAtOnceAndSignalsAreNotCounted)
{
    ArProcessMutex mutex(u"m", -1);
    ArProcessCondition condition(u"c");
    ArProcessCondition sameEvent(u"c");
    ASSERT_TRUE(condition.isValid());
    condition.signal();
    sameEvent.signal(); // two signals, one set event
    mutex.lock();
    EXPECT_EQ(condition.wait(mutex), ArProcessCondition::Signalled);
    mutex.unlock();

    std::atomic<int> passed{0};
    std::thread waiter([&] {
        mutex.lock();
        while (passed.load() < 2) {
            // A signalled wait returns with the mutex held again, so the loop may wait again at
            // once, and the single unlock after it balances the single lock.
            if (condition.wait(mutex) == ArProcessCondition::Signalled)
                passed.fetch_add(1);
        }
        mutex.unlock();
    });
    // Expiry of the 200 ms is the passing outcome: the wait above used up the event, so the waiter
    // must still be asleep.
    EXPECT_FALSE(eventually([&] { return passed.load() > 0; }, std::chrono::milliseconds(200)))
        << "the two early signals let only one wait through";
    // A waiter holds neither level: this thread gets the mutex while it sleeps.
    mutex.lock();
    mutex.unlock();
    sameEvent.signal();
    EXPECT_TRUE(eventually([&] { return passed.load() == 1; }));
    condition.signal();
    waiter.join();
    EXPECT_EQ(passed.load(), 2);
}

TEST_F(ArProcessConditionTest, WaitGivesUpOneRecursionLevel)
{
    ArProcessMutex mutex(u"m", -1);
    ArProcessMutex other(u"m", -1);
    ArProcessCondition condition(u"c");
    std::atomic<bool> otherGot{false};
    std::atomic<bool> gotDuringWait{true};
    // Two levels are taken so that the wait can release one and still leave one, which keeps the
    // contender blocked.
    mutex.lock();
    mutex.lock();
    std::thread contender([&] {
        other.lock();
        otherGot.store(true);
        other.unlock();
    });
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Sampled before the signal that ends the wait; a later reading would say nothing about
        // the wait itself.
        gotDuringWait.store(otherGot.load());
        condition.signal();
    });
    EXPECT_EQ(condition.wait(mutex), ArProcessCondition::Signalled);
    signaller.join();
    EXPECT_FALSE(gotDuringWait.load()) << "the outer level stays held through the wait";
    EXPECT_FALSE(otherGot.load());
    mutex.unlock();
    mutex.unlock();
    // Joined only after both unlocks, since the contender cannot finish while either level is
    // held.
    contender.join();
    EXPECT_TRUE(otherGot.load());
}

TEST_F(ArProcessConditionTest, TraceToTheLogSaysWhetherTheEventExisted)
{
    ReportCapture capture;
    ArProcessCondition::setLogging(3);
    ArProcessCondition first(u"traced");
    // The first object is still alive here, so the second finds the event present and traces
    // preexist=1 where the first traced 0.
    ArProcessCondition second(u"traced");
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.id, msgid::kText);
        EXPECT_EQ(e.kind, arreport::EventKind::Information);
        EXPECT_EQ(e.level, 1);
        EXPECT_EQ(e.category, 258);
    }
    const std::regex form("process_condition=traced, creation succeeded, preexist=([01]) "
                          "@util/thread/ArProcessCondition\\.cpp:[0-9]+");
    std::smatch m;
    // The match results hold iterators into the string, so the text needs a named variable that
    // lives as long as m is read.
    const std::string one = ArString(events[0].params.at(0).c_str()).toUTF8().c_str();
    const std::string two = ArString(events[1].params.at(0).c_str()).toUTF8().c_str();
    ASSERT_TRUE(std::regex_match(one, m, form)) << one;
    EXPECT_EQ(m[1], "0");
    ASSERT_TRUE(std::regex_match(two, m, form)) << two;
    EXPECT_EQ(m[1], "1");
    ArProcessCondition::setLogging(0);
    capture.clear();
    ArProcessCondition quiet(u"traced");
    EXPECT_TRUE(capture.events().empty()) << "levels up to 2 trace nothing";
}

TEST_F(ArProcessConditionTest, TraceToAFileAppendsOneLinePerEvent)
{
    ReportCapture capture;
    const std::string path = m_dir.root() + "/processcondition.log";
    ArProcessCondition::setLogging(3, ArString(path.c_str()));
    {
        // The inner scope makes the destructor write its "handle closed" line before the file is
        // read.
        ArProcessCondition condition(u"filed");
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string pid = std::to_string(getpid());
    const std::regex form(
        "\\[[0-9]+\\] pid=" + pid +
        ", process_condition=filed, creation succeeded, preexist=0 "
        "@util/thread/ArProcessCondition\\.cpp:[0-9]+\n"
        "\\[[0-9]+\\] pid=" +
        pid + ", process_condition=filed, handle closed @util/thread/ArProcessCondition\\.cpp:[0-9]+\n");
    EXPECT_TRUE(std::regex_match(all.str(), form)) << all.str();
    EXPECT_TRUE(capture.events().empty());

    // A file that cannot be opened loses the line, silently.
    ArProcessCondition::setLogging(3, ArString((m_dir.root() + "/missing/dir/x.log").c_str()));
    {
        ArProcessCondition condition(u"lost");
    }
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST_F(ArProcessConditionTest, ConditionWithoutAnEventReportsAndFailsItsWaits)
{
    ReportCapture capture;
    ArProcessMutex mutex(u"m", -1);
    ::chmod(m_dir.dir().c_str(), 0777); // the directory is no longer private
    // Built while the directory has the wrong mode; the mutex above was made earlier and so stays
    // usable.
    ArProcessCondition broken(u"never");
    ::chmod(m_dir.dir().c_str(), 0700);
    EXPECT_FALSE(broken.isValid());
    EXPECT_EQ(capture.checkCount(), 1u);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, msgid::kConditionNotCreated);
    EXPECT_EQ(events[0].level, arreport::kReport);
    EXPECT_EQ(events[0].params, std::vector<std::u16string>{u"1"}) << "EPERM";
    mutex.lock();
    EXPECT_EQ(broken.wait(mutex), ArProcessCondition::Failed);
    EXPECT_TRUE(mutex.unlock()) << "a failed wait leaves the mutex held";
    broken.signal();

    // A wait without holding the mutex fails at once and leaves it free.
    ArProcessCondition condition(u"ok");
    // With a signal pending, a wait that ignored the mutex would return Signalled, so Failed can
    // only come from the missing lock.
    condition.signal();
    capture.clear();
    EXPECT_EQ(condition.wait(mutex), ArProcessCondition::Failed);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_FALSE(mutex.unlock());
}

} // namespace
