/*
 * Checks a time stored as one signed 64-bit count of 100 ns units, in which some bit patterns
 * stand for infinities, "not a time", invalid values and user values. The tests place values at
 * the borders between these ranges, then cover conversion to larger and smaller units, duration
 * text and calendar fields. Conversions hold at the ends of the range or throw ArTimeValueError,
 * depending on the method. TzScope sets the time zone wherever local time takes part.
 */
#include "util/core/ArTimeValue.h"

#include "tests/util/core/TzScope.h"
#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using wdx::util::ArTimeValue;
using wdx::util::ArTimeValueError;

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

constexpr int64_t kSecond = ArTimeValue::kUnitsPerSecond;

std::string messageOf(const ArTimeValueError& e)
{
    return utf8(e.message());
}

TEST(ArTimeValue, ToStringOfEveryRange)
{
    TzScope zone(kTzUtc);
    struct Row {
        // Unsigned, so that patterns with the top bit set can be written directly. Top bits 101
        // mark a user value and the other 61 bits hold it as a signed number: 0xA00000000000002A
        // is 42, 0xBFFFFFFFFFFFFFFF is -1 and 0xB000000000000000 is -2^60.
        uint64_t bits;
        // Despite its wording, ">2038" starts only at 2^32 seconds; the last time written out is
        // 2106-02-07 06:28:15.
        const char* text;
    } rows[] = {
        {0x8000000000000000ull, "-infinity"},
        {0x7FFFFFFFFFFFFFFFull, "+infinity"},
        {0x8000000000000001ull, "notATime"},
        {0x8000000000000002ull, "invalid"},
        {0x9FFFFFFFFFFFFFFFull, "invalid"},
        {0xA000000000000000ull, "userSpecial(0)"},
        {0xA00000000000002Aull, "userSpecial(42)"},
        {0xBFFFFFFFFFFFFFFFull, "userSpecial(-1)"},
        {0xB000000000000000ull, "userSpecial(-1152921504606846976)"},
        {0xC000000000000000ull, "<1970"},
        {0xFFFFFFFFFFFFFFFFull, "<1970"},
        {0, "1970-01-01 00:00:00"},
        {uint64_t(784111777) * kSecond + 9999999, "1994-11-06 08:49:37"},
        {(uint64_t(1) << 31) * kSecond, "2038-01-19 03:14:08"},
        {(uint64_t(1) << 32) * kSecond - 1, "2106-02-07 06:28:15"},
        {(uint64_t(1) << 32) * kSecond, ">2038"},
        {0x7FFFFFFFFFFFFFFEull, ">2038"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(utf8(ArTimeValue(static_cast<int64_t>(r.bits)).toString(u"%Y-%m-%d %H:%M:%S", true)),
                  r.text);
    }
    EXPECT_EQ(utf8(ArTimeValue(0).toString()), "Thu Jan  1 00:00:00 1970");
    TzScope central(kTzCentralEurope);
    EXPECT_EQ(utf8(ArTimeValue(0).toString(u"%H:%M %Z")), "01:00 CET");
    // With the last argument true the time is read as UTC, whatever zone is set.
    EXPECT_EQ(utf8(ArTimeValue(0).toString(u"%H:%M %Z", true)), "00:00 GMT");
}

TEST(ArTimeValue, Classification)
{
    EXPECT_TRUE(ArTimeValue(INT64_MIN).isMinusInfinity());
    EXPECT_TRUE(ArTimeValue(INT64_MAX).isPlusInfinity());
    EXPECT_TRUE(ArTimeValue(INT64_MIN + 1).isNotATime());
    EXPECT_FALSE(ArTimeValue(INT64_MIN + 1).isInvalid());
    // INT64_MIN and the value after it have meanings of their own, so the invalid range begins at
    // INT64_MIN + 2. An ordinary negative time such as -1 is not part of it.
    EXPECT_TRUE(ArTimeValue(INT64_MIN + 2).isInvalid());
    EXPECT_FALSE(ArTimeValue(-1).isInvalid());
    EXPECT_FALSE(ArTimeValue(-1).isUserSpecial());
    EXPECT_TRUE(ArTimeValue::userSpecial(-5).isUserSpecial());
    // The sign has to survive being packed into the lower bits.
    EXPECT_EQ(ArTimeValue::userSpecial(-5).userValue(), -5);
    EXPECT_EQ(ArTimeValue::userSpecial(123456789).userValue(), 123456789);
    EXPECT_TRUE(ArTimeValue(1) < ArTimeValue(2));
    EXPECT_TRUE(ArTimeValue(2) >= ArTimeValue(2));
    EXPECT_FALSE(ArTimeValue(1) >= ArTimeValue(2));
    try {
        ArTimeValue(7).userValue();
        ADD_FAILURE() << "no throw";
    } catch (const ArException& e) {
        EXPECT_EQ(utf8(e.message()), "not user value");
        // Caught as the base type by reference, the object must still be the derived one, so both
        // kinds of handler work.
        EXPECT_NE(dynamic_cast<const ArTimeValueError*>(&e), nullptr);
    }
}

TEST(ArTimeValue, UnitsAndSaturation)
{
    // 90061 s is one day, one hour, one minute and one second. The units are cut towards zero:
    // -90061 / 60 is -1501, where rounding down would give -1502. ArTimeSpan rounds down instead.
    const ArTimeValue v(-(90061 * kSecond + 5));
    EXPECT_EQ(v.seconds(), -90061);
    EXPECT_EQ(v.minutes(), -1501);
    EXPECT_EQ(v.hours(), -25);
    EXPECT_EQ(v.days(), -1);
    EXPECT_EQ(v.nanoseconds(), -(90061 * kSecond + 5) * 100);
    EXPECT_EQ(ArTimeValue(INT64_MAX).days(), 10675199);
    // Multiplying by 100 would overflow here, so the result is held at the nearest end of the
    // 64-bit range.
    EXPECT_EQ(ArTimeValue(INT64_MAX).nanoseconds(), INT64_MAX);
    EXPECT_EQ(ArTimeValue(INT64_MIN + 2).nanoseconds(), INT64_MIN);

    EXPECT_EQ(ArTimeValue::fromSeconds(1.5).value(), 15000000);
    EXPECT_EQ(ArTimeValue::fromSeconds(-1.5).value(), -15000000);
    EXPECT_TRUE(ArTimeValue::fromSeconds(std::numeric_limits<double>::quiet_NaN()).isNotATime());
    EXPECT_TRUE(ArTimeValue::fromSeconds(1e300).isPlusInfinity());
    EXPECT_TRUE(ArTimeValue::fromSeconds(-1e300).isMinusInfinity());
    // -5e11 s is -5e18 units. That fits 64 bits but lies below -2^62, about -4.6e18, where the
    // special patterns begin, so it must not be stored as a number.
    EXPECT_TRUE(ArTimeValue::fromSeconds(-5e11).isMinusInfinity()) << "below the ordinary range";
}

TEST(ArTimeValue, FormatDuration)
{
    // 1 d 2 h 3 min 4.5678912 s.
    const ArTimeValue v(93784 * kSecond + 5678912);
    struct Row {
        // %N, %U and %m give the whole fraction of the second in nano-, micro- and milliseconds.
        // %u and %n give only the next three digits: with .5678912 s, %m is 567, %u is 891 and %n
        // is 200.
        const char16_t* format;
        const char* text;
    } rows[] = {
        {nullptr, "1d:02h:03m:04s"},
        {u"%N|%U|%m|%n|%u", "567891200|567891|567|200|891"},
        {u"100%% %x.", "100% ."},
        {u"tail%", "tail"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(utf8(v.formatDuration(r.format)), r.text);
    EXPECT_EQ(utf8(ArTimeValue(90061 * kSecond).formatDuration()), "1d:01h:01m:01s");
    EXPECT_EQ(utf8(ArTimeValue(15000000).formatDuration(u"%S.%N")), "01.500000000");
    // Each part of a negative duration carries its own minus sign, so the text is not an ordinary
    // decimal number.
    EXPECT_EQ(utf8(ArTimeValue(-15000000).formatDuration(u"%S.%N")), "-1.-500000000");
    // No product overflows at the ends of the range.
    EXPECT_EQ(utf8(ArTimeValue(INT64_MAX).formatDuration(u"%N %n")), "477580700 700");
    EXPECT_EQ(utf8(ArTimeValue(INT64_MIN).formatDuration(u"%N %n")), "-477580800 -800");
}

TEST(ArTimeValue, CalendarFields)
{
    TzScope zone(kTzCentralEurope);
    const ArTimeValue v(784111777 * kSecond + 1234);
    const tm utc = v.utcFields();
    EXPECT_EQ(utc.tm_hour, 8);
    EXPECT_EQ(utc.tm_year, 94);
    const tm local = v.localFields();
    EXPECT_EQ(local.tm_hour, 9);
    // Calendar fields hold whole seconds, so the 1234 units are lost on the way back.
    EXPECT_EQ(ArTimeValue::fromUtcFields(utc).value(), 784111777 * kSecond);
    tm copy = local;
    // -1 leaves it to the C library to work out whether summer time applies.
    copy.tm_isdst = -1;
    EXPECT_EQ(ArTimeValue::fromLocalFields(copy).value(), 784111777 * kSecond);

    // One second before 1970 is a time, not a failure.
    tm last{};
    // The C library's conversions return -1 both for an error and for this very second, so the
    // result alone cannot decide whether to throw.
    last.tm_year = 69;
    last.tm_mon = 11;
    last.tm_mday = 31;
    last.tm_hour = 23;
    last.tm_min = 59;
    last.tm_sec = 59;
    EXPECT_EQ(ArTimeValue::fromUtcFields(last).value(), -kSecond);

    tm far{};
    far.tm_year = INT_MAX;
    far.tm_mon = 11;
    far.tm_mday = 31;
    far.tm_isdst = -1;
    try {
        ArTimeValue::fromUtcFields(far);
        ADD_FAILURE() << "no throw";
    } catch (const ArTimeValueError& e) {
        EXPECT_EQ(messageOf(e), "failed to convert from gmtime");
    }
    try {
        ArTimeValue::fromLocalFields(far);
        ADD_FAILURE() << "no throw";
    } catch (const ArTimeValueError& e) {
        EXPECT_EQ(messageOf(e), "failed to convert from localtime");
    }
    // A year that time_t holds but whose 100-ns units do not fit 64 bits.
    tm beyond{};
    // The year 41900 is about 1.26e12 s after 1970, or 1.26e19 units, and INT64_MAX is about
    // 9.22e18.
    beyond.tm_year = 40000;
    beyond.tm_mday = 1;
    EXPECT_THROW(ArTimeValue::fromUtcFields(beyond), ArTimeValueError);
}

} // namespace
