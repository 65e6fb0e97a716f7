// ArTimeSpan: a signed duration in seconds, with fractions; the difference of two ArTimes.
//
// The calendar parts of a span count from its floor: a span of -30 s is day -1 at 23:59:30.
// Results that do not fit their integer type saturate; a NaN span has 0 in every part.
#pragma once

#include "util/core/ArString.h"

#include <cstdint>

class ArTimeSpan {
public:
    ArTimeSpan() : m_seconds(0.0) {}
    explicit ArTimeSpan(double seconds) : m_seconds(seconds) {}
    // days × 86,400 + hours × 3,600 + minutes × 60 + seconds.
    ArTimeSpan(int32_t days, short hours, short minutes, short seconds);

    double seconds() const { return m_seconds; }

    // floor(s / 86,400), floor(s / 3,600), floor(s / 60).
    int64_t getDays() const;
    int64_t getTotalHours() const;
    int64_t getTotalMinutes() const;
    // Hour of day 0-23, minute of hour 0-59, second of minute 0-59, from the non-negative
    // remainders of s.
    short getHour() const;
    short getMinute() const;
    short getSecond() const;

    ArTimeSpan operator+(const ArTimeSpan& o) const { return ArTimeSpan(m_seconds + o.m_seconds); }
    ArTimeSpan operator-(const ArTimeSpan& o) const { return ArTimeSpan(m_seconds - o.m_seconds); }
    ArTimeSpan& operator+=(const ArTimeSpan& o);
    ArTimeSpan& operator-=(const ArTimeSpan& o);

    bool operator==(const ArTimeSpan& o) const { return m_seconds == o.m_seconds; }
    bool operator!=(const ArTimeSpan& o) const { return !(m_seconds == o.m_seconds); }
    bool operator<(const ArTimeSpan& o) const { return m_seconds < o.m_seconds; }
    bool operator>(const ArTimeSpan& o) const { return m_seconds > o.m_seconds; }
    bool operator<=(const ArTimeSpan& o) const { return m_seconds <= o.m_seconds; }
    bool operator>=(const ArTimeSpan& o) const { return m_seconds >= o.m_seconds; }

    // Default "%Dd:%Hh:%Mm:%Ss": "%D" the days, "%H", "%M", "%S" hour, minute and second as two
    // digits, "%%" a "%". A "%" before any other character prints nothing; a "%" at the very
    // end ends the text. Everything else is copied.
    ArString format(const char16_t* format = nullptr) const;

private:
    double m_seconds;
};
