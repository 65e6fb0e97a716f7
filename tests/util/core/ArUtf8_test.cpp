/*
 * Checks the conversion between UTF-16 units and UTF-8 bytes against fixed sequences. Encoding and
 * strict decoding return a count that includes the terminating zero, return 0 on failure, and only
 * measure when given a null buffer of size 0. Units are converted singly, so a lone surrogate
 * passes as three bytes while a four-byte sequence is refused. Tests that expect a trace or a
 * failed check create a ReportCapture first, since its handlers must be in place before the call.
 */
#include "util/core/ArUtf8.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hexOf(const std::string& bytes)
{
    std::string out;
    char buf[4];
    // Unsigned, so that 0xC3 prints as C3 and not as a sign-extended FFFFFFC3, which buf would cut
    // short.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty())
            out += ' ';
        out += buf;
    }
    return out;
}

TEST(ArUtf8, EncodesUnitsOneByOne)
{
    struct Case {
        char16_t unit;
        const char* hex;
    } cases[] = {{0x007F, "7F"}, {0x00E9, "C3 A9"}, {0x07FF, "DF BF"}, {0x0800, "E0 A0 80"},
                 {0x20AC, "E2 82 AC"}, {0xD800, "ED A0 80"}, {0xFFFF, "EF BF BF"}};
    for (const Case& c : cases) {
        const char16_t text[2] = {c.unit, 0};
        char out[16];
        const int n = ArUtf8::encode(text, out, sizeof out);
        ASSERT_GT(n, 0) << c.hex;
        // The count includes the terminator: 0x20AC gives n = 4 for three bytes.
        EXPECT_EQ(hexOf(std::string(out, n - 1)), c.hex);
        EXPECT_EQ(ArUtf8::encode(text, nullptr, 0), n) << "measuring mode";
    }
}

TEST(ArUtf8, EncodeFailsWhenRoomRunsShort)
{
    // Fewer than 6 bytes of room before a unit stops the encoder.
    EXPECT_EQ(ArUtf8::encode(u"ab", nullptr, 0), 3);
    char out[6];
    // 'a' sees 6 bytes of room, but 'b' sees only 5, so the call fails although the result needs
    // just 3.
    EXPECT_EQ(ArUtf8::encode(u"ab", out, 6), 0);
    char big[13];
    EXPECT_EQ(ArUtf8::encode(u"ab", big, 13), 3);
    EXPECT_STREQ(big, "ab");
}

TEST(ArUtf8, DecodesAndRefuses)
{
    // E0 9F BF, C0 80 and C1 BF are overlong forms of 0x07FF, 0 and 0x007F.
    struct Case {
        std::string bytes;
        int units; // 0: fails
        char16_t first;
    } cases[] = {
        {"\xC3\xA9", 2, 0x00E9},       {"\xE0\xA0\x80", 2, 0x0800},  {"\xED\xA0\x80", 2, 0xD800},
        {"\xE0\x9F\xBF", 0, 0},        {"\xC0\x80", 0, 0},           {"\xC1\xBF", 0, 0},
        {"\xF0\x9F\x98\x80", 0, 0},    {"\x80", 0, 0},               {"\xC3", 0, 0},
        {"\xE2\x82", 0, 0},            {"\xC3\x28", 0, 0},           {std::string("a\0b", 3), 4, u'a'},
        {"", 1, 0},
    };
    for (const Case& c : cases) {
        // Filled with ones, so a zero found at out[n - 1] must have been written by the decoder.
        char16_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        const int n = ArUtf8::decode(c.bytes.data(), static_cast<int64_t>(c.bytes.size()), out, 8);
        EXPECT_EQ(n, c.units) << hexOf(c.bytes);
        if (n > 0) {
            EXPECT_EQ(out[0], c.first) << hexOf(c.bytes);
            EXPECT_EQ(out[n - 1], 0) << "terminated";
        }
    }
}

TEST(ArUtf8, DecodeKeepsEmbeddedZeroAndMeasures)
{
    const char bytes[] = {'a', 0, 'b'};
    char16_t out[4];
    ASSERT_EQ(ArUtf8::decode(bytes, 3, out, 4), 4);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], u'b');
    // The literal is split because a hex escape would otherwise take the 'a' as another digit.
    EXPECT_EQ(ArUtf8::decode("\xE2\x82\xAC" "a", 4, nullptr, 0), 3);
    // Measuring never reads past the count: a cut lead fails.
    EXPECT_EQ(ArUtf8::decode("\xE2\x82\xAC", 2, nullptr, 0), 0);
    // No room for the terminator fails.
    EXPECT_EQ(ArUtf8::decode("ab", 2, out, 2), 0);
}

TEST(ArUtf8, ErrorReportAtLevelFourOnly)
{
    ReportCapture capture;
    const int level = arreport::verboseLevel();
    arreport::setVerboseLevel(1);
    ArUtf8::reportError("\xC3\x28", 2);
    EXPECT_TRUE(capture.traces().empty());
    arreport::setVerboseLevel(4);
    ArUtf8::reportError("\xC3\x28", 2);
    // Restored before the ASSERT, which may leave the test early.
    arreport::setVerboseLevel(level);
    ASSERT_EQ(capture.traces().size(), 1u);
    // 0xC3 appears as a negative char widened to 32 bits.
    EXPECT_EQ(capture.traces()[0], u"Error during UTF-8 conversion!!! 2: ffffffc3 28 ");
}

TEST(ArUtf8, LenientDecodeKeepsInvalidBytes)
{
    std::u16string out;
    ArUtf8::decodeLenient("a\xC3\xA9\xFF" "b", 5, out);
    EXPECT_EQ(out, std::u16string(u"a\u00E9\u00FFb"));
}

TEST(ArUtf8, CountAboveLimitIsACheck)
{
    ReportCapture capture;
    char16_t out[2];
    EXPECT_EQ(ArUtf8::decode("a", ArUtf8::kMaxCount + 1, out, 2), 0);
    EXPECT_EQ(capture.checkCount(), 1u);
}

} // namespace
