#include "util/logsvc/QrvLogSchedule.h"

#include "util/thread/ArCronEntry.h"

#include <cmath>
#include <ctime>

ArTime QrvLogSchedule::nextDay(const ArTime& time)
{
    tm fields{};
    if (!time.localFields(fields))
        return ArTime(time.seconds() + 86400.0);
    const double fraction = time.seconds() - std::floor(time.seconds());
    fields.tm_mday += 1;
    fields.tm_isdst = -1;
    const time_t next = mktime(&fields);
    if (next == static_cast<time_t>(-1))
        return ArTime(time.seconds() + 86400.0);
    return ArTime(static_cast<double>(next) + fraction);
}

double QrvLogSchedule::next(int kind, const ArTime& now, int durationMinutes, ArTime& dailyTime,
                            const ArString& cronText)
{
    switch (kind) {
    case kDuration:
        return now.seconds() + 60.0 * durationMinutes;
    case kCron: {
        const ArCronEntry entry(cronText);
        ArTime at;
        return entry.isValid() && entry.nextTime(now, at) ? at.seconds() : now.seconds();
    }
    default:
        // A daily time far in the past would otherwise give a time already gone, and so a
        // rotation at the very next batch.
        while (dailyTime <= now) {
            const ArTime later = nextDay(dailyTime);
            dailyTime = later > dailyTime ? later : ArTime(dailyTime.seconds() + 86400.0);
        }
        return dailyTime.seconds();
    }
}
