// QrvLogClock: the wall clock of the log service, and the time texts of its records.
//
// The record builders, the file side and the writer's re-check all read "now" here, so tests
// can pin it (midnight, daily rotation, durations, date keys) instead of waiting.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"

class QrvLogClock {
public:
    // The pinned time while one is set, else ArTime::now().
    static ArTime now();

    // Test-only: pin "now" to `time` (seconds since 1970), move it, or go back to the real clock.
    static void pinForTest(double seconds);
    static void advanceForTest(double seconds);
    static void unpinForTest();

    // "%Y-%m-%d" and "%H:%M:%S" of `time`, in UTC when `utc`, else local time.
    static ArString dateText(const ArTime& time, bool utc);
    static ArString timeText(const ArTime& time, bool utc);
    // "UTC" when `utc`, else the local zone's abbreviation at `time` ("CET").
    static ArString zoneName(const ArTime& time, bool utc);
    // The local day of the month of `time` (the day-change test uses local time for every log).
    static int localDay(const ArTime& time);
};
