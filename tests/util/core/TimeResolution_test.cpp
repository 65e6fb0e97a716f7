/*
 * Checks that setting, resetting and querying the timer resolution all report the monotonic
 * clock's own resolution, not the value asked for, and that set and reset print their call and
 * result to standard output.
 */
#include "util/core/TimeResolution.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// What every call should report: the monotonic clock's resolution in 100-ns units, at least 1.
int64_t expectedUnits()
{
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0)
        return 0;
    const int64_t ns = static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
    // Rounds up to whole units: 250 ns gives (250 + 99) / 100 = 3, and 100 ns or less gives 1. The
    // 0 returned above on failure can thus never be a real result.
    return ns <= 100 ? 1 : (ns + 99) / 100;
}

TEST(TimeResolution, SetAndResetPrintWhatTheyDo)
{
    const int64_t units = expectedUnits();
    ASSERT_GT(units, 0);
    TimeResolution resolution;

    testing::internal::CaptureStdout();
    // 10000 units of 100 ns are 1 ms, printed below as 00.001000000 seconds.
    const int64_t set = resolution.set(10000);
    const std::string setOutput = testing::internal::GetCapturedStdout();
    EXPECT_EQ(set, units);

    testing::internal::CaptureStdout();
    const int64_t reset = resolution.reset();
    const std::string resetOutput = testing::internal::GetCapturedStdout();
    EXPECT_EQ(reset, units);

    if (units == 1) {
        EXPECT_EQ(setOutput, "TimeResolutionImpl::set(00.001000000)\n  returning 00.000000100\n");
        EXPECT_EQ(resetOutput, "TimeResolutionImpl::reset()\n  returning 00.000000100\n");
    } else {
        EXPECT_EQ(setOutput.rfind("TimeResolutionImpl::set(00.001000000)\n  returning ", 0), 0u) << setOutput;
        EXPECT_EQ(resetOutput.rfind("TimeResolutionImpl::reset()\n  returning ", 0), 0u) << resetOutput;
    }

    int64_t coarsest = -1, finest = -1, current = -1;
    resolution.query(coarsest, finest, current);
    EXPECT_EQ(coarsest, units);
    EXPECT_EQ(finest, units);
    EXPECT_EQ(current, units);
    EXPECT_EQ(resolution.getCoarsest(), units);
    EXPECT_EQ(resolution.getFinest(), units);
    EXPECT_EQ(resolution.getCurrent(), units);
}

} // namespace
