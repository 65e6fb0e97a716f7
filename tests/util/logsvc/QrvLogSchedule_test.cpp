#include "util/logsvc/QrvLogSchedule.h"

#include "tests/util/core/TzScope.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ArTime local(int year, int month, int day, int hour, int minute, int second = 0)
{
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    return ArTime(static_cast<double>(mktime(&fields)));
}

std::string text(double seconds)
{
    return ArTime(seconds).format(u"%Y-%m-%d %H:%M:%S %Z").toUTF8().c_str();
}

} // namespace

TEST(QrvLogSchedule, DailyMidnightAcrossSummerTime)
{
    TzScope zone(kTzCentralEurope);
    // A process started at 10:00 schedules the next midnight.
    ArTime daily = local(2024, 3, 30, 0, 0);
    double next =
        QrvLogSchedule::next(QrvLogSchedule::kDaily, local(2024, 3, 30, 10, 0), 1440, daily, ArString());
    EXPECT_EQ(text(next), "2024-03-31 00:00:00 CET");
    // The night of the change is one hour short, and the rotation stays at midnight.
    next = QrvLogSchedule::next(QrvLogSchedule::kDaily, local(2024, 3, 31, 0, 0), 1440, daily, ArString());
    EXPECT_EQ(text(next), "2024-04-01 00:00:00 CEST");
    EXPECT_EQ(next - local(2024, 3, 31, 0, 0).seconds(), 23 * 3600.0);
    // And back in autumn, one hour long.
    daily = local(2024, 10, 26, 0, 0);
    next = QrvLogSchedule::next(QrvLogSchedule::kDaily, local(2024, 10, 27, 0, 0), 1440, daily, ArString());
    EXPECT_EQ(text(next), "2024-10-28 00:00:00 CET");
    // A daily time days behind is moved past now, not just one day on.
    daily = local(2024, 5, 1, 2, 30);
    next = QrvLogSchedule::next(QrvLogSchedule::kDaily, local(2024, 5, 10, 12, 0), 1440, daily, ArString());
    EXPECT_EQ(text(next), "2024-05-11 02:30:00 CEST");
    EXPECT_EQ(daily.seconds(), next);
}

TEST(QrvLogSchedule, DurationAndCron)
{
    TzScope zone(kTzCentralEurope);
    ArTime daily;
    const ArTime now = local(2024, 6, 1, 10, 15, 30);
    EXPECT_EQ(QrvLogSchedule::next(QrvLogSchedule::kDuration, now, 60, daily, ArString()),
              now.seconds() + 3600);
    EXPECT_EQ(QrvLogSchedule::next(QrvLogSchedule::kDuration, now, 0, daily, ArString()), now.seconds());
    EXPECT_EQ(text(QrvLogSchedule::next(QrvLogSchedule::kCron, now, 0, daily, ArString(u"0 3 * * *"))),
              "2024-06-02 03:00:00 CEST");
    // An entry that yields nothing schedules now.
    EXPECT_EQ(QrvLogSchedule::next(QrvLogSchedule::kCron, now, 0, daily, ArString(u"bogus")), now.seconds());
}
