/*
 * Checks how a span in seconds is split into days, hours, minutes and seconds, how it is
 * formatted, and how it combines with ArTime. The parts are all derived from one double, so
 * negative, fractional, NaN and huge values are the cases that matter. Expected texts and parts
 * sit in the same row, which ties format() to the getters.
 */
#include "util/core/ArTimeSpan.h"

#include "util/core/ArTime.h"
#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

TEST(ArTimeSpan, PartsCountFromTheFloor)
{
    struct Row {
        double seconds;
        // Totals are rounded down, not towards zero, which keeps the smaller parts non-negative.
        // For -30 s the day is -1 and 86400 - 30 = 86370 s remain, which is 23:59:30. NaN counts
        // as zero, and totals too large for 64 bits stop at INT64_MAX.
        int64_t days, totalHours, totalMinutes;
        short hour, minute, second;
        const char* text;
    } rows[] = {
        {ArTimeSpan(1, 2, 3, 4).seconds(), 1, 26, 1563, 2, 3, 4, "1d:02h:03m:04s"},
        {-30, -1, -1, -1, 23, 59, 30, "-1d:23h:59m:30s"},
        {0, 0, 0, 0, 0, 0, 0, "0d:00h:00m:00s"},
        {59.9, 0, 0, 0, 0, 0, 59, "0d:00h:00m:59s"},
        {-86400, -1, -24, -1440, 0, 0, 0, "-1d:00h:00m:00s"},
        {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0, 0, 0, 0, "0d:00h:00m:00s"},
        {1e300, INT64_MAX, INT64_MAX, INT64_MAX, 17, 36, 0, "9223372036854775807d:17h:36m:00s"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const ArTimeSpan s(r.seconds);
        EXPECT_EQ(s.getDays(), r.days);
        EXPECT_EQ(s.getTotalHours(), r.totalHours);
        EXPECT_EQ(s.getTotalMinutes(), r.totalMinutes);
        EXPECT_EQ(s.getHour(), r.hour);
        EXPECT_EQ(s.getMinute(), r.minute);
        EXPECT_EQ(s.getSecond(), r.second);
        EXPECT_EQ(utf8(s.format()), r.text);
    }
    // Each part carries its own sign and they are simply added: -2 * 86400 - 3600 = -176400.
    EXPECT_EQ(ArTimeSpan(-2, -1, 0, 0).seconds(), -176400);
}

TEST(ArTimeSpan, FormatDirectives)
{
    const ArTimeSpan s(1, 2, 3, 4);
    struct Row {
        // An unknown directive vanishes together with its letter, a lone percent sign at the end
        // is dropped, and %% gives one percent sign.
        const char16_t* format;
        const char* text;
    } rows[] = {
        {u"%H:%M:%S", "02:03:04"},
        {u"100%% %D", "100% 1"},
        {u"a%qb", "ab"},
        {u"end%", "end"},
        {u"", ""},
        {u"%", ""},
    };
    for (const Row& r : rows)
        EXPECT_EQ(utf8(s.format(r.format)), r.text);
}

TEST(ArTimeSpan, ArithmeticWithTimes)
{
    // Both values are exact in binary, so the sums and differences below can be compared with ==
    // and need no tolerance.
    const ArTime a(1000.5);
    const ArTime b(400.25);
    const ArTimeSpan d = a - b;
    EXPECT_EQ(d.seconds(), 600.25);
    EXPECT_EQ((b + d).seconds(), a.seconds());
    EXPECT_EQ((a - d).seconds(), b.seconds());
    ArTime c = b;
    c += d;
    EXPECT_TRUE(c == a);
    // Twice the difference is taken off, 1000.5 - 1200.5 = -200, so the time goes below zero
    // without being held there.
    c -= d + d;
    EXPECT_EQ(c.seconds(), 400.25 - 600.25);
    EXPECT_TRUE(b < a && a > b && b <= b && a >= a && a != b);
    const ArTime nan(std::numeric_limits<double>::quiet_NaN());
    EXPECT_FALSE(nan == nan);
    EXPECT_TRUE(nan != nan);
    ArTimeSpan e(10);
    e -= ArTimeSpan(4);
    e += ArTimeSpan(1);
    EXPECT_EQ(e, ArTimeSpan(7));
    EXPECT_TRUE(ArTimeSpan(1) < ArTimeSpan(2));
}

} // namespace
