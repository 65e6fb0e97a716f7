/*
 * Checks when an ArScheduleEntry is due and how it finds its next time. Entries come in three
 * kinds: a fixed moment, a delay in milliseconds and a cron text. The current time is passed in as
 * a parameter, so the tests use fixed times and never sleep.
 */
#include "util/thread/ArScheduleEntry.h"

#include "tests/util/core/TzScope.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

class Nothing : public IArScheduleHandler {
public:
    void handle() override {}
};

TEST(ArScheduleEntry, DueWhenLessThanAMillisecondRemains)
{
    IArScheduleHandlerPtr h(new Nothing());
    const ArTime now(1717409720.0);
    const ArScheduleEntry at(1, ArTime(now.seconds() + 0.0009), h, 0);
    EXPECT_TRUE(at.isDue(now));
    const ArScheduleEntry later(1, ArTime(now.seconds() + 0.0011), h, 0);
    EXPECT_FALSE(later.isDue(now));
    EXPECT_TRUE(later.isDue(ArTime(now.seconds() + 0.0011)));
    // Its time is exactly now, so only the cancellation can make isDue answer false.
    ArScheduleEntry cancelled(1, now, h, 0);
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isDue(now));
    EXPECT_TRUE(cancelled.isCancelled());
    EXPECT_FALSE(cancelled.isActive());
}

TEST(ArScheduleEntry, KindsAndTheirNextTimes)
{
    TzScope tz(kTzUtc);
    IArScheduleHandlerPtr h(new Nothing());
    const ArTime now(1717409720.0); // 2024-06-03 10:15:20 UTC

    // The delay is given in milliseconds but kept in seconds: 1500.0 becomes an interval of 1.5,
    // and the first run is due 1.5 s after now.
    ArScheduleEntry delay(3, 1500.0, true, h, 9, now);
    EXPECT_TRUE(delay.isActive());
    EXPECT_TRUE(delay.isRepeating());
    EXPECT_EQ(delay.getNextTime().seconds(), now.seconds() + 1.5);
    EXPECT_EQ(delay.getInterval(), 1.5);
    EXPECT_EQ(delay.getGroup(), 9);
    EXPECT_TRUE(delay.computeNext(ArTime(now.seconds() + 10)));
    EXPECT_EQ(delay.getNextTime().seconds(), now.seconds() + 11.5) << "from the moment given, not caught up";

    ArScheduleEntry cron(4, ArString(u"30 * * * *"), h, 0, now);
    EXPECT_TRUE(cron.isActive());
    EXPECT_TRUE(cron.isRepeating());
    EXPECT_EQ(cron.getNextTime().seconds(), 1717410600.0); // 10:30:00
    // Asked at exactly 10:30:00, the entry moves on a full hour: the next time lies strictly after
    // the moment given, so one match cannot fire twice.
    EXPECT_TRUE(cron.computeNext(ArTime(1717410600.0)));
    EXPECT_EQ(cron.getNextTime().seconds(), 1717414200.0); // 11:30:00
    // On failure the earlier next time is kept, as the check below shows.
    EXPECT_FALSE(cron.computeNext(ArTime(1e300))) << "no next time: the worker drops the job";
    EXPECT_EQ(cron.getNextTime().seconds(), 1717414200.0);

    const ArScheduleEntry copy(cron);
    ASSERT_NE(copy.getCron(), nullptr);
    EXPECT_EQ(copy.getCron()->getText(), cron.getCron()->getText());
    EXPECT_EQ(h->getRefCount(), 4) << "ours and one per entry";

    // Each of these builds an inactive entry: four cron fields, a date that never comes (31
    // February), a missing handler, and an infinite delay.
    EXPECT_FALSE(ArScheduleEntry(5, ArString(u"0 0 * *"), h, 0, now).isActive());
    EXPECT_FALSE(ArScheduleEntry(5, ArString(u"0 0 31 2 *"), h, 0, now).isActive());
    EXPECT_FALSE(ArScheduleEntry(5, ArString(u"* * * * *"), nullptr, 0, now).isActive());
    EXPECT_FALSE(ArScheduleEntry(5, now, nullptr, 0).isActive());
    EXPECT_FALSE(ArScheduleEntry(5, 1.0 / 0.0, false, h, 0, now).isActive());
    const ArScheduleEntry once(6, now, h, 0);
    EXPECT_FALSE(once.isRepeating());
    EXPECT_EQ(once.getCron(), nullptr);
}

} // namespace
