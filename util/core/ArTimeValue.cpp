/*
 * Converts a 64-bit count of 100-ns units from and to seconds, calendar fields and text, keeping
 * the reserved bit patterns apart from ordinary counts. Calendar input goes through fromFields to
 * mktime or timegm; output hands the whole seconds to localtime_r or gmtime_r. The field methods
 * and formatDuration do not test for reserved patterns and treat them as plain numbers, so
 * toString sorts these out before it asks for fields.
 */
#include "util/core/ArTimeValue.h"

#include "util/core/ArClampCast.h"
#include "util/core/ArDirectiveFormat.h"
#include "util/core/ArTime.h"

#include <cmath>
#include <limits>

namespace wdx::util {

namespace {

// Top three bits 101.
constexpr uint64_t kUserMask = 0xE000000000000000ull;
constexpr uint64_t kUserBits = 0xA000000000000000ull;
// Invalid: from the first pattern after not-a-time up to the user special range.
constexpr uint64_t kFirstInvalid = 0x8000000000000002ull;
constexpr uint64_t kLastInvalid = 0x9FFFFFFFFFFFFFFFull;
// From here on a date is shown as ">2038": 2^32 seconds.
constexpr int64_t kBeyond2038 = (int64_t(1) << 32) * ArTimeValue::kUnitsPerSecond;

// Whole seconds as units, when they fit.
bool unitsOf(time_t seconds, int64_t& out)
{
    // The builtin returns true on overflow, which happens beyond about 922,337,203,685 seconds
    // either side of 1970.
    return !__builtin_mul_overflow(static_cast<int64_t>(seconds), ArTimeValue::kUnitsPerSecond, &out);
}

// The value of calendar fields through `convert` (mktime or timegm). glibc fills in the
// weekday only on success, which tells a failure from 1969-12-31 23:59:59, whose result is -1
// as well.
ArTimeValue fromFields(const tm& fields, time_t (*convert)(tm*), const char16_t* failure)
{
    // The conversion normalises the fields it is given, so it works on a copy and the caller's
    // record stays as it was.
    tm copy = fields;
    copy.tm_wday = -1;
    const time_t t = convert(&copy);
    int64_t units;
    if ((t == static_cast<time_t>(-1) && copy.tm_wday == -1) || !unitsOf(t, units))
        throw ArTimeValueError(failure);
    return ArTimeValue(units);
}

} // namespace

ArTimeValue ArTimeValue::fromSeconds(double seconds)
{
    // NaN fails every comparison, so without this test it would pass the range check below and be
    // cast to a count.
    if (std::isnan(seconds))
        return ArTimeValue(kNotATime);
    const double units = seconds * static_cast<double>(kUnitsPerSecond);
    // Below -2^62 lie the reserved patterns; a value that far out is minus infinity.
    if (units < -std::ldexp(1.0, 62))
        return ArTimeValue(kMinusInfinity);
    // Saturation at the top gives INT64_MAX, which is the pattern of plus infinity.
    return ArTimeValue(arClampCast<int64_t>(units));
}

ArTimeValue ArTimeValue::userSpecial(int64_t payload)
{
    // Payload bits above the low 61 are dropped, so only -2^60 to 2^60 - 1 come back unchanged
    // from userValue.
    return ArTimeValue(static_cast<int64_t>(kUserBits | (static_cast<uint64_t>(payload) & ~kUserMask)));
}

int64_t ArTimeValue::nanoseconds() const
{
    int64_t out;
    if (__builtin_mul_overflow(m_value, int64_t(100), &out))
        return m_value < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return out;
}

bool ArTimeValue::isInvalid() const
{
    // Compared unsigned, because the bounds have the top bit set and are negative as signed
    // numbers.
    const uint64_t bits = static_cast<uint64_t>(m_value);
    return bits >= kFirstInvalid && bits <= kLastInvalid;
}

bool ArTimeValue::isUserSpecial() const
{
    return (static_cast<uint64_t>(m_value) & kUserMask) == kUserBits;
}

int64_t ArTimeValue::userValue() const
{
    if (!isUserSpecial())
        throw ArTimeValueError(u"not user value");
    // The left shift pushes out the three tag bits and the signed right shift copies payload bit
    // 60 into their place: 0xBFFFFFFFFFFFFFFF gives -1.
    return static_cast<int64_t>(static_cast<uint64_t>(m_value) << 3) >> 3;
}

tm ArTimeValue::localFields() const
{
    // seconds() truncates toward zero, so half a second before 1970 yields the fields of
    // 1970-01-01 00:00:00 UTC.
    const time_t t = static_cast<time_t>(seconds());
    tm fields;
    if (localtime_r(&t, &fields) == nullptr)
        throw ArTimeValueError(u"failed to convert to localtime");
    return fields;
}

tm ArTimeValue::utcFields() const
{
    const time_t t = static_cast<time_t>(seconds());
    tm fields;
    if (gmtime_r(&t, &fields) == nullptr)
        throw ArTimeValueError(u"failed to convert to gmtime");
    return fields;
}

ArTimeValue ArTimeValue::fromLocalFields(const tm& fields)
{
    return fromFields(fields, &mktime, u"failed to convert from localtime");
}

ArTimeValue ArTimeValue::fromUtcFields(const tm& fields)
{
    return fromFields(fields, &timegm, u"failed to convert from gmtime");
}

ArString ArTimeValue::formatDuration(const char16_t* format) const
{
    const int64_t v = m_value;
    // Parts within a second take the remainder first, so that no product overflows.
    const auto part = [](ArString& out, const char16_t* form, int64_t value) {
        out += ArString(arFormatted, form, static_cast<long long>(value));
    };
    // Each part is the total in its unit less the next larger unit's share. For 12,345,678 units
    // (1.2345678 s) N is 234567800, U 234567, m 234, u 567 and n 800. A value of -90 s prints as
    // "0d:00h:-1m:-30s" by default.
    return arExpandDirectives(format ? format : u"%Dd:%Hh:%Mm:%Ss", [&](char16_t letter, ArString& out) {
        switch (letter) {
        case u'D':
            return part(out, u"%lld", days());
        case u'H':
            return part(out, u"%02lld", hours() % 24);
        case u'M':
            return part(out, u"%02lld", minutes() - hours() * 60);
        case u'S':
            return part(out, u"%02lld", seconds() - minutes() * 60);
        case u'N':
            return part(out, u"%09lld", v % kUnitsPerSecond * 100);
        case u'U':
            return part(out, u"%06lld", v / 10 - seconds() * 1000000);
        case u'm':
            return part(out, u"%03lld", v / 10000 - seconds() * 1000);
        case u'n':
            return part(out, u"%03lld", v % 10 * 100);
        case u'u':
            return part(out, u"%03lld", v / 10 - v / 10000 * 1000);
        default:
            return;
        }
    });
}

ArString ArTimeValue::toString(const char16_t* format, bool utc) const
{
    // The reserved patterns come first: all but plus infinity are negative and would otherwise
    // print as "<1970", and plus infinity as ">2038".
    if (isMinusInfinity())
        return ArString(u"-infinity");
    if (isPlusInfinity())
        return ArString(u"+infinity");
    if (isNotATime())
        return ArString(u"notATime");
    if (isInvalid())
        return ArString(u"invalid");
    if (isUserSpecial())
        return ArString(u"userSpecial(") + ArString::fromInt64(userValue()) + u")";
    if (m_value < 0)
        return ArString(u"<1970");
    if (m_value >= kBeyond2038)
        return ArString(u">2038");
    return ArTime::formatFields(utc ? utcFields() : localFields(), format);
}

} // namespace wdx::util
