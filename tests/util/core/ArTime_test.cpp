/*
 * Checks a time held as a double of seconds since 1970: its calendar fields, arithmetic,
 * formatting, and the parsers for HTTP, ISO 8601 and local dates. The zoned tests run once under
 * UTC and once under Central European time, with expected values built from the zone's offset
 * where local time counts. Parsers get a heap copy of exact size, so that a read past the end
 * shows up under ASan. The last part writes generated dates to a file, lets coreutils' date read
 * them and compares the results.
 */
#include "util/core/ArTime.h"

#include "tests/util/core/TzScope.h"
#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

// A heap copy of exactly the text and its terminator, so that reading past it is an ASan
// error.
std::unique_ptr<char[]> exactCopy(const std::string& text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

double parse(const std::string& text, bool relative = false)
{
    // The temporary copy lives until the end of the full expression, so it outlasts the call that
    // reads it.
    return ArTime::parseHttpDate(exactCopy(text).get(), relative);
}

constexpr double k19941106 = 784111777; // 1994-11-06 08:49:37 UTC

// Every test here runs under UTC and under Central European time.
class ArTimeZoned : public testing::TestWithParam<const char*> {
protected:
    bool central() const { return std::strcmp(GetParam(), kTzCentralEurope) == 0; }
    // The zone's offset east of UTC at a winter and at a summer time.
    int winter() const { return central() ? 3600 : 0; }
    int summer() const { return central() ? 7200 : 0; }

    // The zone is set while the fixture is built, before the test body runs, and stays in force
    // for the whole test. GoogleTest makes the parameter available before it creates the fixture,
    // so GetParam() can be used here.
    TzScope m_zone{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Zones, ArTimeZoned, testing::Values(kTzUtc, kTzCentralEurope),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // suffixes, so the zone text itself is not used.
                             return std::string(info.param == kTzUtc ? "Utc" : "CentralEurope");
                         });

TEST_P(ArTimeZoned, FieldsBeyond2038AndBefore1970)
{
    // 2050-07-15 12:34:56 UTC, a Friday, in summer time.
    const ArTime t2050(2541501296.25);
    tm utc{};
    ASSERT_TRUE(t2050.utcFields(utc));
    EXPECT_EQ(utc.tm_year, 150);
    EXPECT_EQ(utc.tm_mon, 6);
    EXPECT_EQ(utc.tm_mday, 15);
    EXPECT_EQ(utc.tm_hour, 12);
    EXPECT_EQ(utc.tm_wday, 5);
    // getYear() gives the full year, while tm_year counts from 1900. Months count from 0 in both,
    // so July is 6.
    EXPECT_EQ(t2050.getYear(), 2050);
    EXPECT_EQ(t2050.getMonth(), 6);
    EXPECT_EQ(t2050.getDayOfMonth(), 15);
    EXPECT_EQ(t2050.getDayOfWeek(), 5);
    EXPECT_EQ(t2050.getHour(), 12 + summer() / 3600);
    EXPECT_EQ(t2050.getMinute(), 34);
    EXPECT_EQ(t2050.getSecond(), 56);
    EXPECT_EQ(t2050.getMillisecond(), 250);

    // One second before 1970: a Wednesday in UTC, the first hour of Thursday in Central Europe.
    const ArTime before(-1.0);
    ASSERT_TRUE(before.utcFields(utc));
    EXPECT_EQ(utc.tm_year + 1900, 1969);
    EXPECT_EQ(utc.tm_mon, 11);
    EXPECT_EQ(utc.tm_mday, 31);
    EXPECT_EQ(utc.tm_hour, 23);
    EXPECT_EQ(utc.tm_sec, 59);
    EXPECT_EQ(utc.tm_wday, 3);
    EXPECT_EQ(before.getYear(), central() ? 1970 : 1969);
    EXPECT_EQ(before.getDayOfWeek(), central() ? 4 : 3);
    EXPECT_EQ(before.getHour(), central() ? 0 : 23);

    // A fraction before 1970 belongs to the second below it.
    EXPECT_TRUE(ArTime(-0.5).utcFields(utc));
    EXPECT_EQ(utc.tm_sec, 59);
    // The millisecond keeps the sign of the time. It is not counted from the second below, which
    // would give 750, so it does not combine with the floored fields above.
    EXPECT_EQ(ArTime(-0.25).getMillisecond(), -250);
}

TEST(ArTime, TimesWithoutFieldsFailCleanly)
{
    TzScope zone(kTzUtc);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The last two values fail for different reasons: 9.3e18 is beyond the 64-bit integer range of
    // about 9.22e18, while 1e17 fits but lies some 3 billion years ahead, too many for the int in
    // tm_year.
    for (double s : {nan, inf, -inf, 1e300, -1e300, 9.3e18, 1e17}) {
        SCOPED_TRACE(s);
        ArTime t(s);
        tm fields{};
        fields.tm_year = 42;
        EXPECT_FALSE(t.localFields(fields));
        EXPECT_FALSE(t.utcFields(fields));
        EXPECT_EQ(fields.tm_year, 42) << "untouched";
        // The getters return -1 in 16 unsigned bits when there are no fields. getYear() adds 1900,
        // so its mark is 1899, which is also a real year.
        EXPECT_EQ(t.getDayOfMonth(), 0xFFFF);
        EXPECT_EQ(t.getDayOfWeek(), 0xFFFF);
        EXPECT_EQ(t.getHour(), 0xFFFF);
        EXPECT_EQ(t.getMinute(), 0xFFFF);
        EXPECT_EQ(t.getMonth(), 0xFFFF);
        EXPECT_EQ(t.getSecond(), 0xFFFF);
        EXPECT_EQ(t.getYear(), 1899);
        EXPECT_TRUE(t.format(u"%Y", true).isEmpty());
        EXPECT_TRUE(t.format().isEmpty());
        // The returned 0 is no new time: the stored value stays as it was, as the check below
        // confirms.
        EXPECT_EQ(t.setField(4, 1), 0);
        EXPECT_EQ(std::isnan(s), std::isnan(t.seconds()));
        if (!std::isnan(s)) {
            EXPECT_EQ(t.seconds(), s) << "setField leaves it";
        }
    }
    EXPECT_EQ(ArTime(nan).getMillisecond(), 0);
    // Seconds × 1000 beyond 32 bits (after 1970-01-25).
    EXPECT_EQ(ArTime(3000000000.125).getMillisecond(), 125);
}

TEST(ArTime, AddUnits)
{
    struct Row {
        // Unit 0 is days, 1 hours, 2 minutes and 3 seconds; any other number adds nothing. The
        // fraction of the time is kept, unlike in setField.
        int unit;
        int amount;
        double added;
    } rows[] = {
        {0, 2, 172800},
        {1, 2, 7200},
        {2, -3, -180},
        {3, 5, 5},
        {4, 2, 0},
        {-1, 2, 0},
        // 64-bit product: 30,000 days are beyond 2^31 seconds.
        {0, 30000, 2592000000.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.unit);
        ArTime t(1000.5);
        t.add(r.unit, r.amount);
        EXPECT_EQ(t.seconds(), 1000.5 + r.added);
    }
}

TEST_P(ArTimeZoned, SetFieldSetsLocalFieldsAndDropsTheFraction)
{
    // 1994-11-06 08:49:37.75 UTC (winter).
    const double base = k19941106 + 0.75;
    const int localHour = 8 + winter() / 3600;
    struct Row {
        // These numbers differ from those of add(): 0 is the day of the month, 2 the minute, 3 the
        // second and 4 the hour, while 1 and 7 set nothing. In Central Europe the local hour is 9,
        // so hour 23 adds (23 - 9) * 3600 = 50400 s.
        int field;
        int value;
        double expected; // in UTC seconds
    } rows[] = {
        {0, 7, k19941106 + 86400},                    // day of month
        {2, 0, k19941106 - 49 * 60},                  // minute
        {3, 0, k19941106 - 37},                       // second
        {4, 23, k19941106 + (23 - localHour) * 3600}, // hour
        {1, 99, k19941106},                           // sets nothing, drops the fraction
        {7, 99, k19941106},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.field);
        ArTime t(base);
        // The returned value is the new time itself, and it must equal what the object holds
        // afterwards.
        EXPECT_EQ(t.setField(r.field, r.value), r.expected);
        EXPECT_EQ(t.seconds(), r.expected);
    }
    ArTime t(base);
    t.setField(4, 23);
    EXPECT_EQ(t.getHour(), 23);
}

TEST_P(ArTimeZoned, CalendarConstructorReadsLocalTimeAcrossTheSpringChange)
{
    // Central Europe moves from 02:00 CET to 03:00 CEST on 2024-03-31.
    const ArTime early(2024, 2, 31, 1, 30, 0);
    const ArTime late(2024, 2, 31, 3, 30, 0);
    EXPECT_EQ(early.seconds(), 1711848600 - winter());
    EXPECT_EQ(late.seconds(), 1711855800 - summer());
    // The clock readings are two hours apart, but in Central Europe one of those hours was
    // skipped, so 7200 - 3600 s have passed.
    EXPECT_EQ((late - early).seconds(), central() ? 3600 : 7200);
    EXPECT_EQ(ArTime(2050, 6, 15, 12, 34, 56).seconds(), 2541501296 - summer());
    EXPECT_EQ(ArTime(1969, 11, 31, 23, 59, 59).seconds(), -1 - winter());
}

TEST_P(ArTimeZoned, FormatUsesTheCLocaleAndTheZone)
{
    const ArTime t(k19941106);
    EXPECT_EQ(utf8(t.format(u"%a, %d %b %Y %H:%M:%S GMT", true)), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(utf8(t.format(u"%H %Z")), central() ? "09 CET" : "08 UTC");
    // This is a time in July, so the zone's name has to follow the date that is formatted and not
    // the present season.
    EXPECT_EQ(utf8(ArTime(1721038830).format(u"%Z")), central() ? "CEST" : "UTC");
    EXPECT_EQ(utf8(t.format(nullptr, true)), "Sun Nov  6 08:49:37 1994");
    EXPECT_EQ(utf8(t.format(u"%A %B é", true)), "Sunday November é");
    // The text must fit 511 bytes.
    EXPECT_EQ(t.format(std::u16string(511, u'x').c_str(), true).length(), 511);
    // Text that does not fit gives an empty result, not a cut one.
    EXPECT_TRUE(t.format(std::u16string(512, u'x').c_str(), true).isEmpty());
}

TEST_P(ArTimeZoned, LocalUtcOffset)
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The offset is counted west of UTC, so Central Europe is negative. That is the opposite sign
    // to winter() and summer() above.
    const double expected = central() ? (local.tm_isdst > 0 ? -7200 : -3600) : 0;
    // The call reads the clock on its own; allow for a change of second in between.
    EXPECT_EQ(arLocalUtcOffset(), expected);
}

TEST(ArTime, NowAndTicks)
{
    const double before = static_cast<double>(time(nullptr));
    const double now = ArTime::now().seconds();
    const double after = static_cast<double>(time(nullptr));
    EXPECT_GE(now, before);
    // time() gives whole seconds and now() may carry a fraction, hence the extra second.
    EXPECT_LT(now, after + 1);

    const int64_t t1 = arGetTickMs();
    const int64_t t2 = arGetTickMs();
    EXPECT_GE(t2, t1);
    // No bit above the lowest 31 may be set, so the value is never negative and fits a signed
    // 32-bit integer.
    EXPECT_EQ(arGetTickMs31() & ~int64_t(0x7FFFFFFF), 0);
}

TEST(ArTime, GetFieldsWithoutRecordUsesOneSharedRecord)
{
    TzScope zone(kTzUtc);
    tm mine{};
    EXPECT_EQ(ArTime(k19941106).getFields(&mine), &mine);
    EXPECT_EQ(mine.tm_mday, 6);
    tm* shared = ArTime(0).getFields();
    // The second call overwrites the record the first one returned: the day read through the old
    // pointer is now 2, not 1. Callers who need to keep the fields have to pass a record of their
    // own.
    EXPECT_EQ(shared, ArTime(86400).getFields());
    EXPECT_EQ(shared->tm_mday, 2);
}

TEST(ArTime, MonthIndex)
{
    struct Row {
        const char16_t* text;
        // Exactly three letters match, in any case. Everything else gives 0, which is also
        // January, so the result cannot report an error.
        int month;
    } rows[] = {{u"Jan", 0},  {u"feb", 1}, {u"MAR", 2}, {u"Nov", 10}, {u"dEc", 11},
                {u"Dece", 0}, {u"De", 0},  {u"", 0},    {nullptr, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(ArTime::monthIndex(r.text), r.month);
}

TEST(ArTime, FindMonthNeverReadsPastTheText)
{
    struct Row {
        std::string text;
        // The search skips to the first letter and takes three characters from there. "xyNov"
        // therefore reads "xyN", which is no month, and gives 0 with the position at 3. If the
        // text ends too early, the position is its end.
        int month;
        size_t outAt; // offset of the out position
    } rows[] = {
        {"12345", 0, 5},                                           // no letter
        {"", 0, 0},                                                // empty
        {" 06 No", 0, 6},                                          // cut within the three
        {"-Nov-1994", 10, 4}, {"  Dec 1", 11, 5}, {"xyNov", 0, 3}, // the first letter decides
        {"nov", 0, 3},                                             // case-sensitive
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto copy = exactCopy(r.text);
        const char* out = nullptr;
        EXPECT_EQ(ArTime::findMonth(copy.get(), &out), r.month);
        EXPECT_EQ(static_cast<size_t>(out - copy.get()), r.outAt);
    }
    EXPECT_EQ(ArTime::findMonth("Aug", nullptr), 7);
}

TEST_P(ArTimeZoned, ParseHttpDate)
{
    struct Row {
        std::string text;
        // A result of 0 means both "not a date" and the very start of 1970; earlier dates give 0
        // as well. A bare number is returned as it is, but held at 2147483647.
        double expected;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", k19941106},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", k19941106},
        {"Nov  6 08:49:37 1994 GMT", k19941106}, // month first, 24 characters
        {"  Nov  6 08:49:37 1994 GMT", k19941106},
        {"Sun, 06 Nov 1994 08:49:37", k19941106},
        {"Sun,06 Nov 1994 08:49:37 GMT", k19941106},
        {"Nov 6 08:49:37 1994 GMT", 0},  // 23 characters
        {"Sun Nov  6 08:49:37 1994", 0}, // the weekday is read as the month
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"Mon, 15 Jul 2024 10:20:30 GMT", 1721038830},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", 0},
        {"Sat, 01 Jan 10000 00:00:00 GMT", 0},
        {"Sun, 06 Nov 1994 24:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:60:37 GMT", 0},
        {"Sun, 06 Nov 1994 08:49:60 GMT", 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", 0},
        {"Sun, 06 Nov 1994 4294967304:49:37 GMT", 0},               // 2^32 + 8 must not wrap to 8
        {"Sun, 06 Xyz 1994 08:49:37 GMT", 784111777 - 304 * 86400}, // an unknown month is January
        {"3600", 3600},
        {"99999999999", 2147483647},
        {"", 0},
        {"   ", 0},
        {"GMT", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse(r.text), r.expected);
    }
    EXPECT_EQ(ArTime::parseHttpDate(nullptr), 0);

    const double before = static_cast<double>(time(nullptr));
    const double relative = parse("3600", true);
    // With the relative flag a bare number counts from the present. The clock is read before and
    // after the call, so the test allows for a second passing.
    EXPECT_GE(relative, before + 3600);
    EXPECT_LE(relative, static_cast<double>(time(nullptr)) + 3600);
}

TEST_P(ArTimeZoned, ParseIso8601)
{
    struct Row {
        std::string text;
        // An offset is taken off to reach UTC: 14:19:37+05:30 is 08:49:37. Without any offset the
        // time is UTC too, so both zones expect the same number. The fraction .25 is dropped, and
        // a date that ends with T is midnight.
        double expected;
    } rows[] = {
        {"19941106T084937Z", k19941106},
        {"19941106T084937", k19941106},
        {"1994-11-06T08:49:37Z", k19941106},
        {"1994-11-06T08:49:37.25Z", k19941106},
        {"19941106T094937+0100", k19941106},
        {"19941106T094937+01", k19941106},
        {"1994-11-06T09:49:37+01:00", k19941106},
        {"1994-11-06T14:19:37+05:30", k19941106},
        {"19941106T034937-0500", k19941106},
        {"1994-11-06T03:49:37-05:00", k19941106},
        {"1994-11-06T", 784080000},
        {"19941106T", 784080000},
        // Malformed.
        {"1994-13-06T08:49:37Z", 0},
        {"1994-11-31T08:49:37Z", 0},
        {"1994-11-06T08:49:37+1:00", 0},
        {"1994-11-06T08:49:37+0100:", 0},
        {"1994-11-06T08:49:37+24", 0},
        {"1994-11-06T08:49:37+01:60", 0},
        {"1994-11-06T08:49:37+", 0},
        {"1994-11-06T08:49:37+01:00-02", 0},
        {"1994-11-06T08:49:37+01+02", 0},
        {"1994-11-06T08:49:37Z+01", 0},
        {"1994-11-06T08Z49:37", 0},
        {"1994-11-06Tab:cd:ef", 0},
        {"1994-11-06T99999999999:00:00", 0},
        {"1969-12-31T23:59:59Z", 0},
        {"99999999T000000", 0},
        {"1T", 0},
        {"1994-11T08:49:37Z", 0},
        {"1994-11-06T08:49:37+01:", 0},
        {"1994-11-06T08:49:37+01:0", 0},
        {"1994-11-06T08:49:37-010", 0},
        {"1994-11-06T08:49:37+01:00 ", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parse(r.text), r.expected);
    }
}

// Every prefix of a textual date that stops before its last field has begun is not a date,
// also when padded to the form's minimum length. No prefix of any form, ISO 8601 included, is
// read beyond its end.
TEST(ArTime, TruncatedDatesGiveZero)
{
    TzScope zone(kTzUtc);
    struct Form {
        std::string text;
        std::string lastField; // where the last number of the form starts; empty: only read
    } forms[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", "37 GMT"},
        {"Sunday, 06-Nov-1994 08:49:37 GMT", "37 GMT"},
        {"Nov  6 08:49:37 1994 GMT", "1994 GMT"},
        {"1994-11-06T09:49:37.125+01:00", ""},
        {"19941106T094937-0100", ""},
    };
    for (const Form& f : forms) {
        // For the ISO forms this is 0, so only the empty prefix is held to a result. "19941106T",
        // for one, is a complete date; the longer prefixes are parsed just to prove that the
        // reading stays within the text.
        const size_t last = f.lastField.empty() ? 0 : f.text.find(f.lastField);
        ASSERT_NE(last, std::string::npos);
        for (size_t n = 0; n <= f.text.size(); ++n) {
            const std::string prefix = f.text.substr(0, n);
            SCOPED_TRACE(prefix);
            const double value = parse(prefix);
            // Without the padding a short prefix could be refused for its length alone, and the
            // checks on the fields themselves would not be reached.
            const double padded = parse(prefix + std::string(30, ' '));
            if (n <= last) {
                EXPECT_EQ(value, 0);
                EXPECT_EQ(padded, 0);
            }
        }
    }
}

TEST_P(ArTimeZoned, ParseDateReadsLocalTime)
{
    struct Row {
        // The year 1960 is replaced by 1970 and the rest is kept: 11 days and 10:20:30 are 987630
        // s. In "10:20 PM" the PM stands where the seconds belong and counts as 0; it does not
        // move the hour to 22.
        const char16_t* text;
        double utc; // the UTC reading; local time shifts it by the zone's offset
        bool summer;
    } rows[] = {
        {u"Tue, 12-Jan-2010 10:20:30", 1263291630, false},
        {u"12-Jan-2010 10:20:30", 1263291630, false},
        {u"Tue,  12-jan-2010   10:20:30 ", 1263291630, false},
        {u"Sun, 30-Jun-2024 12:00:00", 1719748800, true},
        {u"12-Jan-1960 10:20:30", 987630, false}, // before 1970: 1970
        {u"12-Jan-2010 10:20 PM", 1263291600, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(utf8(ArString(r.text)));
        EXPECT_EQ(ArTime::parseDate(r.text).seconds(), r.utc - (r.summer ? summer() : winter()));
    }
    // The list needs one common element type, so the null pointer is cast; a plain nullptr would
    // not compile beside the texts.
    for (const char16_t* bad :
         {u"12-Jan-2010 10:20", u"12-Jan-2010", u"12 Jan 2010 10:20:30", u"12-Jan 10:20:30",
          u"12-Jan-2010 1020", u"", u"Tue,", static_cast<const char16_t*>(nullptr)}) {
        SCOPED_TRACE(bad ? utf8(ArString(bad)) : "null");
        EXPECT_EQ(ArTime::parseDate(bad).seconds(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// Against an outside reading: coreutils' date.

const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Sakamoto's weekday, 0 = Sunday; independent of the C library.
int weekday(int y, int m, int d)
{
    static const int t[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // January and February count with the year before, which puts the leap day at the end of the
    // counted year. For 1994-11-06 the sum is 1994 + 498 - 19 + 4 + 2 + 6 = 2485, a multiple of 7,
    // so Sunday.
    if (m < 3)
        y -= 1;
    return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

struct Sample {
    int y, m, d, hh, mm, ss;
};

std::vector<Sample> samples()
{
    std::vector<Sample> out;
    // The range holds both century cases: 2000 has a 29 February and 2100 has not. Year ends and
    // the last second of February lie next to the places where a wrong day count would show.
    for (int y = 1970; y <= 2100; ++y) {
        out.push_back({y, 1, 1, 0, 0, 0});
        out.push_back({y, 2, leap(y) ? 29 : 28, 23, 59, 59});
        out.push_back({y, 3, 1, 12, 34, 56});
        // Spreads the fields over the years without randomness. The day is at most 28, so it
        // exists in every month; 1970 gives 11 March, 02:50:50.
        out.push_back({y, 1 + y % 12, 1 + y % 28, y % 24, (y * 7) % 60, (y * 13) % 60});
        out.push_back({y, 12, 31, 23, 59, 59});
    }
    return out;
}

std::string format(const char* fmt, const Sample& s)
{
    char buf[128];
    // The arguments go out in a fixed order: weekday, day, month, year, time. A format passed here
    // must use them in that order and with matching types.
    std::snprintf(buf, sizeof buf, fmt, kDays[weekday(s.y, s.m, s.d)], s.d, kMonthNames[s.m - 1], s.y, s.hh,
                  s.mm, s.ss);
    return buf;
}

std::string rfc1123(const Sample& s)
{
    // The precision in %.3s cuts the full weekday name to its three-letter form.
    std::string day = format("%.3s, %02d %s %04d %02d:%02d:%02d GMT", s);
    return day;
}

std::string rfc850(const Sample& s)
{
    // The year is written with four digits, since the two-digit form in the table above gives 0.
    return format("%s, %02d-%s-%04d %02d:%02d:%02d GMT", s);
}

std::string monthFirst(const Sample& s)
{
    char buf[128];
    // The blank-padded day keeps the text at 24 characters. With a one-character day it would have
    // 23, a length at which the table above expects 0.
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d %04d GMT", kMonthNames[s.m - 1], s.d, s.hh, s.mm,
                  s.ss, s.y);
    return buf;
}

TEST(ArTime, ParseHttpDateAgreesWithCoreutilsDate)
{
    // The texts are in UTC while the process runs in another zone, so a parser that used local
    // time would be off by an hour or two.
    TzScope zone(kTzCentralEurope);
    const std::vector<Sample> all = samples();
    std::vector<std::string> texts;
    for (const Sample& s : all) {
        texts.push_back(rfc1123(s));
        texts.push_back(rfc850(s));
        texts.push_back(monthFirst(s));
    }
    // mkdtemp writes the real name over the X characters, so this must be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/artime-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/dates.txt";
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const std::string& t : texts)
        std::fprintf(f, "%s\n", t.c_str());
    std::fclose(f);

    // One process reads the whole file and prints one number for each line. Its error output is
    // merged in, so the assertion on the status can show the message.
    const std::string command = "LC_ALL=C date -u -f '" + file + "' +%s 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char line[256];
    while (std::fgets(line, sizeof line, p))
        lines.emplace_back(line, std::strcspn(line, "\n"));
    const int status = pclose(p);
    // The files go before the status and the line count are asserted, because a failing ASSERT
    // returns at once and would leave them behind.
    std::remove(file.c_str());
    rmdir(dir);
    ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back());
    // Line i is paired with text i below, which holds only if no line was lost or added.
    ASSERT_EQ(lines.size(), texts.size());

    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const double expected = std::strtod(lines[i].c_str(), nullptr);
        ASSERT_EQ(parse(texts[i]), expected);
        // Three texts were stored per sample and the RFC 1123 form came first, so every third one
        // has the layout that format() produces here.
        if (i % 3 == 0) {
            // Our own HTTP date of the same time is the same text, and reads back.
            const ArString own = ArTime(expected).format(u"%a, %d %b %Y %H:%M:%S GMT", true);
            ASSERT_EQ(utf8(own), texts[i]);
            ASSERT_EQ(ArTime::parseHttpDate(own.toUTF8().c_str()), expected);
        }
    }
}

} // namespace
