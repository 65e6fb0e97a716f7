// ArTime: wall-clock time, its calendar fields and the date texts of HTTP; the clocks of the
// server.
//
// A time is one double: seconds since 1970-01-01 00:00:00 UTC, with fractions. Calendar fields
// come from the C library's conversions on the 64-bit time_t, so every year the library can
// represent converts correctly, weekday included. A time that is not finite or lies outside
// time_t has no fields: the conversions fail (false, 0xFFFF, year 1899, empty text).
//
// Local time is the process's TZ setting. Texts are formatted in the "C" locale (English day
// and month names), whatever the process locale says. All operations are re-entrant except
// getFields without a record.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTimeSpan.h"

#include <cstdint>
#include <ctime>

class ArTime {
public:
    ArTime() : m_seconds(0.0) {}
    explicit ArTime(double seconds) : m_seconds(seconds) {}
    // The local time of the given calendar fields (month 0-11), with daylight-saving time as
    // the time zone has it at that moment. Out-of-range fields carry over as mktime does.
    ArTime(short year, short month, short day, short hour, short minute, short second);

    // The wall clock (CLOCK_REALTIME), fractions of a second included.
    static ArTime now();

    // Seconds since 1970-01-01 00:00:00 UTC.
    double seconds() const { return m_seconds; }

    ArTimeSpan operator-(const ArTime& other) const { return ArTimeSpan(m_seconds - other.m_seconds); }
    ArTime operator+(const ArTimeSpan& span) const { return ArTime(m_seconds + span.seconds()); }
    ArTime operator-(const ArTimeSpan& span) const { return ArTime(m_seconds - span.seconds()); }
    ArTime& operator+=(const ArTimeSpan& span);
    ArTime& operator-=(const ArTimeSpan& span);

    // On the seconds; a NaN compares unequal to everything.
    bool operator==(const ArTime& o) const { return m_seconds == o.m_seconds; }
    bool operator!=(const ArTime& o) const { return !(m_seconds == o.m_seconds); }
    bool operator<(const ArTime& o) const { return m_seconds < o.m_seconds; }
    bool operator>(const ArTime& o) const { return m_seconds > o.m_seconds; }
    bool operator<=(const ArTime& o) const { return m_seconds <= o.m_seconds; }
    bool operator>=(const ArTime& o) const { return m_seconds >= o.m_seconds; }

    // Adds `amount` units: 0 days, 1 hours, 2 minutes, 3 seconds; any other unit changes
    // nothing.
    void add(int unit, int amount);

    // Sets one local calendar field and converts back: 0 day of month, 2 minute, 3 second,
    // 4 hour (other numbers set nothing). The daylight-saving flag of the current fields is
    // kept. Stores and returns the whole-second result, so every call drops the fraction; a
    // result mktime cannot represent is stored as -1. When the time has no fields: 0, and the
    // time stays unchanged.
    double setField(int field, int value);

    // Local calendar fields; 0xFFFF when the time has none.
    uint16_t getDayOfMonth() const; // 1-31
    uint16_t getDayOfWeek() const;  // 0 = Sunday
    uint16_t getHour() const;
    uint16_t getMinute() const;
    uint16_t getMonth() const; // 0-11
    uint16_t getSecond() const;
    // The local year; 1899 when the time has no fields.
    int getYear() const;
    // (seconds × 1000 truncated) % 1000 by C's remainder, so negative before 1970; no time
    // zone involved. 0 for a time that is not finite.
    int16_t getMillisecond() const;

    // The fields of the whole second (rounded down) in local time or UTC. False, `out`
    // untouched, when the time has none.
    bool localFields(tm& out) const;
    bool utcFields(tm& out) const;
    // The local fields into `record` and returns it; without a record, into one process-wide
    // static record (not thread-safe). A record of a time without fields is left as it was.
    tm* getFields(tm* record = nullptr) const;

    // strftime of the fields (UTC when `utc`, else local) with `format`, "%c" when null; "%Z"
    // gives the zone's abbreviation. Empty when the time has no fields or the text does not
    // fit 511 bytes.
    ArString format(const char16_t* format = nullptr, bool utc = false) const;
    // strftime of `fields` in the "C" locale into 512 bytes, read back as UTF-8; empty on
    // failure. Shared with the other time types.
    static ArString formatFields(const tm& fields, const char16_t* format);

    // The date texts of HTTP headers, as seconds since 1970 (0: not a date). Accepted:
    //   "Sun, 06 Nov 1994 08:49:37 GMT" (anything up to a comma is skipped),
    //   "Sunday, 06-Nov-1994 08:49:37 GMT" (four-digit years only),
    //   "Nov  6 08:49:37 1994 GMT" (month first, at least 24 characters from the month on),
    //   ISO 8601 starting with a digit and holding "T", basic or extended, with "Z", "+hh",
    //   "+hhmm", "+hh:mm" or the same with "-" (an empty time part is midnight),
    //   and a plain number of seconds (clamped to the int32 range; with `relative`, added to
    //   now; no range test).
    // Dates are read as UTC and must lie in 1970-9999 with fields in range. The text is read
    // up to its terminator and never beyond it; a text that ends early gives 0. Never throws.
    static double parseHttpDate(const char* text, bool relative = false);

    // "Tue, 12-Jan-2010 10:20:30" (weekday optional; "10:20 ..." without seconds too) as local
    // time; a year before 1970 counts as 1970. ArTime(0) when the text does not have that form
    // or mktime cannot represent it.
    static ArTime parseDate(const char16_t* text);

    // The month 0-11 whose three-letter abbreviation equals the whole text, ignoring case; 0
    // (January) when none does or the text is null.
    static int monthIndex(const char16_t* text);

    // Skips to the first letter of `text` and compares the three characters from there with
    // "Jan".."Dec" (case-sensitive). Returns the month, or 0 (January) when none matches, there
    // is no letter or the text ends within the three. `*out` (when given) is set three
    // characters past that letter, or to the terminator when the text ends before.
    static int findMonth(const char* text, const char** out);

private:
    double m_seconds;
};

// Monotonic milliseconds (CLOCK_MONOTONIC): the one clock for time-outs, rates and intervals.
int64_t arGetTickMs();

// arGetTickMs masked to 31 bits.
inline int64_t arGetTickMs31()
{
    return arGetTickMs() & 0x7FFFFFFF;
}

// The current UTC calendar fields read back as local time, minus now, less another 3600 while
// daylight-saving time is in effect: -3600 in Central European winter, -7200 in its summer,
// 0 in UTC.
double arLocalUtcOffset();
