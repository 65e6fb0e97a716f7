/*
 * Checks a printf-style formatter that writes UTF-16 text into a caller's buffer, by comparing its
 * output with literals, with snprintf and with guard units around the buffer. Calls go through
 * formatInto, which packs the typed arguments and returns the raw result, through fmt16, which
 * turns a failure into the text "<-1>", or straight to ArFormatter::format where the full length
 * matters. Failures come in two kinds: a fault in the directives or arguments empties the buffer
 * and reports one check, while output that does not fit keeps the cut text and reports none. A
 * ReportCapture must exist before the calls whose checks are counted.
 */
#include "util/core/ArFormatter.h"

#include "util/core/ArUtf8.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <vector>

namespace {

// Arguments are taken by const reference, so a literal such as u"x" arrives as an array of two
// units and not as a pointer; the pack has to accept both forms.
template <class... A> int formatInto(char16_t* buf, int cap, const char16_t* fmt, const A&... a)
{
    const ArFormatArgPack<A...> pack(a...);
    return ArFormatter::format(buf, cap, fmt, pack.list());
}

// The formatted text, or "<-1>" when the call fails.
template <class... A> std::u16string fmt16(const char16_t* fmt, const A&... a)
{
    // The capacity includes the terminator, so a text of more than 4095 units would come back as
    // "<-1>".
    char16_t buf[4096];
    const int n = formatInto(buf, 4096, fmt, a...);
    if (n < 0)
        return u"<-1>";
    // Building the string without a length stops at the first zero unit, so this holds only if the
    // terminator stands exactly at index n. For u"100%% %d%%" with 5 the text is "100% 5%" and n
    // is 7.
    EXPECT_EQ(std::u16string(buf).size(), static_cast<size_t>(n)) << "result counts the units written";
    return std::u16string(buf, n);
}

// Copies one char to one unit without decoding, which is right for ASCII only. The callers pass
// snprintf output and directives, which keep to that.
std::u16string widen(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

TEST(ArFormatter, Conventions)
{
    // The null pointers need a text type, because a bare nullptr has a type of its own that %S
    // refuses.
    const char16_t* nullWide = nullptr;
    const char* nullNarrow = nullptr;
    // A surrogate pair for one character, U+1F600: (0x3D << 10) + 0x200 + 0x10000. Both units must
    // come through unchanged.
    const char16_t surrogates[] = {0xD83D, 0xDE00, 0};
    // Every call runs while the table is being built; the loop below only compares. Integers may
    // differ from the directive in sign or be narrower: -1 under %u gives 4294967295, 0xFFFFFFFF
    // under %d gives -1, and 7u is widened for %lld. A null text prints "(null)", yet with
    // precision 3 it prints nothing rather than a cut "(nu". The 0 flag pads text with blanks, and
    // a negative * width aligns left.
    struct Case {
        std::u16string got;
        std::u16string want;
    } cases[] = {
        {fmt16(u"%S|%ls", u"wide", u"too"), u"wide|too"},
        {fmt16(u"%S", nullWide), u"(null)"},
        {fmt16(u"%s", nullNarrow), u"(null)"},
        {fmt16(u"[%.3S]", nullWide), u"[]"},
        {fmt16(u"%S", surrogates), surrogates},
        {fmt16(u"%C%lc", char16_t(0x20AC), 0x41), u"\u20ACA"},
        {fmt16(u"%s", "caf\xC3\xA9 \xE2\x82\xAC"), u"caf\u00E9 \u20AC"},
        {fmt16(u"%s", "a\xFFz\xC3"), u"a\u00FFz\u00C3"}, // invalid and cut sequences
        {fmt16(u"%s", "\xE2\x82x"), u"\u00E2\u0082x"},   // a broken sequence byte by byte
        {fmt16(u"%s", std::string("std")), u"std"},
        {fmt16(u"%c%c%c", 'x', char(0xE9), 0x141), u"x\u00E9\u0041"}, // low 8 bits
        {fmt16(u"100%% %d%%", 5), u"100% 5%"},
        {fmt16(u"[%5S][%-5S][%.1S][%5.1S]", u"ab", u"ab", u"ab", u"ab"), u"[   ab][ab   ][a][    a]"},
        {fmt16(u"[%3s][%-3s|][%05s]", "\xC3\xA9", "\xC3\xA9", "ab"), u"[  \u00E9][\u00E9  |][   ab]"},
        {fmt16(u"[%.2s][%.1s]", "\xC3\xA9x", "\xC3\xA9x"), u"[\u00E9][\u00C3]"}, // bytes of input
        {fmt16(u"[%*S][%-*s][%.*S]", 4, u"a", -3, "b", 2, u"cde"), u"[   a][b  ][cd]"},
        {fmt16(u"[%3c][%-3C]", 'a', u'b'), u"[  a][b  ]"},
        {fmt16(u"%d|%u|%llu|%lld|%x", short(-5), -1, -1, 7u, (unsigned char)255),
         u"-5|4294967295|18446744073709551615|7|ff"},
        {fmt16(u"%d|%d|%zu|%hd", true, 0xFFFFFFFFu, size_t(12), short(-3)), u"1|-1|12|-3"},
        {fmt16(u"%s", ""), u""},
        {fmt16(u"no directives"), u"no directives"},
        {fmt16(u"%d", 1, 2, 3), u"1"}, // unused arguments are ignored
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArUtf8::toStd(c.got.c_str()), ArUtf8::toStd(c.want.c_str()));
}

// A char pointer under %p must print its address and not its characters. The expected text comes
// from snprintf because the form of an address belongs to the C library.
TEST(ArFormatter, PointerTakesPointersAndTexts)
{
    int x = 0;
    char want[32];
    std::snprintf(want, sizeof want, "%p", static_cast<void*>(&x));
    EXPECT_EQ(fmt16(u"%p", &x), widen(want));
    const char* text = "abc";
    std::snprintf(want, sizeof want, "%p", static_cast<const void*>(text));
    EXPECT_EQ(fmt16(u"%p", text), widen(want));
    EXPECT_EQ(fmt16(u"%p", nullptr), u"(nil)");
}

// Each case must return -1, leave an empty string and report exactly one check. Text already
// produced is dropped as well: u"ab%d" with a wrong argument leaves "" and not "ab".
TEST(ArFormatter, RefusesMismatchesWithOneCheckAndEmptyOutput)
{
    int target = 0;
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything. Each
        // lambda keeps its own argument types, which a table of values could not hold.
        int (*run)(char16_t* buf, int cap);
    };
    // A static local can be used in a lambda without a capture. It is assigned in a separate
    // statement because an initializer would run only once, and a repeated run of the test would
    // then see the address of an old target.
    static int* targetPtr;
    targetPtr = &target;
    // Integers wider than the directive are refused, even when the value would fit: int64_t(1) for
    // %d, or 1 for %hd. %n is refused even with the int pointer that C expects. INT_MIN as a *
    // width is a special case, since a negative width is negated to get its size and the negation
    // of INT_MIN does not fit an int.
    const Case cases[] = {
        {"wide text for %d", [](char16_t* b, int c) { return formatInto(b, c, u"ab%d", u"x"); }},
        {"double for %d", [](char16_t* b, int c) { return formatInto(b, c, u"ab%d", 1.5); }},
        {"int64 for %d", [](char16_t* b, int c) { return formatInto(b, c, u"%d", int64_t(1)); }},
        {"size_t for %u", [](char16_t* b, int c) { return formatInto(b, c, u"%u", size_t(1)); }},
        {"int for %hd", [](char16_t* b, int c) { return formatInto(b, c, u"%hd", 1); }},
        {"short for %hhx", [](char16_t* b, int c) { return formatInto(b, c, u"%hhx", short(1)); }},
        {"pointer for %x", [](char16_t* b, int c) { return formatInto(b, c, u"%x", targetPtr); }},
        {"int for %s", [](char16_t* b, int c) { return formatInto(b, c, u"%s", 5); }},
        {"narrow for %S", [](char16_t* b, int c) { return formatInto(b, c, u"%S", "n"); }},
        {"wide for %s", [](char16_t* b, int c) { return formatInto(b, c, u"%s", u"w"); }},
        {"narrow for %ls", [](char16_t* b, int c) { return formatInto(b, c, u"%ls", "n"); }},
        {"nullptr for %S", [](char16_t* b, int c) { return formatInto(b, c, u"%S", nullptr); }},
        {"int for %f", [](char16_t* b, int c) { return formatInto(b, c, u"%f", 1); }},
        {"double for %c", [](char16_t* b, int c) { return formatInto(b, c, u"%c", 1.0); }},
        {"int64 for %lc", [](char16_t* b, int c) { return formatInto(b, c, u"%lc", int64_t(65)); }},
        {"int for %p", [](char16_t* b, int c) { return formatInto(b, c, u"%p", 5); }},
        {"double for *", [](char16_t* b, int c) { return formatInto(b, c, u"%*d", 1.0, 5); }},
        {"int64 for .*", [](char16_t* b, int c) { return formatInto(b, c, u"%.*d", int64_t(1), 5); }},
        {"missing argument", [](char16_t* b, int c) { return formatInto(b, c, u"%d and %d", 1); }},
        {"missing * argument", [](char16_t* b, int c) { return formatInto(b, c, u"%*d", 5); }},
        {"%n", [](char16_t* b, int c) { return formatInto(b, c, u"x%n", targetPtr); }},
        {"%n, no argument", [](char16_t* b, int c) { return formatInto(b, c, u"x%n"); }},
        {"unknown letter", [](char16_t* b, int c) { return formatInto(b, c, u"%q", 1); }},
        {"grouping flag", [](char16_t* b, int c) { return formatInto(b, c, u"%'d", 1); }},
        {"flag after width", [](char16_t* b, int c) { return formatInto(b, c, u"%5-d", 1); }},
        {"percent with width", [](char16_t* b, int c) { return formatInto(b, c, u"%5%"); }},
        {"trailing %", [](char16_t* b, int c) { return formatInto(b, c, u"abc%"); }},
        {"trailing %5", [](char16_t* b, int c) { return formatInto(b, c, u"abc%5", 1); }},
        {"L on integer", [](char16_t* b, int c) { return formatInto(b, c, u"%Ld", 1); }},
        {"h on double", [](char16_t* b, int c) { return formatInto(b, c, u"%hf", 1.0); }},
        {"ll on text", [](char16_t* b, int c) { return formatInto(b, c, u"%lls", u"w"); }},
        {"l on pointer", [](char16_t* b, int c) { return formatInto(b, c, u"%lp", targetPtr); }},
        {"huge width", [](char16_t* b, int c) { return formatInto(b, c, u"%99999999999d", 1); }},
        {"huge * width", [](char16_t* b, int c) { return formatInto(b, c, u"%*d", INT_MIN, 1); }},
        {"huge precision", [](char16_t* b, int c) { return formatInto(b, c, u"%.2000000f", 1.0); }},
        {"null format",
         [](char16_t* b, int c) { return ArFormatter::format(b, c, nullptr, ArFormatArgs{}); }},
        // A fault behind the point where the output is cut is still found.
        {"mismatch after truncation", [](char16_t* b, int) { return formatInto(b, 4, u"abcdef%d", 1.5); }},
    };
    for (const Case& c : cases) {
        // Created anew for each case, so the count of one case does not carry over into the next.
        ReportCapture capture;
        char16_t buf[64];
        // The fill makes an empty result mean something: buf[0] is zero only if the call wrote a
        // terminator.
        std::fill(std::begin(buf), std::end(buf), u'Z');
        EXPECT_EQ(c.run(buf, 64), -1) << c.what;
        EXPECT_EQ(buf[0], 0) << c.what;
        EXPECT_EQ(capture.checkCount(), 1u) << c.what;
        // EXPECT_EQ continues after a failure, so without this condition a case that reported
        // nothing would read an element that does not exist.
        if (capture.checkCount() == 1) {
            EXPECT_EQ(capture.checks()[0].file, "util/core/ArFormatter.cpp") << c.what;
        }
    }
    EXPECT_EQ(target, 0) << "%n wrote through its argument";
}

// The capacity counts the terminator: "abcd" needs 5 units, so capacity 4 keeps "abc" and returns
// -1. With a capacity of zero or less not even a terminator may be written.
TEST(ArFormatter, CutsAtCapacityAndNeverWritesPast)
{
    // Covers the whole test up to the count at its end: neither cut output nor a null buffer is a
    // failed check.
    ReportCapture capture;
    struct Case {
        int cap;
        const char16_t* fmt;
        int want;
        const char16_t* text; // what the buffer holds; null: untouched
    } cases[] = {
        {4, u"%S", -1, u"abc"},  // a result of exactly the capacity does not fit
        {5, u"%S", 4, u"abcd"},  // exact fit
        {3, u"%S", -1, u"ab"},   // longer than the capacity
        {1, u"%S", -1, u""},     // room for the terminator only
        {0, u"%S", -1, nullptr}, // no room at all
        {-5, u"%S", -1, nullptr},
    };
    for (const Case& c : cases) {
        char16_t guard[16];
        std::fill(std::begin(guard), std::end(guard), u'#');
        // Four guard units lie before the buffer and the rest after it. With capacity 5 only
        // indexes 4 to 8 may change.
        char16_t* buf = guard + 4;
        EXPECT_EQ(formatInto(buf, c.cap, c.fmt, u"abcd"), c.want) << c.cap;
        if (c.text)
            EXPECT_EQ(std::u16string(buf), c.text) << c.cap;
        else
            EXPECT_EQ(buf[0], u'#') << c.cap;
        // A negative capacity counts as none, so the loop then checks all 16 units.
        const int used = c.cap > 0 ? c.cap : 0;
        for (int i = 0; i < 16; ++i)
            if (i < 4 || i >= 4 + used) {
                EXPECT_EQ(guard[i], u'#') << "wrote outside, cap " << c.cap << " index " << i - 4;
            }
    }
    EXPECT_EQ(formatInto(nullptr, 10, u"%S", u"x"), -1);

    // Every kind of piece stops at the same boundary.
    char16_t buf[6];
    // The full text "ab12345" has 7 units and 5 fit beside the terminator, so the cut falls inside
    // the number.
    EXPECT_EQ(formatInto(buf, 6, u"ab%d", 12345), -1);
    EXPECT_EQ(std::u16string(buf), u"ab123");
    // Six characters from twelve bytes: the limit applies to decoded units, so five whole
    // characters remain.
    EXPECT_EQ(formatInto(buf, 6, u"%s", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"), -1);
    EXPECT_EQ(std::u16string(buf), u"\u00E9\u00E9\u00E9\u00E9\u00E9");
    // Here the cut falls inside the padding: nine blanks come before the x, and five of them fill
    // the buffer.
    EXPECT_EQ(formatInto(buf, 6, u"%10S", u"x"), -1);
    EXPECT_EQ(std::u16string(buf), u"     ");
    // "y   x" takes 5 units and the terminator the sixth. The empty text that follows finds no
    // room left but needs none, so this is not a cut.
    EXPECT_EQ(formatInto(buf, 6, u"%-4Cx%s", u'y', ""), 5);
    EXPECT_EQ(std::u16string(buf), u"y   x") << "an empty piece at the boundary still fits";
    EXPECT_EQ(capture.checkCount(), 0u);
}

// The last parameter receives the length of the whole text even when the call returns -1 for lack
// of room. "name=-42 2.5" has 4 + 1 + 3 + 1 + 3 = 12 units, so a caller can measure with a null
// buffer first and then provide 13 units.
TEST(ArFormatter, ReportsTheFullLength)
{
    char16_t buf[8];
    const ArFormatArgPack<const char16_t*, int, double> pack(u"name", -42, 2.5);
    int full = 0;
    EXPECT_EQ(ArFormatter::format(buf, 8, u"%S=%d %.1f", pack.list(), &full), -1);
    EXPECT_EQ(full, 12);
    EXPECT_EQ(ArFormatter::format(nullptr, 0, u"%S=%d %.1f", pack.list(), &full), -1);
    EXPECT_EQ(full, 12) << "measuring without a buffer";
    char16_t big[16];
    EXPECT_EQ(ArFormatter::format(big, 16, u"%S=%d %.1f", pack.list(), &full), 12);
    EXPECT_EQ(full, 12);
    // The second %S meets the int -42. This fault reports a check, which the capture takes in, and
    // full becomes -1 because no length can be given.
    ReportCapture capture;
    EXPECT_EQ(ArFormatter::format(big, 16, u"%S=%S", pack.list(), &full), -1);
    EXPECT_EQ(full, -1);
}

TEST(ArFormatter, LongNumericPieces)
{
    // Pieces beyond the engine's stack buffer, whole and cut.
    std::vector<char16_t> buf(4096);
    char want[4096];
    // 1e300 has 301 digits before the point, so the first piece is 301 + 1 + 600 = 902 units and
    // the whole text 902 + 1 + 1500 = 2403.
    std::snprintf(want, sizeof want, "%.600f|%1500d", 1e300, -7);
    ASSERT_EQ(formatInto(buf.data(), 4096, u"%.600f|%1500d", 1e300, -7), static_cast<int>(std::strlen(want)));
    EXPECT_EQ(ArUtf8::toStd(buf.data()), want);
    // Of the 999 units that fit, 903 go to the first piece and the bar, so the cut falls 96 blanks
    // into the padding of the second number.
    EXPECT_EQ(formatInto(buf.data(), 1000, u"%.600f|%1500d", 1e300, -7), -1);
    EXPECT_EQ(ArUtf8::toStd(buf.data()), std::string(want, 999));
    // The largest field allowed needs kMaxField units and a terminator, so this buffer has one
    // unit to spare.
    std::vector<char16_t> huge(ArFormatter::kMaxField + 2);
    EXPECT_EQ(formatInto(huge.data(), static_cast<int>(huge.size()), u"%*d", ArFormatter::kMaxField, 1),
              ArFormatter::kMaxField);
    EXPECT_EQ(huge[ArFormatter::kMaxField - 1], u'1');
}

// Our output must agree with the C library for every numeric directive.
TEST(ArFormatter, NumbersAgreeWithTheCLibrary)
{
    // The lists are combined freely, contradictory flags included, such as "-0" and "-+". A width
    // of "0" is read as one more 0 flag, and a lone "." means precision 0, with which the value 0
    // prints no digits.
    const char* flags[] = {"", "-", "+", " ", "#", "0", "-+", "0#", "+ ", "-0", " 0#"};
    const char* widths[] = {"", "0", "1", "5", "20"};
    const char* precs[] = {"", ".", ".0", ".3", ".10"};
    // The values are cut to each argument type further down, which yields new ones: -129 becomes
    // 127 as signed char, and 65535 becomes -1 as short.
    const int64_t ints[] = {0, 1, -1, 42, INT_MIN, INT_MAX, INT64_MIN, INT64_MAX, -129, 65535};
    // Includes negative zero, a NaN with its sign set, and two subnormal values, DBL_MIN / 4 and
    // 2.5e-320.
    const double doubles[] = {0.0, -0.0, 0.1, 1.5, 1e300, -123.456e-7, INFINITY, -NAN, DBL_MIN / 4, 2.5e-320};
    std::vector<std::string> failures;
    int cases = 0;

    // The two values are separate parameters because snprintf needs exactly the type the directive
    // names, while the formatter may be given another, such as a double for %Lf. Differences are
    // collected instead of being reported one by one.
    const auto compare = [&](const std::string& f, auto value, auto cValue) {
        // The longest result is 1e300 with precision 10 and a sign: 1 + 301 + 1 + 10 = 313
        // characters, so nothing is cut here.
        char want[512];
        std::snprintf(want, sizeof want, f.c_str(), cValue);
        char16_t buf[512];
        const std::u16string wf = widen(f);
        const int n = formatInto(buf, 512, wf.c_str(), value);
        const std::string got = n < 0 ? "<-1>" : ArUtf8::toStd(buf);
        ++cases;
        if (got != want)
            failures.push_back(f + " -> [" + got + "] want [" + want + "]");
    };

    for (const char* fl : flags)
        for (const char* w : widths)
            for (const char* p : precs) {
                // The parts must stand in this order, for example " 0#", "20" and ".3" give "%
                // 0#20.3"; the length modifier and the letter follow.
                const std::string head = std::string("%") + fl + w + p;
                for (const char conv : std::string("diuoxX")) {
                    const bool sgn = conv == 'd' || conv == 'i';
                    for (const int64_t v : ints) {
                        const std::string c(1, conv);
                        // Signed and unsigned arguments of the modifier's own size.
                        if (sgn) {
                            compare(head + "hh" + c, static_cast<signed char>(v),
                                    static_cast<signed char>(v));
                            compare(head + "h" + c, static_cast<short>(v), static_cast<short>(v));
                            compare(head + c, static_cast<int>(v), static_cast<int>(v));
                            compare(head + "l" + c, static_cast<long>(v), static_cast<long>(v));
                            compare(head + "ll" + c, static_cast<long long>(v), static_cast<long long>(v));
                            compare(head + "z" + c, static_cast<ssize_t>(v), static_cast<ssize_t>(v));
                        } else {
                            const auto u = static_cast<uint64_t>(v);
                            compare(head + "hh" + c, static_cast<unsigned char>(u),
                                    static_cast<unsigned char>(u));
                            compare(head + "h" + c, static_cast<unsigned short>(u),
                                    static_cast<unsigned short>(u));
                            compare(head + c, static_cast<unsigned>(u), static_cast<unsigned>(u));
                            compare(head + "l" + c, static_cast<unsigned long>(u),
                                    static_cast<unsigned long>(u));
                            compare(head + "ll" + c, u, static_cast<unsigned long long>(u));
                            compare(head + "z" + c, static_cast<size_t>(u), static_cast<size_t>(u));
                        }
                    }
                    compare(head + "llu", UINT64_MAX, UINT64_MAX);
                }
                for (const char conv : std::string("fFeEgGaA"))
                    for (const double d : doubles) {
                        compare(head + conv, d, d);
                        // The L modifier cannot simply be dropped for a double: with glibc on
                        // x86-64, 1.5 prints as 0x1.8p+0 under %a but as 0xcp-3 under %La.
                        if (std::string("fea").find(conv) != std::string::npos) {
                            compare(head + "l" + conv, d, d);
                            compare(head + "L" + conv, d, static_cast<long double>(d));
                        }
                    }
            }

    // "*" width and precision, negative ones included.
    for (const int w : {-12, -1, 0, 3, 12})
        for (const int p : {-4, 0, 2}) {
            char want[128];
            std::snprintf(want, sizeof want, "[%*.*f|%-*d|%0*x|%*.*e]", w, p, -3.25, w, 7, w, 255u, w, p,
                          1e10);
            char16_t buf[128];
            ASSERT_GE(
                formatInto(buf, 128, u"[%*.*f|%-*d|%0*x|%*.*e]", w, p, -3.25, w, 7, w, 255u, w, p, 1e10), 0);
            EXPECT_EQ(ArUtf8::toStd(buf), want) << "w " << w << " p " << p;
        }

    // Guards against loops that run over too little. The lists give 11 * 5 * 5 = 275 heads with
    // 506 comparisons each, 139150 in all.
    EXPECT_GT(cases, 50000);
    std::string report;
    for (size_t i = 0; i < failures.size() && i < 20; ++i)
        report += failures[i] + "\n";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases << " differ:\n" << report;
}

TEST(ArFormatter, NumbersIgnoreTheThreadLocale)
{
    // A locale with a decimal comma shows the fault where one is installed; any locale
    // checks that the thread's own locale is put back.
    locale_t other = static_cast<locale_t>(0);
    // Takes the first locale that is installed and skips the rest.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"})
        if (!other)
            other = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    // Must come before the switch: uselocale with a null locale only asks for the current one, so
    // the test would check nothing.
    ASSERT_NE(other, static_cast<locale_t>(0));
    const locale_t before = uselocale(other);
    const std::u16string got = fmt16(u"%.2f %g", 1.5, 0.25);
    // uselocale returns the locale it replaces, so this call both restores the thread and shows
    // what the formatter left in place. It has to precede freelocale, since a locale in use must
    // not be freed.
    const locale_t during = uselocale(before);
    freelocale(other);
    EXPECT_EQ(got, u"1.50 0.25");
    EXPECT_EQ(during, other);
}

} // namespace
