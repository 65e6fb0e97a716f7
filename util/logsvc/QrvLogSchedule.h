// QrvLogSchedule: when a log's current file rotates next, by its schedule kind.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"

class QrvLogSchedule {
public:
    enum Kind : int { kDaily = 0, kDuration = 1, kCron = 2 };

    // The next rotation time in seconds since 1970, for a schedule computed at `now`:
    // - Duration: now plus `durationMinutes`;
    // - Cron: the entry's next time after now, or now when the entry yields none;
    // - Daily: `dailyTime` moved on by whole calendar days (same wall-clock time, so a midnight
    //   rotation stays at midnight across a daylight-saving change) until it lies after now; the
    //   moved time is stored back into `dailyTime`.
    static double next(int kind, const ArTime& now, int durationMinutes, ArTime& dailyTime,
                       const ArString& cronText);

    // `time` one calendar day later at the same local wall-clock time.
    static ArTime nextDay(const ArTime& time);
};
