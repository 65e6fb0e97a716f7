#include "util/core/ArStrUtil.h"

#include "util/core/ArUtf8.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::u16string units(const ArString& s)
{
    return std::u16string(s.c_str(), s.length());
}

bool reportedHere(const ReportCapture::Check& c)
{
    const std::string suffix = "util/core/ArStrUtil.cpp";
    return c.file.size() >= suffix.size() &&
           c.file.compare(c.file.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Everything a test writes through `f` to standard output, which is redirected to a
// temporary file for the call.
template <class F> std::string captureStdout(F f)
{
    std::fflush(stdout);
    FILE* tmp = std::tmpfile();
    EXPECT_NE(tmp, nullptr);
    if (!tmp)
        return {};
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    char buf[4096];
    lseek(fileno(tmp), 0, SEEK_SET);
    for (ssize_t n; (n = read(fileno(tmp), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    std::fclose(tmp);
    return out;
}

std::string contentOf(FILE* f)
{
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    return out;
}

TEST(ArStrUtil, SnwprintfFollowsTheConvention)
{
    char16_t buf[64];
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 64, u"%S %s %C%c %d", u"w", "n\xC3\xA9", u'X', 'y', 7), 9);
    EXPECT_EQ(std::u16string(buf), u"w n\u00E9 Xy 7");
}

TEST(ArStrUtil, SnwprintfSignalsTruncationWithoutReport)
{
    ReportCapture capture;
    char16_t buf[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 4, u"%S", u"abcd"), -1);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 4, u"%d", 123), 3);
    EXPECT_EQ(std::u16string(buf), u"123");
    EXPECT_EQ(capture.checkCount(), 0u);

    // A refused format is reported, unlike a short buffer.
    EXPECT_EQ(ArStrUtil::snwprintf(buf, 4, u"%d", u"x"), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(ArStrUtil, SwapFormat)
{
    struct Case {
        std::u16string in;
        int length;
        std::u16string out;
    } cases[] = {
        {u"%s %S %c %C", -1, u"%S %s %C %c"},
        {u"%-5s %.3S %ls %5c", -1, u"%-5s %.3S %ls %5c"}, // anything between leaves the letter
        {u"s S %d c", -1, u"s S %d c"},
        {u"100%%s", -1, u"100%%s"}, // "%%" is one escaped percent, the s is text
        {u"%%%s", -1, u"%%%S"},
        {u"%s%s", 2, u"%S%s"}, // only the first `length` units
        {u"%s", 1, u"%s"},     // the letter lies outside the length
        {u"ab%", -1, u"ab%"},
        {u"%ss", -1, u"%Ss"}, // scanning goes on behind the letter
    };
    for (Case& c : cases) {
        std::u16string text = c.in;
        EXPECT_EQ(ArStrUtil::swapFormat(text.data(), c.length), text.data());
        EXPECT_EQ(text, c.out) << c.in.size();
    }
    EXPECT_EQ(ArStrUtil::swapFormat(nullptr, -1), nullptr);
}

// ---- tokenizers ---------------------------------------------------------------------------------

using NextFn = char* (*)(char**);

TEST(ArStrUtil, Tokenizers)
{
    struct Case {
        const char* name;
        NextFn next;
        const char* text;
        std::vector<std::string> tokens;
    } cases[] = {
        {"token", ArStrUtil::nextToken, "a=1; b=\"x;y\" (c) d", {"a", "1", "b", "x;y", "d"}},
        {"token escapes stay", ArStrUtil::nextToken, "\"a\\\"b\" c", {"a\\\"b", "c"}},
        {"token angle", ArStrUtil::nextToken, "<a b>c", {"a b", "c"}},
        {"token escaped paren in comment", ArStrUtil::nextToken, "(a\\)b) z", {"z"}},
        {"token open quote", ArStrUtil::nextToken, "x \"abc", {"x", "abc"}},
        {"token open comment", ArStrUtil::nextToken, "x (never closed", {"x"}},
        {"token quote inside plain", ArStrUtil::nextToken, "k\"v w\"", {"k\"v", "w\""}},
        {"token trailing backslash", ArStrUtil::nextToken, "\"ab\\", {"ab\\"}},
        {"item", ArStrUtil::nextItem, "one, two;<x,y>", {"one", " two", "x,y"}},
        {"item blanks belong", ArStrUtil::nextItem, ",a b;\"c,d\",,", {"a b", "c,d"}},
        {"param", ArStrUtil::nextParam, "q=1;\"a;b\";;x y", {"q=1", "a;b", "x y"}},
        {"word", ArStrUtil::nextWord, "\ta  \"b c\"\n(d)\v", {"a", "\"b", "c\"", "(d)"}},
        {"word blanks only", ArStrUtil::nextWord, "  ", {}},
        {"list", ArStrUtil::nextListElement, "a, \"b,c\" d, <e,f>", {"a", "\"b,c\" d", "<e,f>"}},
        {"list groups in a row",
         ArStrUtil::nextListElement,
         " (x,y)\"q,\\\"r\" z,,w",
         {"(x,y)\"q,\\\"r\" z", "w"}},
        {"list open group", ArStrUtil::nextListElement, "a,\"b, c", {"a", "\"b, c"}},
        {"list empty", ArStrUtil::nextListElement, " , ,", {}},
    };
    for (const Case& c : cases) {
        std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
        char* cursor = text.data();
        std::vector<std::string> got;
        for (char* t; (t = c.next(&cursor)) != nullptr && got.size() < 10;)
            got.emplace_back(t);
        EXPECT_EQ(got, c.tokens) << c.name;
        // The cursor rests on the terminator, and further calls keep returning null.
        EXPECT_EQ(cursor, text.data() + std::strlen(c.text)) << c.name;
        EXPECT_EQ(c.next(&cursor), nullptr) << c.name;
    }
}

TEST(ArStrUtil, TokenizersMoveTheCursorPastTheEnding)
{
    char text[] = "ab;cd";
    char* cursor = text;
    EXPECT_EQ(ArStrUtil::nextParam(&cursor), text);
    EXPECT_EQ(cursor, text + 3);
    EXPECT_EQ(text[2], 0);
    EXPECT_EQ(ArStrUtil::nextParam(&cursor), text + 3);
    EXPECT_EQ(cursor, text + 5);

    NextFn all[] = {ArStrUtil::nextToken, ArStrUtil::nextItem, ArStrUtil::nextParam, ArStrUtil::nextWord,
                    ArStrUtil::nextListElement};
    for (NextFn next : all) {
        char* none = nullptr;
        EXPECT_EQ(next(&none), nullptr);
        EXPECT_EQ(next(nullptr), nullptr);
    }
}

// ---- split ----------------------------------------------------------------------------------------

TEST(ArStrUtil, Split)
{
    struct Case {
        const char16_t* text;
        bool keepEmpty;
        std::vector<std::u16string> pieces;
    } cases[] = {
        {u"a;;b", false, {u"a", u"b"}},
        {u"a;;b", true, {u"a", u"", u"b"}},
        {u";a;", false, {u"a"}},
        {u";a;", true, {u"a"}},
        {u";;;a;;", false, {u"a"}},
        {u";;a;;", true, {u"", u"a", u""}},
        {u";;", true, {u""}},
        {u";;", false, {}},
        {u"", true, {}},
        {u"abc", false, {u"abc"}},
        {u" a ; b ", false, {u" a ", u" b "}},
    };
    for (const Case& c : cases) {
        std::vector<ArString> v{ArString(u"stale")};
        EXPECT_EQ(ArStrUtil::split(c.text, v, u';', c.keepEmpty), static_cast<int>(c.pieces.size()))
            << ArUtf8::toStd(c.text);
        std::vector<std::u16string> got;
        for (const ArString& s : v)
            got.push_back(units(s));
        EXPECT_EQ(got, c.pieces) << ArUtf8::toStd(c.text);

        // The list form appends; the count is that of the whole list.
        std::list<ArString> l{ArString(u"kept")};
        EXPECT_EQ(ArStrUtil::split(ArString(c.text), l, u';', c.keepEmpty),
                  static_cast<int>(c.pieces.size() + 1));
        EXPECT_EQ(units(l.front()), u"kept");
        EXPECT_EQ(l.size(), c.pieces.size() + 1);
    }
    std::vector<ArString> v{ArString(u"stale")};
    EXPECT_EQ(ArStrUtil::split(static_cast<const char16_t*>(nullptr), v, u';', true), 0);
    EXPECT_TRUE(v.empty());
}

TEST(ArStrUtil, SplitWalksAStringToItsStoredLength)
{
    const char16_t raw[] = {u'a', u';', 0, u';', u'b'};
    const ArString text(raw, 5);
    ASSERT_EQ(text.length(), 5);
    std::vector<ArString> v;
    ASSERT_EQ(ArStrUtil::split(text, v, u';', false), 3);
    EXPECT_EQ(units(v[0]), u"a");
    EXPECT_EQ(units(v[1]), std::u16string(1, u'\0'));
    EXPECT_EQ(units(v[2]), u"b");
    // The pointer form stops at the terminator.
    EXPECT_EQ(ArStrUtil::split(raw, v, u';', false), 1);
}

// ---- narrow formatting -------------------------------------------------------------------------

TEST(ArStrUtil, VsnprintfResults)
{
    struct Case {
        size_t size;
        const char* arg;
        int result;
        const char* text; // null: the buffer is untouched
        bool check;
    } cases[] = {
        {8, "1234", 4, "1234", false},  // fits
        {5, "1234", 4, "1234", false},  // fits with the terminator
        {4, "1234", 4, "123", true},    // exactly the size: no room for the terminator
        {4, "123456", -1, "123", true}, // longer
        {1, "x", 1, "", true},          // exactly the size, the smallest buffer
        {0, "x", -1, nullptr, true},    // no room at all, but there was text
        {0, "", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        ReportCapture capture;
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(ArStrUtil::snprintf(buf, c.size, "%s", c.arg), c.result) << c.size << " " << c.arg;
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << c.size << " " << c.arg;
        } else {
            EXPECT_EQ(buf[0], '#');
        }
        EXPECT_EQ(buf[c.size], '#') << "wrote past the size";
        const auto checks = capture.checks();
        ASSERT_EQ(checks.size(), c.check ? 1u : 0u) << c.size << " " << c.arg;
        if (c.check) {
            EXPECT_TRUE(reportedHere(checks[0])) << checks[0].file;
        }
    }
    ReportCapture capture;
    EXPECT_EQ(ArStrUtil::snprintf(nullptr, 0, "%d", 5), -1);
    EXPECT_EQ(ArStrUtil::snprintf(nullptr, 0, "%s", ""), 0);
    char buf[32];
    EXPECT_EQ(ArStrUtil::snprintf(buf, sizeof buf, "%.2f|%5d|%x", 1.5, 42, 255u), 13);
    EXPECT_STREQ(buf, "1.50|   42|ff");
}

// ---- bounded copy ---------------------------------------------------------------------------------

TEST(ArStrUtil, Strlcpy)
{
    struct Case {
        size_t size;
        const char* src;
        const char* stored; // null: nothing written
    } cases[] = {
        {0, "abc", nullptr}, {1, "abc", ""}, {4, "abcdef", "abc"}, {4, "abc", "abc"}, {8, "", ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(ArStrUtil::strlcpy(buf, c.src, c.size), std::strlen(c.src));
        if (c.stored) {
            EXPECT_STREQ(buf, c.stored) << c.size << " " << c.src;
        } else {
            EXPECT_EQ(buf[0], '#');
        }
        EXPECT_EQ(buf[c.size], '#') << "wrote past the size";
    }
    EXPECT_EQ(ArStrUtil::strlcpy(nullptr, "abc", 0), 3u);
}

TEST(ArStrUtil, Strlcat)
{
    struct Case {
        const char* start; // the first bytes of the destination; '#' fills the rest
        size_t size;
        const char* src;
        size_t result;
        const char* stored; // null: nothing written
    } cases[] = {
        {"ab", 8, "cd", 4, "abcd"},    {"ab", 5, "cd", 4, "abcd"}, // exact fit
        {"ab", 4, "cd", 4, "abc"},                                 // cut
        {"ab", 3, "cd", 4, "ab"},                                  // no room left at all
        {"abcd", 3, "xy", 5, nullptr}, // no terminator within size: size + strlen(src)
        {"", 0, "xy", 2, nullptr},     {"", 1, "xy", 2, ""},
    };
    for (const Case& c : cases) {
        char buf[16];
        std::memset(buf, '#', sizeof buf);
        std::memcpy(buf, c.start, std::strlen(c.start) + 1);
        char before[16];
        std::memcpy(before, buf, sizeof buf);
        EXPECT_EQ(ArStrUtil::strlcat(buf, c.src, c.size), c.result) << c.start << " " << c.size;
        if (c.stored) {
            EXPECT_STREQ(buf, c.stored) << c.start << " " << c.size;
        } else {
            EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0) << c.start << " " << c.size;
        }
        for (size_t i = std::max(c.size, std::strlen(c.start) + 1); i < sizeof buf; ++i)
            EXPECT_EQ(buf[i], '#') << "wrote past the size";
    }
}

// ---- conversions ----------------------------------------------------------------------------------

TEST(ArStrUtil, HexDump)
{
    const unsigned char bytes[] = {0x41, 0x0A, 0x20, 0x7E, 0x7F, 0xE9};
    EXPECT_EQ(units(ArStrUtil::hexDump(bytes, 2, false)), u"A 0A ");
    EXPECT_EQ(units(ArStrUtil::hexDump(bytes, 2, true)), u"41 0A ");
    EXPECT_EQ(units(ArStrUtil::hexDump(bytes, 6, false)), u"A 0A   ~ 7F E9 ");
    EXPECT_TRUE(ArStrUtil::hexDump(nullptr, 6, false).isEmpty());
    EXPECT_TRUE(ArStrUtil::hexDump(bytes, 0, false).isEmpty());
    EXPECT_TRUE(ArStrUtil::hexDump(bytes, -1, false).isEmpty());

    // At most 1024 bytes are shown.
    const std::vector<unsigned char> many(3000, 0xAB);
    const ArString dump = ArStrUtil::hexDump(many.data(), static_cast<int>(many.size()), false);
    ASSERT_EQ(dump.length(), 1024 * 3);
    EXPECT_EQ(units(dump).substr(0, 6), u"AB AB ");
}

TEST(ArStrUtil, HexToInt)
{
    const char16_t highA[] = {0x0141, 0}; // only the low 8 bits count: 'A'
    struct Case {
        const char16_t* text;
        uint32_t value;
    } cases[] = {
        {u"1F", 31},
        {u"1G", 16},
        {u"ff", 255},
        {u"", 0},
        {u"0", 0},
        {u"FFFFFFFF", 0xFFFFFFFFu},
        {u"123456789", 0x23456789u}, // more than 8 units: the last 8 decide
        {u"-1", 1},
        {highA, 10},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArStrUtil::hexToInt(c.text), c.value) << (c.text ? ArUtf8::toStd(c.text) : "null");
}

TEST(ArStrUtil, PadDigitRuns)
{
    struct Case {
        const char16_t* text;
        const char16_t* padded;
    } cases[] = {
        {u"file12.flv", u"file00012.flv"},
        {u"123456", u"123456"},
        {u"abc", u"abc"},
        {u"", u""},
        {u"0042", u"00042"},
        {u"v1.2-b33", u"v00001.00002-b00033"},
        {u"x99999999999y", u"x2147483647y"}, // read clamped to int32
        {u"\u00E9"
         u"7\u0663",
         u"\u00E900007\u0663"}, // only ASCII digits form runs
        {nullptr, u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(units(ArStrUtil::padDigitRuns(c.text)), c.padded)
            << (c.text ? ArUtf8::toStd(c.text) : "null");
}

TEST(ArStrUtil, HashString)
{
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0}, {"a", 0x61}, {"abc", 0x84F09160u}, {"\xE9", 0xFFFFFFE9u}, {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashString(c.text), c.hash) << (c.text ? c.text : "null");
    // Bytes above 0x7F are sign-extended: "\xE9" "a" = (0xFFFFFFE9 * 16777619) ^ 0x61.
    EXPECT_EQ(hashString("\xE9"
                         "a"),
              (0xFFFFFFE9u * 16777619u) ^ 0x61u);
}

// ---- stream and console output ----------------------------------------------------------------

TEST(ArStrUtil, FwprintfWritesUtf8)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ArStrUtil::fwprintf(f, u"%S %s %C%d", u"\u20AC\u65E5", "\xC3\xA9", u'\u03A9', 5), 7);
    EXPECT_EQ(contentOf(f), "\xE2\x82\xAC\xE6\x97\xA5 \xC3\xA9 \xCE\xA9"
                            "5");
    std::fclose(f);

    // Beyond the stack buffer the text is formatted once more at its full size.
    std::u16string longText;
    std::string longUtf8;
    for (int i = 0; i < 1500; ++i) {
        longText += i % 3 ? u'x' : u'\u20AC';
        longUtf8 += i % 3 ? "x" : "\xE2\x82\xAC";
    }
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ArStrUtil::fwprintf(f, u"%S|", longText), 1501);
    EXPECT_EQ(contentOf(f), longUtf8 + "|");
    std::fclose(f);

    // A 0 unit is written as a byte and counted.
    f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ArStrUtil::fwprintf(f, u"a%Cb", 0), 3);
    EXPECT_EQ(contentOf(f), std::string("a\0b", 3));
    std::fclose(f);
}

TEST(ArStrUtil, FwprintfFailures)
{
    ReportCapture capture;
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ArStrUtil::fwprintf(f, u"%d", u"text"), -1); // refused by the formatter
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(contentOf(f), "");
    std::fclose(f);
    EXPECT_EQ(ArStrUtil::fwprintf(nullptr, u"x"), -1);

    // A stream that cannot be written: the failure is not reported as success.
    FILE* ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ArStrUtil::fwprintf(ro, u"%s", "lost"), -1);
    std::fclose(ro);
}

TEST(ArStrUtil, WprintfOnlyWhileTheConsoleIsOn)
{
    ASSERT_FALSE(ArStrUtil::consoleOutput()) << "off at start";
    int result = 99;
    EXPECT_EQ(captureStdout([&] { result = ArStrUtil::wprintf(u"%S=%d\n", u"\u00E9", 1); }), "");
    EXPECT_EQ(result, 0);

    ArStrUtil::setConsoleOutput(true);
    EXPECT_TRUE(ArStrUtil::consoleOutput());
    EXPECT_EQ(captureStdout([&] { result = ArStrUtil::wprintf(u"%S=%d\n", u"\u00E9", 1); }), "\xC3\xA9=1\n");
    EXPECT_EQ(result, 4);
    ArStrUtil::setConsoleOutput(false);

    // fwprintf is not gated.
    EXPECT_EQ(captureStdout([&] { result = ArStrUtil::fwprintf(stdout, u"%s", "x"); }), "x");
    EXPECT_EQ(result, 1);
}

} // namespace
