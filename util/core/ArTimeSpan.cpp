/*
 * Splits a duration held as one double of seconds into days, hour, minute and second by rounding
 * down, and builds text from those parts. Each getter works from the full value, so their order
 * does not matter; format calls them as arExpandDirectives meets their letters.
 */
#include "util/core/ArTimeSpan.h"

#include "util/core/ArClampCast.h"
#include "util/core/ArDirectiveFormat.h"

#include <cmath>

namespace {

// C's fmod made non-negative by adding the divisor.
double positiveRemainder(double s, double divisor)
{
    // fmod takes the sign of the dividend: for -30 s and 86,400 it gives -30, shifted here to
    // 86,370, which getHour reads as 23. This agrees with getDays, which floors the same span to
    // day -1.
    const double m = std::fmod(s, divisor);
    return m < 0 ? m + divisor : m;
}

} // namespace

// The products are formed in double, so 24,856 days, more seconds than an int32 holds, do not
// overflow.
ArTimeSpan::ArTimeSpan(int32_t days, short hours, short minutes, short seconds)
    : m_seconds(static_cast<double>(days) * 86400.0 + hours * 3600.0 + minutes * 60.0 + seconds)
{
}

int64_t ArTimeSpan::getDays() const
{
    return arClampCast<int64_t>(std::floor(m_seconds / 86400.0));
}

int64_t ArTimeSpan::getTotalHours() const
{
    return arClampCast<int64_t>(std::floor(m_seconds / 3600.0));
}

int64_t ArTimeSpan::getTotalMinutes() const
{
    return arClampCast<int64_t>(std::floor(m_seconds / 60.0));
}

short ArTimeSpan::getHour() const
{
    return arClampCast<short>(std::floor(positiveRemainder(m_seconds, 86400.0) / 3600.0));
}

short ArTimeSpan::getMinute() const
{
    // For 3,725 s the remainder within the hour is 125, so the minute is 2.
    return arClampCast<short>(std::floor(positiveRemainder(m_seconds, 3600.0) / 60.0));
}

short ArTimeSpan::getSecond() const
{
    return arClampCast<short>(std::floor(positiveRemainder(m_seconds, 60.0)));
}

ArTimeSpan& ArTimeSpan::operator+=(const ArTimeSpan& o)
{
    m_seconds += o.m_seconds;
    return *this;
}

ArTimeSpan& ArTimeSpan::operator-=(const ArTimeSpan& o)
{
    m_seconds -= o.m_seconds;
    return *this;
}

ArString ArTimeSpan::format(const char16_t* format) const
{
    return arExpandDirectives(format ? format : u"%Dd:%Hh:%Mm:%Ss", [this](char16_t letter, ArString& out) {
        switch (letter) {
        case u'D':
            out += ArString(arFormatted, u"%lld", static_cast<long long>(getDays()));
            break;
        case u'H':
            out += ArString(arFormatted, u"%02hd", getHour());
            break;
        case u'M':
            out += ArString(arFormatted, u"%02hd", getMinute());
            break;
        case u'S':
            out += ArString(arFormatted, u"%02hd", getSecond());
            break;
        default:
            break;
        }
    });
}
