/*
 * Checks the cache root's fixed identity, its lookup through the process-wide root pointer, and
 * that a stop by signal posts no run-state events.
 */
#include "server/httpcache/QrvHttpCache.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

class QuietHttpCache : public QrvHttpCache {
public:
    // Leaves the test process's own signal handling untouched.
    void installSignals() override {}
};

TEST(QrvHttpCache, IdentityAndTheProcessRootPointer)
{
    // The root pointer is shared by the whole process, so the old value is kept and put back at
    // the end.
    IRoot* previous = qrvSetRoot(nullptr);
    EXPECT_EQ(QrvHttpCache::instance(), nullptr);
    {
        QuietHttpCache cache;
        EXPECT_EQ(cache.getProcessType(), 6);
        EXPECT_STREQ(cache.getProcessTypeName().toUTF8().c_str(), "HttpCache");
        EXPECT_STREQ(cache.getName().toUTF8().c_str(), "NotSet");
        EXPECT_FALSE(cache.reportsRunState());
        qrvSetRoot(&cache);
        EXPECT_EQ(QrvHttpCache::instance(), &cache);
        qrvSetRoot(nullptr);
    }
    qrvSetRoot(previous);
}

// The run-state events are the root's to post only when asked; the cache never is.
TEST(QrvHttpCache, PostsNoRunStateEvents)
{
    QuietHttpCache cache;
    ReportCapture capture;
    // The signal is delivered by a direct call before the wait, so waitForStop can return at once.
    cache.onSignal(SIGTERM);
    EXPECT_EQ(cache.waitForStop(), 0);
    for (const auto& e : capture.events()) {
        EXPECT_NE(e.id, msgid::kProcessStarted);
        EXPECT_NE(e.id, msgid::kConfigLoaded);
        EXPECT_NE(e.id, msgid::kProcessStopped);
    }
}

} // namespace
