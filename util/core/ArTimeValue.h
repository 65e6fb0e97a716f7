// wdx::util::ArTimeValue: a signed 64-bit count of 100-ns units, the time values and delays of
// the event scheduler and the timed waits.
//
// As a date the count runs from 1970-01-01 00:00:00 UTC. Reserved bit patterns:
//   0x8000000000000000          -infinity
//   0x7FFFFFFFFFFFFFFF          +infinity
//   0x8000000000000001          not a time
//   0x8000000000000002 ...
//   0x9FFFFFFFFFFFFFFF          invalid
//   0xA000000000000000 ...
//   0xBFFFFFFFFFFFFFFF          user special value: a 61-bit signed payload in the low 61 bits
// Values from 0xC000000000000000 up are ordinary. Integer accessors divide with truncation
// toward zero. Conversion failures throw ArTimeValueError (an ArException).
#pragma once

#include "util/core/ArException.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <ctime>

namespace wdx::util {

class ArTimeValue {
public:
    static constexpr int64_t kUnitsPerSecond = 10000000;
    static constexpr int64_t kMinusInfinity = INT64_MIN;
    static constexpr int64_t kPlusInfinity = INT64_MAX;
    static constexpr int64_t kNotATime = INT64_MIN + 1;

    constexpr ArTimeValue() : m_value(0) {}
    constexpr explicit ArTimeValue(int64_t units) : m_value(units) {}

    // seconds × 10,000,000, rounded toward zero. NaN gives not-a-time; values beyond the
    // ordinary range the infinity on their side.
    static ArTimeValue fromSeconds(double seconds);
    // The user special value carrying the low 61 bits of `payload`.
    static ArTimeValue userSpecial(int64_t payload);

    int64_t value() const { return m_value; }
    int64_t seconds() const { return m_value / kUnitsPerSecond; }
    int64_t minutes() const { return m_value / 600000000; }
    int64_t hours() const { return m_value / 36000000000; }
    // Whole days from the hours truncated to 32 bits.
    int64_t days() const { return static_cast<int32_t>(hours()) / 24; }
    // value × 100, saturated.
    int64_t nanoseconds() const;

    bool isMinusInfinity() const { return m_value == kMinusInfinity; }
    bool isPlusInfinity() const { return m_value == kPlusInfinity; }
    bool isNotATime() const { return m_value == kNotATime; }
    bool isInvalid() const;
    bool isUserSpecial() const;

    // On the raw value.
    bool operator<(const ArTimeValue& o) const { return m_value < o.m_value; }
    bool operator>=(const ArTimeValue& o) const { return m_value >= o.m_value; }

    // The payload of a user special value, sign-extended; throws ArTimeValueError
    // ("not user value") for any other value.
    int64_t userValue() const;

    // The fields of the whole seconds in local time or UTC; throws ArTimeValueError ("failed to
    // convert to localtime" / "failed to convert to gmtime") when the C library has none.
    tm localFields() const;
    tm utcFields() const;
    // The value of local (mktime, daylight-saving flag as given) or UTC (timegm) fields;
    // throws ArTimeValueError ("failed to convert from localtime" / "failed to convert from
    // gmtime") when the fields have no time or its units do not fit 64 bits.
    static ArTimeValue fromLocalFields(const tm& fields);
    static ArTimeValue fromUtcFields(const tm& fields);

    // The value as a duration. Default "%Dd:%Hh:%Mm:%Ss". Letters: D days, H hours of the day,
    // M minutes of the hour, S seconds of the minute (two digits each but D), N nanoseconds of
    // the second (nine digits), U microseconds of the second (six), m milliseconds of the
    // second, n nanoseconds of the microsecond, u microseconds of the millisecond (three
    // each); "%%" a "%". A "%" before any other character prints nothing, a "%" at the very
    // end ends the text. Negative values give negative parts.
    ArString formatDuration(const char16_t* format = nullptr) const;

    // The value as a date: "-infinity", "+infinity", "notATime", "invalid",
    // "userSpecial(<payload>)", "<1970" for negative values, ">2038" from 2^32 seconds on, and
    // otherwise strftime of its UTC (`utc`) or local fields with `format` ("%c" when null),
    // empty when that does not fit 511 bytes. Throws when the fields fail.
    ArString toString(const char16_t* format = nullptr, bool utc = false) const;

private:
    int64_t m_value;
};

} // namespace wdx::util
