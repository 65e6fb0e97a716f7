/*
 * Checks ArCronEntry, which parses a cron text into lists of values per field, tells whether a
 * local time matches and searches for the next or previous match. Hand-written tables pin the
 * parsing, which differs from common cron in places, and the searches, partly in two time zones
 * and across daylight saving changes. A failed search returns false and leaves its output
 * unchanged, which the tests check with marker values. The last test compares random entries with
 * Python's croniter, limited to texts and start times on which both should agree.
 */
#include "util/thread/ArCronEntry.h"

#include "tests/util/core/TzScope.h"
#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Values = std::vector<int16_t>;

std::string text(const char16_t* t)
{
    return ArUtf8::toStd(t);
}

// Seconds since 1970 of a UTC calendar time (month 1-12), whatever the zone in use.
double utc(int year, int month, int day, int hour, int minute, int second)
{
    // timegm reads the fields as UTC, so the expected values do not depend on the zone that
    // TzScope has set. tm counts years from 1900 and months from 0.
    tm f{};
    f.tm_year = year - 1900;
    f.tm_mon = month - 1;
    f.tm_mday = day;
    f.tm_hour = hour;
    f.tm_min = minute;
    f.tm_sec = second;
    return static_cast<double>(::timegm(&f));
}

// A local calendar time (month 1-12) in the zone in use.
ArTime local(int year, int month, int day, int hour, int minute, int second)
{
    // ArTime's constructor counts months from 0 but days from 1, so the month alone is shifted.
    return ArTime(static_cast<short>(year), static_cast<short>(month - 1), static_cast<short>(day),
                  static_cast<short>(hour), static_cast<short>(minute), static_cast<short>(second));
}

TEST(ArCronEntry, FieldsAreParsedForgivinglyAndClamped)
{
    struct Case {
        const char16_t* text;
        int field;
        Values values; // empty: any value
    };
    const Case cases[] = {
        {u"*/5 * * * *", 0, {0, 5}},
        {u"5-3 * * * *", 0, {5, 3}},
        {u",5 * * * *", 0, {0}},
        {u"7- * * * *", 0, {7}},
        {u"1-5 * * * *", 0, {1, 2, 3, 4, 5}},
        {u"5-1 * * * *", 0, {5, 1}},
        {u"1,3-5,9 * * * *", 0, {1, 3, 4, 5, 9}},
        {u"1,1 * * * *", 0, {1, 1}},
        {u"* * * * 7", 4, {6}},
        {u"* * 0 * *", 2, {1}},
        {u"61 25 * * *", 0, {59}},
        {u"61 25 * * *", 1, {23}},
        {u"* * * 0-13 *", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12}},
        {u"50-70 * * * *", 0, {50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 59, 59}},
        {u"70000 * * * *", 0, {59}},
        {u"* * * * *", 0, {}},
        {u"0 3 * * * 99", 5, {99}},
    };
    for (const Case& c : cases) {
        const ArCronEntry entry{ArString(c.text)};
        const Values* field = entry.getField(c.field);
        // A null field is how the entry says "*", so an empty list in the table stands for a null
        // pointer, not for an empty vector.
        if (c.values.empty()) {
            EXPECT_EQ(field, nullptr) << text(c.text);
        } else {
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(*field, c.values) << text(c.text) << " field " << c.field;
        }
    }
}

TEST(ArCronEntry, MatchesReadsTheLocalCalendar)
{
    for (const char* zone : {kTzUtc, kTzCentralEurope}) {
        TzScope tz(zone);
        // 2024-06-02 is a Sunday.
        const ArCronEntry every5{ArString(u"*/5 * * * *")};
        EXPECT_TRUE(every5.matches(local(2024, 6, 2, 10, 0, 0)));
        EXPECT_TRUE(every5.matches(local(2024, 6, 2, 10, 5, 30)));
        EXPECT_FALSE(every5.matches(local(2024, 6, 2, 10, 10, 0))) << "not every fifth minute";
        const ArCronEntry range{ArString(u"5-3 * * * *")};
        EXPECT_TRUE(range.matches(local(2024, 6, 2, 10, 3, 0)));
        EXPECT_FALSE(range.matches(local(2024, 6, 2, 10, 4, 0)));
        // Weekday 7 is clamped to 6, so this means noon on Saturdays in June. 1 June and 6 July
        // 2024 are both Saturdays; the second fails on the month alone.
        const ArCronEntry saturday{ArString(u"0 12 * 6 7")};
        EXPECT_TRUE(saturday.matches(local(2024, 6, 1, 12, 0, 0)));
        EXPECT_FALSE(saturday.matches(local(2024, 6, 2, 12, 0, 0)));
        EXPECT_FALSE(saturday.matches(local(2024, 7, 6, 12, 0, 0))) << "July";
        // Day 0 is clamped to 1, so the entry matches throughout the first of the month and stops
        // at midnight.
        const ArCronEntry first{ArString(u"* * 0 * *")};
        EXPECT_TRUE(first.matches(local(2024, 6, 1, 23, 59, 0)));
        EXPECT_FALSE(first.matches(local(2024, 6, 2, 0, 0, 0)));
        const ArCronEntry any{ArString(u"* * * * *")};
        EXPECT_TRUE(any.matches(local(1999, 12, 31, 23, 59, 59)));
    }
}

TEST(ArCronEntry, Validity)
{
    struct Case {
        const char16_t* text;
        bool valid;
    };
    // An entry needs at least five fields and must not restrict both day of month and weekday.
    // Letters do not make it invalid by themselves: "x y z w v" fails because its third and fifth
    // fields are both restricted, while "x y z * *" passes. In "0 0 1 * * 1" the last 1 is a sixth
    // field, not a weekday.
    const Case cases[] = {
        {u"0 3 * * *", true},
        {u"  0\t 3  * *   *  ", true},
        {u"0 0 1 * 1", false},
        {u"0 0 * *", false},
        {u"", false},
        {u"61 25 * * *", true},
        {u"0 3 * * * 6 junk", true},
        {u"0 0 1 * * 1", true},
        {u"x y z w v", false},
        {u"x y z * *", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArCronEntry(ArString(c.text)).isValid(), c.valid) << text(c.text);

    // A sixth token is read and unused; the seventh is not read.
    const ArCronEntry seven{ArString(u"0 3 * * * 6 7")};
    EXPECT_NE(seven.getField(5), nullptr);
    EXPECT_EQ(seven.getField(6), nullptr);
    TzScope tz(kTzUtc);
    EXPECT_TRUE(seven.matches(local(2024, 6, 2, 3, 0, 0)));
    const ArCronEntry copy(seven);
    EXPECT_EQ(copy.getText(), seven.getText());
    EXPECT_EQ(*copy.getField(0), *seven.getField(0));
}

struct SearchCase {
    const char16_t* text;
    ArTime from;
    ArTime expected;
};

void expectNext(const SearchCase& c)
{
    // The marker differs from the expected times, so a search that reports success without storing
    // a result is caught as well.
    ArTime next(-1.0);
    EXPECT_TRUE(ArCronEntry(ArString(c.text)).nextTime(c.from, next)) << text(c.text);
    EXPECT_EQ(next.seconds(), c.expected.seconds())
        << text(c.text) << " from " << text(c.from.format(u"%F %T").c_str()) << " gave "
        << text(next.format(u"%F %T").c_str());
}

void expectPrevious(const SearchCase& c)
{
    ArTime prev(-1.0);
    EXPECT_TRUE(ArCronEntry(ArString(c.text)).previousTime(c.from, prev)) << text(c.text);
    EXPECT_EQ(prev.seconds(), c.expected.seconds())
        << text(c.text) << " from " << text(c.from.format(u"%F %T").c_str()) << " gave "
        << text(prev.format(u"%F %T").c_str());
}

TEST(ArCronEntry, NextAndPreviousTimes)
{
    for (const char* zone : {kTzUtc, kTzCentralEurope}) {
        TzScope tz(zone);
        // 2024-06-02 is a Sunday.
        const SearchCase next[] = {
            {u"30 * * * *", local(2024, 6, 3, 10, 15, 20), local(2024, 6, 3, 10, 30, 0)},
            {u"30 * * * *", local(2024, 6, 3, 10, 30, 20), local(2024, 6, 3, 11, 30, 0)},
            {u"0 12 * * *", local(2024, 6, 3, 12, 0, 0), local(2024, 6, 4, 12, 0, 0)},
            {u"0 12 * * *", local(2024, 6, 3, 11, 59, 30), local(2024, 6, 3, 12, 0, 0)},
            {u"0 0 * * 0", local(2024, 6, 2, 0, 0, 0), local(2024, 6, 9, 0, 0, 0)},
            {u"0,30 12 * * *", local(2024, 6, 3, 12, 0, 0), local(2024, 6, 4, 12, 0, 0)},
            {u"15,45 * * * *", local(2024, 6, 3, 10, 15, 0), local(2024, 6, 3, 10, 45, 0)},
            {u"* * * * *", ArTime(local(2024, 6, 3, 10, 15, 20).seconds() + 0.25),
             ArTime(local(2024, 6, 3, 10, 16, 20).seconds() + 0.25)},
            {u"* 5 * * *", local(2024, 6, 3, 10, 15, 20), local(2024, 6, 4, 5, 0, 0)},
            {u"0 0 1 * *", local(2024, 12, 15, 8, 0, 0), local(2025, 1, 1, 0, 0, 0)},
            {u"0 0 29 2 *", local(2097, 3, 1, 0, 0, 0), local(2104, 2, 29, 0, 0, 0)},
        };
        for (const SearchCase& c : next)
            expectNext(c);
        // Searching backwards mirrors this. A jump to an earlier day lands on its last second, so
        // "* * * * 0" from a Tuesday gives Sunday 23:59:59, while a restricted minute still gives
        // second 0. From early February 2104 the search must pass over 2100 and reach 2096.
        const SearchCase previous[] = {
            {u"30 * * * *", local(2024, 6, 3, 10, 15, 20), local(2024, 6, 3, 9, 30, 0)},
            {u"0 12 * * *", local(2024, 6, 3, 12, 0, 0), local(2024, 6, 2, 12, 0, 0)},
            {u"0 12 * * *", local(2024, 6, 3, 13, 0, 30), local(2024, 6, 3, 12, 0, 0)},
            {u"0 0 * * 0", local(2024, 6, 9, 0, 0, 0), local(2024, 6, 2, 0, 0, 0)},
            {u"* * * * *", ArTime(local(2024, 6, 3, 10, 15, 20).seconds() + 0.25),
             ArTime(local(2024, 6, 3, 10, 14, 20).seconds() + 0.25)},
            {u"* * * * 0", local(2024, 6, 4, 10, 15, 20), local(2024, 6, 2, 23, 59, 59)},
            {u"0 0 29 2 *", local(2104, 2, 1, 0, 0, 0), local(2096, 2, 29, 0, 0, 0)},
        };
        for (const SearchCase& c : previous)
            expectPrevious(c);
    }
}

TEST(ArCronEntry, SchedulesThatCannotBeFoundReturnFalse)
{
    TzScope tz(kTzUtc);
    const ArTime from = local(2024, 6, 3, 10, 0, 0);
    // The first three texts are valid but name days that do not exist, such as 31 February, so the
    // search has to give up by itself instead of running on. The other two are invalid entries.
    for (const char16_t* cron :
         {u"0 0 31 2 *", u"0 0 30,31 2 *", u"* * 31 4,6,9,11 *", u"0 0 1 * 1", u"0 0 * *"}) {
        const ArCronEntry entry{ArString(cron)};
        ArTime out(123.0);
        EXPECT_FALSE(entry.nextTime(from, out)) << text(cron);
        EXPECT_FALSE(entry.previousTime(from, out));
        EXPECT_EQ(out.seconds(), 123.0) << "left unchanged";
    }
    // A time without calendar fields has nothing to search from.
    ArTime out(123.0);
    // 1e300 seconds lies beyond any calendar year, and 0.0 / 0.0 is NaN.
    EXPECT_FALSE(ArCronEntry(ArString(u"* * * * *")).nextTime(ArTime(1e300), out));
    EXPECT_FALSE(ArCronEntry(ArString(u"* * * * *")).nextTime(ArTime(0.0 / 0.0), out));
    EXPECT_EQ(out.seconds(), 123.0);
}

TEST(ArCronEntry, HourRestrictedEntryAcrossDaylightSavingChanges)
{
    TzScope tz(kTzCentralEurope);
    const ArCronEntry halfPastTwo{ArString(u"30 2 * * *")};
    ArTime next;
    // 2024-03-31: 02:00 CET jumps to 03:00 CEST, so that day has no 02:30.
    ASSERT_TRUE(halfPastTwo.nextTime(ArTime(utc(2024, 3, 31, 0, 0, 0)), next)); // 01:00 CET
    // The missing 02:30 is skipped, not moved to 03:30: the result is 1 April 02:30 CEST, which is
    // 00:30 UTC.
    EXPECT_EQ(next.seconds(), utc(2024, 4, 1, 0, 30, 0)) << text(next.format(u"%F %T %Z").c_str());
    // 2024-10-27: 03:00 CEST falls back to 02:00 CET; the first 02:30 is CEST, then the next day.
    ASSERT_TRUE(halfPastTwo.nextTime(ArTime(utc(2024, 10, 26, 22, 0, 0)), next)); // 00:00 CEST
    EXPECT_EQ(next.seconds(), utc(2024, 10, 27, 0, 30, 0)) << text(next.format(u"%F %T %Z").c_str());
    // The same object is passed as start and result, so the search must be done with the start
    // before it writes the result. 02:30 CET on 28 October is 01:30 UTC; the second 02:30 of the
    // 27th is not reported.
    ASSERT_TRUE(halfPastTwo.nextTime(next, next));
    EXPECT_EQ(next.seconds(), utc(2024, 10, 28, 1, 30, 0)) << text(next.format(u"%F %T %Z").c_str());
    // Midnight entries keep to local midnight on both sides of the change.
    const ArCronEntry midnight{ArString(u"0 0 * * *")};
    ASSERT_TRUE(midnight.nextTime(ArTime(utc(2024, 3, 30, 12, 0, 0)), next));
    EXPECT_EQ(next.seconds(), utc(2024, 3, 30, 23, 0, 0));
    ASSERT_TRUE(midnight.nextTime(next, next));
    // Local midnight moves from 23:00 to 22:00 UTC, so these two matches are 23 hours apart.
    // Adding a fixed 24 hours would miss it.
    EXPECT_EQ(next.seconds(), utc(2024, 3, 31, 22, 0, 0));
}

TEST(ArCronEntry, TimeValueOverloadsKeepTheFraction)
{
    TzScope tz(kTzUtc);
    using wdx::util::ArTimeValue;
    // ArTimeValue counts in units of 100 ns, ten million to the second, so the start lies
    // 0.1234567 s after 10:15:20.
    const int64_t units = 10000000;
    const int64_t at = static_cast<int64_t>(utc(2024, 6, 3, 10, 15, 20)) * units + 1234567;
    const ArTimeValue from(at);
    EXPECT_TRUE(ArCronEntry(ArString(u"15 10 * * *")).matches(from));
    EXPECT_FALSE(ArCronEntry(ArString(u"16 10 * * *")).matches(from));

    ArTimeValue next;
    ASSERT_TRUE(ArCronEntry(ArString(u"30 * * * *")).nextTime(from, next));
    EXPECT_EQ(next.value(), static_cast<int64_t>(utc(2024, 6, 3, 10, 30, 0)) * units);
    ASSERT_TRUE(ArCronEntry(ArString(u"30 * * * *")).previousTime(from, next));
    EXPECT_EQ(next.value(), static_cast<int64_t>(utc(2024, 6, 3, 9, 30, 0)) * units);
    // Through a double of seconds: 17 digits do not all survive, the sub-second part mostly does.
    ASSERT_TRUE(ArCronEntry(ArString(u"* * * * *")).nextTime(from, next));
    // Near this date a double of seconds has a spacing of about 0.24 microseconds, or 2.4 units,
    // so exact equality cannot be expected. The tolerance of 1000 units is 0.1 ms.
    EXPECT_NEAR(static_cast<double>(next.value() - (at + 60 * units)), 0.0, 1000.0);
    EXPECT_NE(next.value() % units, 0) << "the fraction is kept";
    const ArTimeValue untouched(42);
    next = untouched;
    EXPECT_FALSE(ArCronEntry(ArString(u"0 0 31 2 *")).nextTime(from, next));
    EXPECT_EQ(next.value(), 42);
}

// A cron text of the subset that every cron implementation reads alike: plain in-range values,
// ascending ranges and lists, no steps, never day of month with weekday, never all "*".
std::string standardCronText(std::mt19937& random)
{
    // Bounds in field order: minute, hour, day of month, month, weekday. Weekday stops at 6
    // because a 7 would mean Saturday here but Sunday elsewhere.
    static const int low[5] = {0, 0, 1, 1, 0};
    static const int high[5] = {59, 23, 31, 12, 6};
    std::string fields[5];
    bool restricted[5] = {};
    for (int i = 0; i < 5; ++i) {
        restricted[i] = random() % 2 == 0;
        // The day of month is settled before the weekday is reached, so a restricted day always
        // wins and the pair that ArCronEntry rejects cannot arise.
        if (i == 4 && restricted[2])
            restricted[4] = false;
    }
    if (std::none_of(restricted, restricted + 5, [](bool r) { return r; }))
        restricted[0] = true;
    for (int i = 0; i < 5; ++i) {
        if (!restricted[i]) {
            fields[i] = "*";
            continue;
        }
        std::uniform_int_distribution<int> value(low[i], high[i]);
        std::vector<int> points;
        const int items = 1 + static_cast<int>(random() % 3);
        // Two to six points are drawn; sorting and removing duplicates then makes ranges built
        // from neighbours ascend and never overlap.
        for (int k = 0; k < 2 * items; ++k)
            points.push_back(value(random));
        std::sort(points.begin(), points.end());
        points.erase(std::unique(points.begin(), points.end()), points.end());
        // Consecutive points pair up as ranges or stand alone as values.
        std::string text;
        for (size_t k = 0; k < points.size(); ++k) {
            if (!text.empty())
                text += ",";
            text += std::to_string(points[k]);
            // The increment inside the index uses up the range's end, so the loop goes on behind
            // it. Points 3, 10, 20 can become "3-10,20", "3,10-20" or "3,10,20".
            if (k + 1 < points.size() && random() % 2 == 0)
                text += "-" + std::to_string(points[++k]);
        }
        fields[i] = text;
    }
    return fields[0] + " " + fields[1] + " " + fields[2] + " " + fields[3] + " " + fields[4];
}

TEST(ArCronEntry, NextTimeAgreesWithCroniter)
{
    TzScope tz(kTzUtc);
    char folder[] = "/tmp/arcron-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string table = std::string(folder) + "/table.tsv";

    // The fixed seed repeats the same cases on each run with the same standard library, so a
    // mismatch can be reproduced.
    std::mt19937 random(20240603);
    std::uniform_real_distribution<double> when(utc(2000, 1, 1, 0, 0, 0), utc(2036, 1, 1, 0, 0, 0));
    struct Row {
        std::string text;
        double from;
        bool found;
        double next;
    };
    std::vector<Row> rows;
    // Skipped candidates add no row, so the loop goes on until 600 usable ones are collected.
    while (rows.size() < 600) {
        Row row{standardCronText(random), 0.0, false, 0.0};
        const ArCronEntry entry{ArString(row.text)};
        // With a "*" minute the seconds carry over, which other implementations do not do.
        row.from = std::floor(when(random) / 60.0) * 60.0;
        if (entry.getField(0) != nullptr)
            row.from += static_cast<double>(random() % 60);
        // Both restricted and already matching: this system goes on to the next day.
        if (entry.getField(0) != nullptr && entry.getField(1) != nullptr && entry.matches(ArTime(row.from)))
            continue;
        ArTime next;
        row.found = entry.nextTime(ArTime(row.from), next);
        row.next = next.seconds();
        rows.push_back(row);
    }
    {
        // The inner scope closes the stream, so the whole table is on disk before Python opens it.
        std::ofstream out(table);
        for (const Row& row : rows)
            out << row.text << '\t' << static_cast<int64_t>(row.from) << '\n';
    }
    // The shell passes the script in single quotes, so the Python code must not contain any
    // itself. An entry that croniter rejects prints -1 instead of nothing, which keeps the output
    // at one line per row.
    const std::string command = "TZ=UTC /usr/bin/python3 -c '\n"
                                "import sys\n"
                                "from croniter import croniter\n"
                                "for line in open(sys.argv[1]):\n"
                                "    text, start = line.rstrip(\"\\n\").split(\"\\t\")\n"
                                "    try:\n"
                                "        print(int(croniter(text, float(start)).get_next(float)))\n"
                                "    except Exception:\n"
                                "        print(-1)\n"
                                "' " +
                                table;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reading to the end before pclose matters: a child blocked on a full pipe would never exit,
    // and pclose waits for its exit.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // The import stands outside the script's try block, so a missing module ends Python with a
    // nonzero status and is caught here.
    ASSERT_EQ(::pclose(pipe), 0) << "python3-croniter is missing (tools/bootstrap installs it)";
    std::remove(table.c_str());
    ::rmdir(folder);

    std::istringstream lines(output);
    size_t compared = 0;
    // Rows and output lines are matched by position alone, so a line is read for each row,
    // including those without a result on our side.
    for (const Row& row : rows) {
        int64_t theirs = 0;
        ASSERT_TRUE(lines >> theirs) << "croniter answered " << compared << " of " << rows.size();
        ArTime from(row.from);
        if (!row.found) {
            EXPECT_EQ(theirs, -1) << row.text << " from " << text(from.format(u"%F %T").c_str());
            continue;
        }
        ++compared;
        EXPECT_EQ(static_cast<int64_t>(row.next), theirs)
            << row.text << " from " << text(from.format(u"%F %T").c_str()) << ": ours "
            << text(ArTime(row.next).format(u"%F %T").c_str()) << ", croniter "
            << text(ArTime(static_cast<double>(theirs)).format(u"%F %T").c_str());
    }
    // More than 540 of the 600 rows must have had a time to compare; otherwise a search that
    // mostly finds nothing could slip through.
    EXPECT_GT(compared, rows.size() * 9 / 10);
}

} // namespace
