/*
 * Checks the functions that turn log settings and event data into the text of a log line. Tables
 * map fields and events to indices; parseFields and parseEvents turn setting texts into
 * collections of such indices, and fieldsHeader and recordBody turn a field list into a header and
 * a record with the same column order. Other functions clean, quote or mark single values.
 * Expected indices and strings are written out literally, so renumbering a table breaks several
 * tests at once.
 */
#include "util/logsvc/QrvLogFields.h"

#include "tests/util/log/MapRecord.h"
#include "util/log/IQrvLogRecord.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

std::vector<int> allFields()
{
    std::vector<int> v;
    for (int i = 0; i < QrvLogFields::kFieldCount; ++i)
        v.push_back(i);
    return v;
}

} // namespace

TEST(QrvLogFields, TablesAndMaps)
{
    EXPECT_EQ(u8(QrvLogFields::fieldName(0)), "x-event");
    EXPECT_EQ(u8(QrvLogFields::fieldName(43)), "x-comment");
    EXPECT_EQ(u8(QrvLogFields::fieldName(58)), "x-sprotection-ver");
    // Index 59 follows the last name checked above and -1 precedes the first; both give an empty
    // name.
    EXPECT_EQ(u8(QrvLogFields::fieldName(59)), "");
    EXPECT_EQ(u8(QrvLogFields::fieldName(-1)), "");
    // Every field name maps back to its own index.
    for (int i = 0; i < QrvLogFields::kFieldCount; ++i)
        EXPECT_EQ(QrvLogFields::fieldIndex(QrvLogFields::fieldName(i)), i) << i;
    EXPECT_EQ(QrvLogFields::fieldIndex(ArString(u"X-EVENT")), -1); // case-sensitive

    // x-event and x-category texts: "seek" twice, 30 and 31 empty, 45 without a category.
    EXPECT_EQ(u8(QrvLogFields::eventName(13)), "seek");
    EXPECT_EQ(u8(QrvLogFields::eventName(15)), "seek");
    EXPECT_EQ(u8(QrvLogFields::eventCategory(15)), "stream");
    EXPECT_EQ(u8(QrvLogFields::eventName(30)), "");
    EXPECT_EQ(u8(QrvLogFields::eventCategory(30)), "");
    EXPECT_EQ(u8(QrvLogFields::eventName(45)), "app-whitelist");
    EXPECT_EQ(u8(QrvLogFields::eventCategory(45)), "");
    EXPECT_EQ(u8(QrvLogFields::eventName(27)), "app-start");
    EXPECT_EQ(u8(QrvLogFields::eventCategory(27)), "application");
    // The later index wins.
    EXPECT_EQ(QrvLogFields::eventIndex(ArString(u"seek")), 15);
    // 30 and 31 both have an empty name, so an empty text finds the later one, 31, while an
    // unknown name gives -1.
    EXPECT_EQ(QrvLogFields::eventIndex(ArString()), 31);
    EXPECT_EQ(QrvLogFields::eventIndex(ArString(u"auth-record")), 40);
    EXPECT_EQ(QrvLogFields::eventIndex(ArString(u"nope")), -1);
}

// A header is "#Fields: ", the names joined by the delimiter, then the terminator, with no
// delimiter after the last name. x-category (1) comes before x-event (0), so column order follows
// the list and not the index.
TEST(QrvLogFields, Defaults)
{
    EXPECT_EQ(
        u8(QrvLogFields::fieldsHeader(QrvLogFields::defaultFields(), ArString(u"\t"), ArString(u"\r\n"))),
        "#Fields: x-category\tx-event\tdate\ttime\tx-status\tc-ip\tcs-bytes\tsc-bytes\tc-connect-type\t"
        "x-sname\tx-file-size\tx-file-length\tcs-stream-bytes\tsc-stream-bytes\tx-service-name\r\n");
    const std::set<int> events = QrvLogFields::defaultEvents();
    EXPECT_EQ(events, (std::set<int>{0, 1, 2, 4, 5, 7, 9, 10, 16, 17, 18, 25, 26, 32, 33, 34, 35, 40}));
    EXPECT_EQ(
        u8(QrvLogFields::fieldsHeader(QrvLogFields::diagnosticFields(), ArString(u"\t"), ArString(u"\n"))),
        "#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\n");
}

// The setting is split at ";", blanks around a name are trimmed, and unknown or empty elements are
// skipped. Unless the extra is disabled, x-comment (43) is appended when not yet there:
// "c-ip;date" gives 16, 2, 43, while "*" still holds it once. Repeated names stay repeated.
TEST(QrvLogFields, FieldsSetting)
{
    struct Case {
        const char16_t* text;
        bool disableExtra;
        bool replaced;
        std::vector<int> list;
    } cases[] = {
        {u"*", false, true, allFields()},
        {u"c-ip;date", false, true, {16, 2, 43}},
        {u"c-ip;date", true, true, {16, 2}},
        {u" date ; ;no-such-field;  time", false, true, {2, 3, 43}},
        {u"date;date", true, true, {2, 2}},
        {u"date;*;time", false, true, allFields()},
        {u"", false, true, {43}},          // an empty element still gets x-comment
        {u"unknown", true, false, {1, 0}}, // nothing known and no extra: unchanged
        {u"", true, false, {1, 0}},
    };
    for (const Case& c : cases) {
        // No case produces the order {1, 0}, so an untouched list can be told from a replaced one.
        std::vector<int> list{1, 0};
        EXPECT_EQ(QrvLogFields::parseFields(ArString(c.text), c.disableExtra, list), c.replaced)
            << u8(ArString(c.text));
        EXPECT_EQ(list, c.list) << u8(ArString(c.text));
    }
}

// A name selects every event that bears it, so "seek" gives 13 and 15, although eventIndex returns
// just 15. Names match whole: "client-seek" gives 14 alone. The empty element in " play ;; stop"
// is skipped and does not select 30 and 31, whose names are empty.
TEST(QrvLogFields, EventsSetting)
{
    std::set<int> all;
    for (int i = 0; i < QrvLogFields::kEventCount; ++i)
        all.insert(i);
    struct Case {
        const char16_t* text;
        bool replaced;
        std::set<int> events;
    } cases[] = {
        {u"seek", true, {13, 15}},         {u"client-seek", true, {14}},    {u"*;play;bogus", true, all},
        {u" play ;; stop", true, {7, 16}}, {u"bogus;other", false, {1, 2}}, {u"", false, {1, 2}},
    };
    for (const Case& c : cases) {
        std::set<int> events{1, 2};
        EXPECT_EQ(QrvLogFields::parseEvents(ArString(c.text), events), c.replaced) << u8(ArString(c.text));
        EXPECT_EQ(events, c.events) << u8(ArString(c.text));
    }
}

// One character between apostrophes is unwrapped, and of a longer bare value the first character
// counts, so "|x" gives "|". Letters, digits, quotes, "-", ".", ":" and the backslash leave the
// old delimiter in place; several of them occur inside dates, times and addresses, where they
// would split a value into two columns.
TEST(QrvLogFields, DelimiterSetting)
{
    struct Case {
        const char16_t* value;
        const char* delimiter; // what a tab delimiter becomes
    } cases[] = {
        {u"','", ","}, {u"'ab'", "\t"}, {u"''", "\t"}, {u"", "\t"},  {u" ", " "},   {u"\t", "\t"},
        {u";", ";"},   {u"|x", "|"},    {u"a", "\t"},  {u"7", "\t"}, {u"\"", "\t"}, {u"-", "\t"},
        {u".", "\t"},  {u":", "\t"},    {u"\\", "\t"}, {u"'", "\t"}, {u"é", "\t"},  {u"'|'", "|"},
    };
    for (const Case& c : cases) {
        ArString delimiter(u"\t");
        QrvLogFields::pickDelimiter(ArString(c.value), delimiter);
        EXPECT_EQ(u8(delimiter), c.delimiter) << u8(ArString(c.value));
    }
}

// The mark is a level letter, the category padded to three digits and the id padded to four,
// printed as a signed 32-bit number. 7 and 12 give 007 and 0012; 0xC00004FF is 3221226751, which
// less 4294967296 prints as -1073740545. Levels outside 1 to 5 get an underscore.
TEST(QrvLogFields, StatusMark)
{
    struct Case {
        int level, category;
        // Unsigned, because 0xC00004FF does not fit an int and the braces would refuse the
        // narrowing.
        uint32_t id;
        const char* text;
    } cases[] = {
        {1, 258, 0x40000495, "(i)2581073742997"},
        {3, 258, 0xC00004FF, "(e)258-1073740545"},
        {4, 0, 0, "(d)0000000"},
        {2, 7, 12, "(w)0070012"},
        {5, 1, 1, "(s)0010001"},
        {0, 1, 1, "(_)0010001"},
        {6, 1, 1, "(_)0010001"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(u8(QrvLogFields::statusMark(c.level, c.category, c.id)), c.text);
}

// One CR, LF or delimiter becomes one space, so "\r\n" leaves two and the length stays the same.
// With a comma as delimiter a tab is ordinary text and stays.
TEST(QrvLogFields, NeutraliseBreaksAndDelimiters)
{
    ArString text(u"peer\r\nforged line\tcolumn");
    QrvLogFields::neutraliseText(text, ArString(u"\t"));
    EXPECT_EQ(u8(text), "peer  forged line column");

    ArString comma(u"a,b\tc");
    QrvLogFields::neutraliseText(comma, ArString(u","));
    EXPECT_EQ(u8(comma), "a b\tc");

    // A quoted field keeps its delimiter (it stays in its column) but not its line breaks.
    ArString quoted(u"\"a\tb\nc\"");
    QrvLogFields::neutraliseField(quoted, ArString(u"\t"));
    EXPECT_EQ(u8(quoted), "\"a\tb c\"");
    ArString bare(u"a\tb\rc");
    QrvLogFields::neutraliseField(bare, ArString(u"\t"));
    EXPECT_EQ(u8(bare), "a b c");
    ArString clean(u"plain");
    QrvLogFields::neutraliseField(clean, ArString(u"\t"));
    EXPECT_EQ(u8(clean), "plain");
}

// quote returns whether it enclosed the field, not whether it changed it: with the switch off,
// inner quotes are still escaped and the result is false. An empty or already enclosed field is
// left alone, even an empty one that is forced.
TEST(QrvLogFields, QuoteAndEscapeSwitches)
{
    const ArString tab(u"\t");
    struct Case {
        const char16_t* in;
        bool force, on, result;
        const char* out;
    } cases[] = {
        {u"a b", false, true, true, "\"a b\""},
        {u"a b", false, false, false, "a b"},                           // switch off: not enclosed
        {u"say \"hi\" now", false, false, false, "say \\\"hi\\\" now"}, // inner quotes escaped anyway
        {u"a\tb", false, true, true, "\"a\tb\""},
        {u"plain", false, true, false, "plain"},
        {u"plain", true, true, true, "\"plain\""},
        {u"\"a b\"", false, true, false, "\"a b\""}, // already enclosed
        {u"", true, true, false, ""},
    };
    for (const Case& c : cases) {
        ArString field(c.in);
        EXPECT_EQ(QrvLogFields::quote(field, c.force, c.on, tab), c.result) << u8(ArString(c.in));
        EXPECT_EQ(u8(field), c.out) << u8(ArString(c.in));
    }
    // A comma delimiter is special, a tab then is not.
    ArString comma(u"a,b");
    EXPECT_TRUE(QrvLogFields::quote(comma, false, true, ArString(u",")));
    ArString tabbed(u"a\tb");
    EXPECT_FALSE(QrvLogFields::quote(tabbed, false, true, ArString(u",")));

    ArString url(u"/a b?c");
    EXPECT_FALSE(QrvLogFields::escape(url, false));
    EXPECT_EQ(u8(url), "/a b?c");
    EXPECT_TRUE(QrvLogFields::escape(url, true));
    EXPECT_EQ(u8(url).find(' '), std::string::npos);
    EXPECT_NE(u8(url).find("%20"), std::string::npos);
}

namespace {

} // namespace

// Fields 0 and 1 come from the event index, 2 to 4 from the date, time and zone arguments, and 16,
// 20 and 23 from the record's values. Columns follow the list, so {1, 0, ...} with event 15 starts
// with "stream" and "seek". A value the record lacks becomes "-", which keeps its column in place.
TEST(QrvLogFields, RecordBody)
{
    const ArString tab(u"\t"), date(u"2026-12-31"), time(u"12:00:00"), tz(u"CET");
    MapRecord record;
    // A record without c-ip ends in the delimiter and "-".
    EXPECT_EQ(u8(QrvLogFields::recordBody({0, 2, 16}, 7, date, time, tz, record, false, 0, 0, 0, 0, tab)),
              "play\t2026-12-31\t-");

    record.values[16] = u"10.0.0.1";
    record.values[20] = u"/x\r\ny\tz";     // a forged break and a column shift
    record.values[23] = u"\"Agent\tOne\""; // quoted: its delimiter stays
    EXPECT_EQ(u8(QrvLogFields::recordBody({1, 0, 3, 4, 16, 20, 23}, 15, date, time, tz, record, false, 0, 0,
                                          0, 0, tab)),
              "stream\tseek\t12:00:00\tCET\t10.0.0.1\t/x  y z\t\"Agent\tOne\"");
    // With the flag true and event 36 the address gains "(auth)"; field 5 has no value here and
    // gives "-".
    EXPECT_EQ(u8(QrvLogFields::recordBody({16, 5}, 36, date, time, tz, record, true, 0, 0, 0, 0, tab)),
              "10.0.0.1(auth)\t-");
    // Event 30 has neither name nor category.
    EXPECT_EQ(u8(QrvLogFields::recordBody({0, 1}, 30, date, time, tz, record, false, 0, 0, 0, 0, tab)), "\t");
}

// The six columns match diagnosticFields: date, time, the number passed third, the status mark,
// the message and a closing "-". The message has breaks and delimiters replaced as by
// neutraliseText, so "a\r\nb\tc" cannot start a new line or add a column.
TEST(QrvLogFields, DiagnosticBody)
{
    const ArString tab(u"\t"), date(u"2026-12-31"), time(u"23:59:59");
    EXPECT_EQ(u8(QrvLogFields::diagnosticBody(date, time, 42, 1, 258, 0x40000495, ArString(u"started"), tab)),
              "2026-12-31\t23:59:59\t42\t(i)2581073742997\tstarted\t-");
    EXPECT_EQ(u8(QrvLogFields::diagnosticBody(date, time, 42, 3, 258, 0xC00004FF, ArString(u"bad"), tab)),
              "2026-12-31\t23:59:59\t42\t(e)258-1073740545\tbad\t-");
    EXPECT_EQ(u8(QrvLogFields::diagnosticBody(date, time, 7, 4, 0, 0, ArString(u"a\r\nb\tc"), tab)),
              "2026-12-31\t23:59:59\t7\t(d)0000000\ta  b c\t-");
}
