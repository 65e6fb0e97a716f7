/*
 * Pins the log clock to a known instant and checks the date, time, zone and day texts made from
 * it, in local time and in UTC. A last test checks that the clock follows real time once unpinned.
 * Both the time zone and the pin are process-wide, so scope objects undo them when the first test
 * ends.
 */
#include "util/logsvc/QrvLogClock.h"

#include "tests/util/core/TzScope.h"
#include "tests/util/log/PinnedClock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

// 2027-01-01 00:30:00 local time in Central Europe is 2026-12-31 23:30:00 UTC.
constexpr double kAfterLocalMidnight = 1798759800.0;

} // namespace

// The instant lies half an hour into the local new year, so local and UTC dates differ. The summer
// sample 1782820800 is 2026-06-30 12:00 UTC.
TEST(QrvLogClock, PinnedNowAndTexts)
{
    TzScope zone(kTzCentralEurope);
    PinnedClock pin(kAfterLocalMidnight);
    const ArTime now = QrvLogClock::now();
    EXPECT_EQ(now.seconds(), kAfterLocalMidnight);
    EXPECT_EQ(u8(QrvLogClock::dateText(now, false)), "2027-01-01");
    EXPECT_EQ(u8(QrvLogClock::timeText(now, false)), "00:30:00");
    // A UTC log just after local midnight still carries the previous UTC date.
    EXPECT_EQ(u8(QrvLogClock::dateText(now, true)), "2026-12-31");
    EXPECT_EQ(u8(QrvLogClock::timeText(now, true)), "23:30:00");
    EXPECT_EQ(u8(QrvLogClock::zoneName(now, false)), "CET");
    EXPECT_EQ(u8(QrvLogClock::zoneName(now, true)), "UTC");
    EXPECT_EQ(QrvLogClock::localDay(now), 1);

    // Going back one hour gives 23:30 local time on 31 December, so the day of the month changes
    // from 1 to 31.
    QrvLogClock::advanceForTest(-3600.0);
    EXPECT_EQ(QrvLogClock::localDay(QrvLogClock::now()), 31);
    // Summer time gives the other abbreviation.
    EXPECT_EQ(u8(QrvLogClock::zoneName(ArTime(1782820800.0), false)), "CEST");
}

TEST(QrvLogClock, UnpinnedFollowsTheRealClock)
{
    QrvLogClock::unpinForTest();
    // Read before the log clock, so that the log clock cannot be behind it; a clock still pinned
    // to the past would fail the first check, one pinned far ahead the second.
    const double before = ArTime::now().seconds();
    const double now = QrvLogClock::now().seconds();
    EXPECT_GE(now, before);
    EXPECT_LT(now - before, 60.0);
}
