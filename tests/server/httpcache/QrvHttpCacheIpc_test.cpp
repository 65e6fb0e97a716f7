/*
 * Feeds IPC messages straight into a cache whose process exit is replaced by a throw: 401 counts a
 * stop, 402 exits, and 999 is traced as unknown.
 */
#include "server/httpcache/QrvHttpCache.h"

#include "tests/util/core/ReportCapture.h"
#include "util/log/DiagnosticLogger.h"

#include <gtest/gtest.h>

namespace {

struct ExitCalled {};

class TestCache : public QrvHttpCache {
public:
    void installSignals() override {}
    // The function may not return, so it throws, which also lets the test see the call.
    [[noreturn]] void exitNow() override { throw ExitCalled{}; }
};

TEST(QrvHttpCacheIpc, StopAndExitAreTheCachesOwnEveryOtherTypeIsTheRoots)
{
    TestCache cache;
    cache.onIpcMessage(1234, 401, 0, nullptr, 0);
    EXPECT_EQ(cache.stopCount(), 1);
    EXPECT_EQ(cache.runningCount(), 0);
    cache.onIpcMessage(1234, 401, 5, nullptr, 0);
    EXPECT_EQ(cache.stopCount(), 2);
    EXPECT_THROW(cache.onIpcMessage(1234, 402, 0, nullptr, 0), ExitCalled);
    EXPECT_EQ(cache.stopCount(), 2);

    const int level = DiagnosticLogger::verboseLevel();
    // The level is shared by the process, so the earlier one is put back afterwards.
    DiagnosticLogger::setLevel(4);
    {
        ReportCapture capture;
        cache.onIpcMessage(1234, 999, 0, nullptr, 0);
        ASSERT_EQ(capture.traces().size(), 1u);
        EXPECT_NE(capture.traces()[0].find(u"Unknown IPC msg (999) from (1234)"), std::u16string::npos);
    }
    DiagnosticLogger::setLevel(level);
}

} // namespace
