/*
 * Runs the string class through construction, assignment, editing, searching, number conversion,
 * formatting and moves, and compares the outcome with literals or, for the 17-digit doubles, with
 * coreutils' printf. Many tests walk a table of inputs, build a fresh string for a row, make one
 * call and compare the text. Who owns a buffer is observed from outside, through the address from
 * c_str() and the flag that ArStringPool gives for it. Refused input does not throw in these
 * tests: it leaves an empty or unchanged text and a report, which a ReportCapture created before
 * the call collects.
 */
#include "util/core/ArString.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArUtf8.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the global
// namespace next to ArString. Inside the unnamed namespace below it would not be found, and
// failures would print raw bytes instead of the text.
void PrintTo(const ArString& s, std::ostream* os) { *os << '"' << ArUtf8::toStd(s.c_str()) << '"'; }

namespace {

// Copies by length() and not up to the first zero, so an embedded zero and whatever follows it
// take part in the comparison.
std::u16string str(const ArString& s) { return std::u16string(s.c_str(), static_cast<size_t>(s.length())); }

// Reads the pool's flag for the buffer behind the string. The tests rely on two values: 1 for a
// private copy and 3 for the shared empty text.
int flagOf(const ArString& s) { return ArStringPool::flag(s.c_str()); }

TEST(ArString, ConstructionFromUtf16Utf8AndCopy)
{
    EXPECT_EQ(str(ArString(u"abc")), u"abc");
    EXPECT_EQ(str(ArString(static_cast<const char16_t*>(nullptr))), u"");
    // The explicit int64_t selects the counted constructor, which cuts the text after three units.
    EXPECT_EQ(str(ArString(u"abcdef", int64_t{3})), u"abc");
    EXPECT_EQ(str(ArString(u'x')), u"x");
    // The bytes C3 A9 become one unit: 0x03 << 6 | 0x29 = 0xE9. The result has five units although
    // the input has six bytes.
    EXPECT_EQ(str(ArString("h\xc3\xa9llo")), u"h\u00e9llo");
    // Only the count carries the zero and "def" into the string. The expected value needs its own
    // count of 7 for the same reason.
    EXPECT_EQ(str(ArString("abc\0def", int64_t{7})), std::u16string(u"abc\0def", 7));
    EXPECT_EQ(str(ArString(std::string("\xe2\x82\xac"))), u"\u20ac");

    const ArString a(u"text");
    const ArString b(a);
    EXPECT_EQ(b, a);
    EXPECT_NE(a.c_str(), b.c_str()); // with pooling off a copy is private
    EXPECT_EQ(flagOf(b), 1);

    // Every empty text shares one buffer.
    EXPECT_EQ(ArString().c_str(), ArString(u"").c_str());
    EXPECT_EQ(ArString().c_str(), ArString("").c_str());
    EXPECT_EQ(flagOf(ArString()), 3);
}

TEST(ArString, BadUtf8GivesTheEmptyTextAndIsReported)
{
    ReportCapture capture;
    const int previous = arreport::verboseLevel();
    // The traces checked below are expected at this level. The level is not tied to the test's
    // lifetime, so the previous one is kept for putting back.
    arreport::setVerboseLevel(4);
    // C3 announces a two-byte sequence, but "(" is 0x28 and no continuation byte, so the whole
    // text is refused and not just the bad part.
    EXPECT_TRUE(ArString("a\xc3(").isEmpty());
    EXPECT_TRUE(ArString("\xf0\x9f\x98\x80").isEmpty()); // UCS-2 only
    EXPECT_TRUE(ArString("abc", int64_t{-1}).isEmpty());
    ArString s(u"keep");
    // A failed append keeps the old text, while the failed assignAUTF8-style call that follows
    // leaves the string empty. Callers have to tell the two outcomes apart.
    s += "\xff";
    EXPECT_EQ(s, u"keep");
    s.assignUTF8("\x80");
    EXPECT_TRUE(s.isEmpty());
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // raised level to the tests that run later.
    arreport::setVerboseLevel(previous);
    const auto traces = capture.traces();
    // Five refused inputs give five traces in call order: three constructions, the append, the
    // assignment. Index 2 is therefore the negative length.
    ASSERT_EQ(traces.size(), 5u);
    EXPECT_EQ(traces[2], u"ERROR:  Possible loss of data, value of argument:iLength is not in safe limits,!!!");
    // Searching backwards from position 0 can match only at position 0, so this tests for a prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(traces[0].rfind(u"Error during UTF-8 conversion!!! 3: ", 0), 0u);
}

TEST(ArString, LengthGuardOnCountedConstruction)
{
    // A length outside 32 bits is an overflow report; the string stays empty.
    ReportCapture capture;
    // These lengths lie one step outside the 32-bit range: 2^31 is 2147483648 against a maximum of
    // 2147483647, and -2^31 - 1 is one below the minimum. The report names the side in its first
    // parameter.
    EXPECT_TRUE(ArString(u"abc", int64_t{1} << 31).isEmpty());
    EXPECT_TRUE(ArString(u"abc", -(int64_t{1} << 31) - 1).isEmpty());
    const std::vector<ReportCapture::Event> events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].id, msgid::kConversionOverflow);
    EXPECT_EQ(events[0].params.at(0), u" Positive ");
    EXPECT_EQ(events[1].params.at(0), u" Negative ");
    ASSERT_EQ(capture.checkCount(), 2u);
    EXPECT_EQ(capture.checks()[0].file, "util/core/TypeConvertor.cpp");
}

TEST(ArString, CopyOnWriteLeavesTheOriginalUnchanged)
{
    const ArString original(u"Hello World");
    ArString copy(original);
    // Three different editing calls run on the copy before the original is looked at. The text
    // goes from "HELLO WORLD" to "HELLO WORLD!" to "HELL0 W0RLD!".
    copy.toUpper();
    copy += u"!";
    copy.replaceChar(u"O", u"0");
    EXPECT_EQ(original, u"Hello World");
    EXPECT_EQ(copy, u"HELL0 W0RLD!");

    ArString assigned;
    assigned = original;
    // There is no percent sign to decode, so this call leaves the text as it is; remove(0, 6) then
    // drops "Hello " from the assigned string alone.
    assigned.urlDecode();
    assigned.remove(0, 6);
    EXPECT_EQ(original, u"Hello World");
    EXPECT_EQ(assigned, u"World");
}

TEST(ArString, AssignmentReusesAPrivateBufferWithRoom)
{
    // The buffer made for ten units has room for 30, so assigning up to that length must keep the
    // address. The append test below finds the same limit, with its first move at 31.
    ArString s(u"0123456789");
    const char16_t* buffer = s.c_str();
    const ArString thirty(u"abcdefghijklmnopqrstuvwxyz1234");
    s = thirty; // 30 units: in place
    EXPECT_EQ(s.c_str(), buffer);
    // The source is the target's own buffer here. An assignment that cleared or released the
    // buffer before copying would lose the text.
    s = s; // self-assignment
    EXPECT_EQ(s, u"abcdefghijklmnopqrstuvwxyz1234");
    s = u"abcdefghijklmnopqrstuvwxyz12345"; // 31 units: a new buffer
    EXPECT_NE(s.c_str(), buffer);
    s = static_cast<const char16_t*>(nullptr);
    EXPECT_TRUE(s.isEmpty());
    s = 'A';
    EXPECT_EQ(s, u"A");
    // Where char is signed this value is -23. The unit must come out as 0x00E9 and not as the
    // sign-extended 0xFFE9.
    s = static_cast<char>(0xE9); // Latin-1
    EXPECT_EQ(str(s), u"\u00e9");
    s += static_cast<char>(0xFF);
    EXPECT_EQ(str(s), u"\u00e9\u00ff");
    // A narrow string is read as UTF-8, whereas the single chars above are taken as Latin-1. The
    // two bytes C3 A9 therefore give one unit, not two.
    s = "caf\xc3\xa9";
    EXPECT_EQ(str(s), u"caf\u00e9");
    s.clear();
    EXPECT_EQ(flagOf(s), 3);
}

TEST(ArString, AppendsGrowInPlaceBetweenTheCapacitySteps)
{
    ArString s;
    const char16_t* before = nullptr;
    std::vector<int> moves;
    for (int len = 1; len <= 96; ++len) {
        before = s.c_str();
        s += u'a';
        // The step from length 0 to 1 leaves the shared empty buffer for a private one. That is a
        // change of address but not growth, so it is left out.
        if (len > 1 && s.c_str() != before)
            moves.push_back(len);
    }
    // The moves come 32 units apart, at 31, 63 and 95. Between them an append must write into the
    // existing buffer.
    EXPECT_EQ(moves, (std::vector<int>{31, 63, 95}));
    EXPECT_EQ(s.length(), 96);
    EXPECT_EQ(s.byteLength(), 192);
}

TEST(ArString, ConcatenationForms)
{
    const ArString a(u"ab"), b(u"cd");
    EXPECT_EQ(a + b, u"abcd");
    EXPECT_EQ(a + u"x", u"abx");
    EXPECT_EQ(u"x" + a, u"xab");
    // A null pointer on either side of + counts as empty text.
    EXPECT_EQ(a + static_cast<const char16_t*>(nullptr), u"ab");
    EXPECT_EQ(static_cast<const char16_t*>(nullptr) + a, u"ab");
    EXPECT_EQ(a + u'!', u"ab!");
    EXPECT_EQ(u'!' + a, u"!ab");
    ArString s(u"x");
    // The text to append lies in the buffer being extended, so its length must be taken before
    // anything is written. "x" becomes "xx", and the counted append then adds only "yz".
    s += s;
    s.append(u"yzw", 2);
    s += static_cast<const char16_t*>(nullptr);
    EXPECT_EQ(s, u"xxyz");
}

TEST(ArString, AccessAndComparison)
{
    const ArString s(u"abc");
    EXPECT_EQ(s.charAt(0), u'a');
    // The index one past the end, a negative index and any index into an empty string give 0 and
    // not an error.
    EXPECT_EQ(s.charAt(3), 0);
    EXPECT_EQ(s.charAt(-1), 0);
    EXPECT_EQ(ArString().charAt(0), 0);
    EXPECT_TRUE(ArString().isEmpty());

    struct Case {
        const char16_t* a;
        const char16_t* b;
        // compare() has to return exactly -1, 0 or 1. The operators below are checked against the
        // sign of the same number, so a row covers all the forms at once.
        int order;
    } cases[] = {
        {u"abc", u"abc", 0},   {u"abc", u"abd", -1}, {u"ab", u"abc", -1},
        {u"", u"a", -1},       {u"\uffff", u"a", 1}, {u"\u00e9", u"z", 1}, // unsigned units
    };
    for (const Case& c : cases) {
        const ArString x(c.a), y(c.b);
        EXPECT_EQ(x.compare(c.b), c.order) << str(x).size();
        EXPECT_EQ(x == y, c.order == 0);
        EXPECT_EQ(x != y, c.order != 0);
        EXPECT_EQ(x < y, c.order < 0);
        EXPECT_EQ(x > y, c.order > 0);
        EXPECT_EQ(x <= y, c.order <= 0);
        EXPECT_EQ(x >= y, c.order >= 0);
        EXPECT_EQ(x < c.b, c.order < 0);
        // Literals appear on the left as well, which takes operators that are not members of the
        // string.
        EXPECT_EQ(c.a < y, c.order < 0);
        EXPECT_EQ(c.a == y, c.order == 0);
        EXPECT_EQ(x.equals(y), c.order == 0);
    }

    EXPECT_TRUE(ArString(u"HeLLo \u00c9").equalsIgnoreCase(u"hello \u00e9"));
    EXPECT_TRUE(ArString(u"abc").equalsIgnoreCase(ArString(u"ABC")));
    EXPECT_FALSE(ArString(u"abc").equalsIgnoreCase(u"abd"));
    EXPECT_LT(ArString(u"abc").compareIgnoreCase(u"ABD"), 0);
    // An unpaired surrogate is not a character that has a case, yet it must still compare equal to
    // itself.
    EXPECT_EQ(ArString(u"\xd800").compareIgnoreCase(u"\xd800"), 0);
}

TEST(ArString, Searching)
{
    const ArString s(u"abcabc");
    EXPECT_EQ(s.find(u'c'), 2);
    EXPECT_EQ(s.find(u'c', 3), 5);
    // A start at the length finds nothing, and a negative start is refused instead of being moved
    // up to 0.
    EXPECT_EQ(s.find(u'c', 6), -1);
    EXPECT_EQ(s.find(u'c', -1), -1);
    EXPECT_EQ(s.find(u"bc"), 1);
    EXPECT_EQ(s.find(u"bc", 2), 4);
    // An empty pattern matches at the start position, except in an empty string, where the result
    // is -1.
    EXPECT_EQ(s.find(u"", 3), 3);
    EXPECT_EQ(s.find(u"x"), -1);
    EXPECT_EQ(ArString().find(u""), -1);
    EXPECT_EQ(s.findLast(u'a'), 3);
    EXPECT_EQ(s.findLast(u'x'), -1);
    // Matches may overlap: "aa" also fits at 0 and 1, and the last place is 2.
    EXPECT_EQ(ArString(u"aaaa").findLast(u"aa"), 2);
    EXPECT_EQ(s.findLast(u"abc"), 3);
    EXPECT_EQ(s.findLast(u"x"), -1);
    // For an empty or null pattern the result is 0, not the length, so a 0 from findLast does not
    // prove that something was found.
    EXPECT_EQ(s.findLast(u""), 0);
    EXPECT_EQ(ArString().findLast(u""), 0);
    EXPECT_EQ(s.findLast(static_cast<const char16_t*>(nullptr)), 0);
}

TEST(ArString, MidAndLeft)
{
    const ArString s(u"abcdef");
    struct Case {
        // A count of -1 means up to the end, while -2 gives the empty text. Too large a count is
        // cut, so (2, 100) gives "cdef"; a start that is negative, at the end or beyond it gives
        // the empty text.
        int start, count;
        const char16_t* expected;
    } mids[] = {{2, -1, u"cdef"}, {7, 1, u""}, {2, 100, u"cdef"}, {0, 0, u""}, {6, -1, u""},
                {-1, 2, u""},     {1, -2, u""}, {1, 3, u"bcd"}};
    for (const Case& c : mids)
        EXPECT_EQ(s.mid(c.start, c.count), c.expected) << c.start << "," << c.count;
    EXPECT_TRUE(ArString().mid(0, -1).isEmpty());

    struct LeftCase {
        // Again -1 stands for the whole text, other negative numbers give nothing, and 10 is cut
        // to the six units there are.
        int n;
        const char16_t* expected;
    } lefts[] = {{10, u"abcdef"}, {-1, u"abcdef"}, {0, u""}, {-2, u""}, {3, u"abc"}};
    for (const LeftCase& c : lefts)
        EXPECT_EQ(s.left(c.n), c.expected) << c.n;
    EXPECT_TRUE(ArString().left(-1).isEmpty());
}

TEST(ArString, RemoveAndRemoveFirst)
{
    struct Case {
        // A count past the end is cut, so (4, 10) leaves "abcd". A negative position leaves the
        // text alone even if the range would reach into it, as with (-1, 2), and so does a count
        // of zero or less.
        int pos, count;
        const char16_t* expected;
    } cases[] = {{1, 2, u"adef"}, {4, 10, u"abcd"}, {10, 1, u"abcdef"}, {0, 6, u""},
                 {2, 0, u"abcdef"}, {2, -3, u"abcdef"}, {-1, 2, u"abcdef"}, {-100, 100, u"abcdef"}};
    for (const Case& c : cases) {
        ArString s(u"abcdef");
        s.remove(c.pos, c.count);
        EXPECT_EQ(s, c.expected) << c.pos << "," << c.count;
        EXPECT_EQ(s.length(), static_cast<int>(std::u16string(c.expected).size()));
    }

    ArString s(u"a--b--c");
    EXPECT_TRUE(s.removeFirst(u"--"));
    EXPECT_EQ(s, u"ab--c");
    // This call returns false although it does change the text from "ab--c" to "abc". The result
    // must not be read as "nothing was removed".
    EXPECT_FALSE(s.removeAll(u"--"));
    EXPECT_EQ(s, u"abc");
    EXPECT_FALSE(s.removeFirst(u"x"));
    EXPECT_FALSE(s.removeFirst(u""));
    EXPECT_FALSE(s.removeAll(u"")); // must not loop
    EXPECT_EQ(s, u"abc");
}

TEST(ArString, TrimAndTrailingSlashes)
{
    struct Case {
        // Trimming covers Unicode spaces too: U+3000 and U+2003 go, while the space inside "a b"
        // stays.
        const char16_t* in;
        const char16_t* trimmed;
    } trims[] = {{u"  a b \t\r\n", u"a b"}, {u"   ", u""}, {u"x", u"x"}, {u"", u""}, {u"\u3000z\u2003", u"z"}};
    for (const Case& c : trims) {
        ArString s(c.in);
        s.trim();
        EXPECT_EQ(s, c.trimmed);
    }
    ArString kept(u"abc");
    const char16_t* buffer = kept.c_str();
    kept.trim();
    // With nothing to trim the string keeps its buffer, so pointers taken earlier from c_str()
    // still hold.
    EXPECT_EQ(kept.c_str(), buffer);

    // The same row type serves here, with trimmed as the expected text. Only slashes at the end
    // go: "/a/b" is unchanged and "///" becomes empty.
    Case slashes[] = {{u"///", u""}, {u"a//", u"a"}, {u"/a/b", u"/a/b"}, {u"", u""}, {u"/a/", u"/a"}};
    for (const Case& c : slashes) {
        ArString s(c.in);
        s.trimTrailingSlashes();
        EXPECT_EQ(s, c.trimmed);
    }
}

TEST(ArString, CaseMappingAndReplaceChar)
{
    // Covers ASCII, Latin-1 and Cyrillic letters next to units without case. The surrogate pair
    // has to pass through unchanged, although its halves are handled as 16-bit units.
    ArString s(u"Abc \u00e9\u00c9 \u0434 \xd83d\xde00 1");
    s.toLower();
    EXPECT_EQ(str(s), u"abc \u00e9\u00e9 \u0434 \xd83d\xde00 1");
    s.toUpper();
    EXPECT_EQ(str(s), u"ABC \u00c9\u00c9 \u0414 \xd83d\xde00 1");

    ArString r(u"a.b.c");
    r.replaceChar(u".", u"/");
    EXPECT_EQ(r, u"a/b/c");
    // An empty replacement or a null search text makes the call do nothing. It is no way to delete
    // characters.
    r.replaceChar(u"/", u"");
    r.replaceChar(nullptr, u"x");
    EXPECT_EQ(r, u"a/b/c");
}

TEST(ArString, UrlDecode)
{
    struct Case {
        // A letter digit counts as its code minus 87 without a range check: z is 122 - 87 = 35, so
        // "%zz" gives 35 * 16 + 35 = 595. In "%4" the absent digit counts as 0, giving 0x40. A
        // percent sign at the very end stays, and a decoded zero ends the text.
        std::u16string in, out;
    } cases[] = {
        {u"a%20b", u"a b"},   {u"%41%", u"A%"},   {u"%4", u"\x40"}, {u"100%", u"100%"},
        {u"x%00y", u"x"},     {u"%7e%7E", u"~~"}, {u"", u""},       {u"plain", u"plain"},
        {u"%zz", std::u16string(1, static_cast<char16_t>((u'z' - 87) * 16 + (u'z' - 87)))},
        {u"%%41", std::u16string(1, static_cast<char16_t>((u'%' - 87) * 16 + 4)) + u"1"},
    };
    for (const Case& c : cases) {
        ArString s(c.in.c_str());
        s.urlDecode();
        EXPECT_EQ(str(s), c.out) << ArUtf8::toStd(c.in.c_str());
    }
}

TEST(ArString, UrlEncode)
{
    struct Case {
        // Units are written as their hex value in lower case with at least two digits, not as
        // UTF-8 bytes: U+0001 gives %01 and U+20AC gives %20ac. As urlDecode takes two digits
        // after the percent sign, units above 0xFF do not survive a round trip.
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"a b~c", u"a%20b%7ec"}, {u"\u20ac", u"%20ac"}, {u"\u00e9", u"%e9"},  {u"\u0101", u"%101"},
        {u"a/b?c=d&e", u"a/b?c=d&e"}, {u"%", u"%25"},    {u"\x01", u"%01"},   {u"", u""},
    };
    for (const Case& c : cases) {
        ArString s(c.in);
        EXPECT_TRUE(s.urlEncode());
        EXPECT_EQ(s, c.out);
    }
}

TEST(ArString, NumberReaders)
{
    struct Case {
        const char16_t* in;
        // Integers that do not fit are held at the limit of their type: 99999999999 is 2147483647
        // as int but exact as int64_t. Integer reading stops at the first unfit character, so
        // "1.5e3" is 1 and "0x10" is 0, while the double reader takes both in full.
        int i;
        int64_t i64;
        double d;
    } cases[] = {
        {u"42", 42, 42, 42.0},
        {u"  -17xyz", -17, -17, -17.0},
        {u"abc", 0, 0, 0.0},
        {u"", 0, 0, 0.0},
        {u"99999999999", 2147483647, 99999999999LL, 99999999999.0},
        {u"-99999999999", -2147483647 - 1, -99999999999LL, -99999999999.0},
        {u"1.5e3", 1, 1, 1500.0},
        {u"0x10", 0, 0, 16.0},
        {u"\u00e91", 0, 0, 0.0},
    };
    for (const Case& c : cases) {
        const ArString s(c.in);
        EXPECT_EQ(s.toInt(), c.i) << ArUtf8::toStd(c.in);
        EXPECT_EQ(s.toInt64(), c.i64) << ArUtf8::toStd(c.in);
        EXPECT_DOUBLE_EQ(s.toDouble(), c.d) << ArUtf8::toStd(c.in);
    }
    // Texts that need the heap for their UTF-8 form.
    const std::u16string longNumber = std::u16string(300, u' ') + u"123";
    EXPECT_EQ(ArString(longNumber.c_str()).toInt(), 123);
}

TEST(ArString, NumberWriters)
{
    EXPECT_EQ(ArString::fromShort(-32768), u"-32768");
    EXPECT_EQ(ArString::fromInt(-2147483647 - 1), u"-2147483648");
    EXPECT_EQ(ArString::fromUInt(4294967295u), u"4294967295");
    EXPECT_EQ(ArString::fromInt64(std::numeric_limits<int64_t>::min()), u"-9223372036854775808");
    EXPECT_EQ(ArString::fromUInt64(std::numeric_limits<uint64_t>::max()), u"18446744073709551615");
    // This form has six decimals however few are needed; fromDoubleExact below is the one that
    // keeps full precision.
    EXPECT_EQ(ArString::fromDouble(1.5), u"1.500000");
    EXPECT_EQ(ArString::fromPointer(reinterpret_cast<const void*>(0x1234)), u"0x1234");
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    // The count is in bytes, and each gives two lower-case digits, so a zero byte is "00" and
    // leading zeros are kept.
    EXPECT_EQ(ArString::fromHex(bytes, 2), u"00ab");
    EXPECT_EQ(ArString::fromHex(bytes, 3), u"00ab7f");
    EXPECT_TRUE(ArString::fromHex(bytes, 0).isEmpty());
}

// The 17-digit form must agree with coreutils printf; the doubles go over as exact hex floats.
TEST(ArString, FromDoubleExactAgreesWithCoreutilsPrintf)
{
    // The values include the smallest subnormal and the smallest normal double, a negative zero
    // whose sign must show, and 2^53 + 1, which a double can hold only as 9007199254740992.
    const double values[] = {0.1, 0.5, 1.0, -2.5, 1.0 / 3.0, 123456789.125, 1e300, 4.9e-324, 2.2250738585072014e-308,
                             -0.0, 1e21, 9007199254740993.0, 3.14159265358979, 1e-5, 100.0};
    // printf reuses its format until the arguments run out, so one command gives one line for each
    // value, in order. The full path avoids the shell's built-in printf.
    std::string command = "LC_ALL=C /usr/bin/printf '%.17g\\n'";
    for (double v : values) {
        char hex[64];
        std::snprintf(hex, sizeof hex, " '%a'", v);
        command += hex;
    }
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128];
    for (double v : values) {
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        std::string expected(line);
        expected.pop_back();
        EXPECT_EQ(ArUtf8::toStd(ArString::fromDoubleExact(v).c_str()), expected);
    }
    // A nonzero status means the command failed, so agreement on the lines alone is not enough.
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(ArString::fromDoubleExact(0.1), u"0.10000000000000001");
    EXPECT_EQ(ArString::fromDoubleExact(0.5), u"0.5");
}

TEST(ArString, FormatLengthsAroundTheBufferSteps)
{
    struct Case {
        int units;
        // The longest result is 65535 units. One more gives the empty text, not a cut one; the
        // string starts as "old" so that a result left unwritten would show.
        bool fits;
    } cases[] = {{0, true}, {2047, true}, {2048, true}, {5119, true}, {5120, true}, {65535, true},
                 {65536, false}, {70000, false}};
    for (const Case& c : cases) {
        const std::u16string text(static_cast<size_t>(c.units), u'q');
        ArString s(u"old");
        s.format(u"%S", text.c_str());
        EXPECT_EQ(s.length(), c.fits ? c.units : 0) << c.units;
        if (c.fits) {
            EXPECT_EQ(str(s), text);
        }
    }
}

TEST(ArString, FormatConventionAndOwnTextAsArgument)
{
    const ArString host(u"origin.example");
    // %S and %C take 16-bit text and a 16-bit unit, %s takes UTF-8 and %c a single char. An
    // ArString can be passed for %S directly.
    const ArString s(arFormatted, u"%S:%d %s %C%c", host, 8080, "caf\xc3\xa9", u'\u20ac', 'x');
    EXPECT_EQ(str(s), u"origin.example:8080 caf\u00e9 \u20acx");

    ArString self(u"abc");
    // Both arguments refer to the text being replaced. The result has to be complete before the
    // old buffer is overwritten or released.
    self.format(u"[%S|%S]", self, self.c_str());
    EXPECT_EQ(self, u"[abc|abc]");
}

TEST(ArString, MovesLeaveTheSourceEmpty)
{
    ArString a(u"moved text");
    const char16_t* buffer = a.c_str();
    // The unchanged address shows that the buffer itself is handed over. The source is left as a
    // valid empty string, not as a null one.
    ArString b(std::move(a));
    EXPECT_EQ(b.c_str(), buffer);
    EXPECT_TRUE(a.isEmpty()); // NOLINT(bugprone-use-after-move)
    ArString c;
    c = std::move(b);
    EXPECT_EQ(c.c_str(), buffer);
    EXPECT_TRUE(b.isEmpty()); // NOLINT(bugprone-use-after-move)
}

} // namespace
