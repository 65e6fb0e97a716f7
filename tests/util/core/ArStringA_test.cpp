/*
 * Pins the rules of the narrow string class, then those of its neighbours: conversions between
 * wide, UTF-8 and console text, the owning char buffer and the quoting of wide strings. Results
 * are mainly compared with literals; str() steps in where the stored length matters as well as the
 * text. A ReportCapture is set up ahead of calls whose bad input must either be reported or pass
 * silently.
 */
#include "util/core/ArStringA.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArCharBuffer.h"
#include "util/core/ArString.h"

#include <gtest/gtest.h>

#include <string>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of ArStringA and not move into the unnamed one below.
void PrintTo(const ArStringA& s, std::ostream* os) { *os << '"' << s.c_str() << '"'; }

namespace {

// Copies by the stored length, not up to the first zero, so embedded zeros and a wrong length both
// show up in a comparison.
std::string str(const ArStringA& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

TEST(ArStringA, ConstructionCopyAndAssignment)
{
    EXPECT_EQ(str(ArStringA("abc")), "abc");
    EXPECT_EQ(str(ArStringA(nullptr)), "");
    EXPECT_EQ(str(ArStringA("a\0b", int64_t{3})), std::string("a\0b", 3));
    // Both empty strings, narrow and wide, point to the same static buffer; the casts make the two
    // character pointer types comparable.
    EXPECT_EQ(static_cast<const void*>(ArStringA().c_str()), static_cast<const void*>(ArString().c_str()));
    const ArStringA a("text");
    ArStringA b(a);
    EXPECT_NE(a.c_str(), b.c_str()); // pooling off: copies are private
    b = b;
    EXPECT_EQ(b, "text");
    // A count of 2 takes only the start of the text, while -1 below means up to the terminator.
    b.assign(2, "xyz");
    EXPECT_EQ(b, "xy");
    b.assign(-1, "whole");
    EXPECT_EQ(b, "whole");
    b += '!';
    b += ArStringA("?");
    EXPECT_EQ(b, "whole!?");
    EXPECT_EQ(ArStringA("ab") + ArStringA("cd"), "abcd");
    EXPECT_EQ(ArStringA("ab") + 'c', "abc");
    EXPECT_EQ('x' + ArStringA("ab"), "xab");
    EXPECT_EQ(b.charAt(0), 'w');
    // "whole!?" has 7 characters, so index 7 is the first one outside; such an index reads as 0,
    // just like a negative one.
    EXPECT_EQ(b.charAt(7), 0);
    EXPECT_EQ(b.charAt(-1), 0);
    b.clear();
    EXPECT_TRUE(b.isEmpty());
}

TEST(ArStringA, CountsBeyondTheLimitAreReported)
{
    ReportCapture capture;
    // 2^31 is one more than an int can hold. The count is refused, not cut to fit, so the four
    // bytes of the literal are not overrun.
    EXPECT_TRUE(ArStringA("abc", int64_t{1} << 31).isEmpty());
    ArStringA s("keep");
    s.assign(int64_t{1} << 31, "abc");
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(capture.checkCount(), 2u);
}

TEST(ArStringA, SearchSubstringsAndComparisons)
{
    const ArStringA s("abcabc");
    EXPECT_EQ(s.find('c'), 2);
    // The match at 1 lies before the start index and is skipped, which leaves the one at 4.
    EXPECT_EQ(s.find("bc", 2), 4);
    EXPECT_EQ(s.find('a', 6), -1);
    EXPECT_EQ(s.find("a", -1), -1);
    EXPECT_EQ(s.findLast('b'), 4);
    EXPECT_EQ(s.findLast('x'), -1);
    EXPECT_EQ(s.findLast(""), 0);
    // Matches may overlap: "aa" fits at 0, 1 and 2, and the last start wins.
    EXPECT_EQ(ArStringA("aaaa").findLast("aa"), 2);

    // A count of -1 means the rest of the text; other negative counts, such as the -2 below, give
    // an empty text.
    EXPECT_EQ(ArStringA("abc").mid(1, -1), "bc");
    EXPECT_EQ(ArStringA("abc").mid(-1, 2), ""); // a negative start gives the empty text
    EXPECT_EQ(ArStringA("abc").mid(4), "");
    EXPECT_EQ(ArStringA("abc").mid(1, -2), "");
    EXPECT_EQ(ArStringA("abc").left(10), "abc");
    EXPECT_EQ(ArStringA("abc").left(2), "ab");
    EXPECT_EQ(ArStringA("abc").left(-2), "");

    EXPECT_TRUE(ArStringA("abc") < ArStringA("abd"));
    EXPECT_TRUE(ArStringA("ab") < "abc");
    // As a signed char 0xe9 would be -23 and sort before 'z' (122); as an unsigned byte it is 233.
    EXPECT_TRUE("\xe9" > ArStringA("z")); // bytes compare unsigned
    EXPECT_TRUE(ArStringA("x") != "y");
    EXPECT_TRUE(ArStringA("abc").equals(ArStringA("abc")));
    EXPECT_TRUE(ArStringA("HeLLo").equalsIgnoreCase(ArStringA("hello")));
    EXPECT_FALSE(ArStringA("hello").equalsIgnoreCase(ArStringA("hellp")));
}

TEST(ArStringA, EditsInPlace)
{
    ArStringA t(" \t padded \r\n");
    t.trim();
    EXPECT_EQ(t, "padded");

    struct Case {
        const char* in;
        std::string out;
    } decodes[] = {{"a%20b", "a b"}, {"%41%", "A%"}, {"100%", "100%"}, {"x%00y", "x"}, {"%e9", "\xe9"}};
    // An incomplete escape stays as it is, so "%41%" becomes "A%". A decoded zero ends the text:
    // "x%00y" has length 1 afterwards, which str() would reveal if the length were left stale.
    for (const Case& c : decodes) {
        ArStringA s(c.in);
        s.urlDecode();
        EXPECT_EQ(str(s), c.out) << c.in;
    }

    const ArStringA original("a.b.c");
    ArStringA r(original);
    r.replaceChar(".", "/");
    EXPECT_EQ(r, "a/b/c");
    EXPECT_EQ(original, "a.b.c");
    // An empty replacement changes nothing; it does not delete the character.
    r.replaceChar("/", "");
    EXPECT_EQ(r, "a/b/c");
}

TEST(ArStringA, Numbers)
{
    EXPECT_EQ(ArStringA(" -42x").toInt(), -42);
    // Values beyond the int range stop at its maximum instead of wrapping.
    EXPECT_EQ(ArStringA("99999999999").toInt(), 2147483647);
    EXPECT_EQ(ArStringA("99999999999").toInt64(), 99999999999LL);
    EXPECT_DOUBLE_EQ(ArStringA("2.5").toDouble(), 2.5);
    EXPECT_EQ(ArStringA::fromShort(-5), "-5");
    EXPECT_EQ(ArStringA::fromInt(-2147483647 - 1), "-2147483648");
    EXPECT_EQ(ArStringA::fromUInt(7u), "7");
    EXPECT_EQ(ArStringA::fromInt64(-1), "-1");
    EXPECT_EQ(ArStringA::fromUInt64(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(ArStringA::fromPointer(reinterpret_cast<const void*>(0xff)), "0xff");
}

TEST(ArStringConversions, Utf8AndConsoleText)
{
    EXPECT_EQ(ArString(u"caf\u00e9 \u20ac").toUTF8(), "caf\xc3\xa9 \xe2\x82\xac");
    // A lone surrogate is encoded like an ordinary unit, as three bytes, and is neither rejected
    // nor replaced.
    EXPECT_EQ(ArString(u"\xd800").toUTF8(), "\xed\xa0\x80"); // units one by one
    EXPECT_TRUE(ArString().toUTF8().isEmpty());
    EXPECT_STREQ(ArString(u"\u00e9").toOEM().c_str(), "\xc3\xa9");

    // Malformed bytes in the conversions below give an empty text without a report, which the last
    // check of this test confirms.
    ReportCapture capture;
    EXPECT_EQ(ArString::fromOEM(ArCharBuffer("\xc3\xa9")), u"\u00e9");
    EXPECT_TRUE(ArString::fromOEM(ArCharBuffer("\xc3(")).isEmpty());
    EXPECT_EQ(ArStringA::fromOEM(ArCharBuffer("ok\xc3\xa9")), "ok\xc3\xa9");
    EXPECT_TRUE(ArStringA::fromOEM(ArCharBuffer("\xff")).isEmpty());
    EXPECT_STREQ(ArCharBuffer::fromUTF8(ArStringA("\xe2\x82\xac")).c_str(), "\xe2\x82\xac");
    // C0 80 is an overlong form of zero and not valid UTF-8.
    EXPECT_STREQ(ArCharBuffer::fromUTF8("\xc0\x80").c_str(), "");
    EXPECT_TRUE(capture.checks().empty());
}

TEST(ArCharBuffer, OwnsACopy)
{
    char text[] = "value";
    ArCharBuffer a(text);
    text[0] = 'X';
    EXPECT_STREQ(a.c_str(), "value");
    ArCharBuffer b(a);
    EXPECT_NE(a.c_str(), b.c_str());
    ArCharBuffer c;
    EXPECT_STREQ(c.c_str(), "");
    c = b;
    EXPECT_STREQ(c.c_str(), "value");
    c = c;
    EXPECT_STREQ(c.c_str(), "value");
    ArCharBuffer d(std::move(c));
    EXPECT_STREQ(d.c_str(), "value");
    // A moved-from buffer still has to return a readable empty text, not null.
    EXPECT_STREQ(c.c_str(), ""); // NOLINT(bugprone-use-after-move)
    EXPECT_STREQ(ArCharBuffer(nullptr).c_str(), "");
}

TEST(ArStringEscapeQuotes, EnclosedAndPlainTexts)
{
    // The result tells whether an unescaped special was found outside enclosing quotes, or the
    // incoming flag was set. An empty text or an empty set of specials gives false even with the
    // flag set.
    struct Case {
        const char16_t* in;
        const char16_t* specials;
        bool incoming;
        const char16_t* out;
        bool result;
    } cases[] = {
        {u"\"a\"b\"", u",", false, u"\"a\\\"b\"", false},   // enclosed: only the inner quote
        {u"a,b", u",", false, u"a,b", true},                 // plain text holding a special
        {u"\"a,b\"", u",", false, u"\"a,b\"", false},         // enclosed: specials do not count
        {u"\"a,b\"", u",", true, u"\"a,b\"", true},           // the incoming flag stays
        {u"say \"hi\"", u",", false, u"say \\\"hi\\\"", false}, // not enclosed: every quote
        {u"a\\\"b", u",", false, u"a\\\"b", false},            // already escaped
        {u"a\\,b", u",", false, u"a\\,b", false},              // an escaped special
        {u"", u",", true, u"", false},                         // empty text
        {u"a,b", u"", true, u"a,b", false},                    // empty set
        {u"\"", u",", false, u"\"", false},                    // one quote encloses itself
    };
    for (const Case& c : cases) {
        ArString s(c.in);
        // The call edits s in place, so the flag and the text are checked separately.
        EXPECT_EQ(s.escapeQuotes(ArString(c.specials), c.incoming), c.result) << ArString(c.in).toUTF8().c_str();
        EXPECT_EQ(s, c.out) << ArString(c.in).toUTF8().c_str();
    }
}

} // namespace
