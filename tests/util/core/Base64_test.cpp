/*
 * Checks Base64 coding in the standard and caret alphabets, and the eight-character packed
 * identifiers that use a bit order of their own. The helpers turn results into std::string and a
 * null result into "<null>", so that tables can list failures beside ordinary values. One int
 * carries a size into each codec call and the resulting length out of it. Fixed vectors and edge
 * cases come first, and the last test compares random bytes with the system's base64 tool in both
 * directions.
 */
#include "util/core/Base64.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

std::string str(const ArStringA& s) { return std::string(s.c_str(), static_cast<size_t>(s.length())); }

// The result "<null>" can't be mistaken for encoded text, because '<' is in neither alphabet.
std::string encoded(const Base64& codec, const std::string& bytes)
{
    int n = static_cast<int>(bytes.size());
    const auto text = codec.encode(reinterpret_cast<const unsigned char*>(bytes.data()), &n);
    if (!text)
        return "<null>";
    // Measures up to the first zero, which shows that the text is terminated exactly at the
    // reported length.
    EXPECT_EQ(std::string(text.get()).size(), static_cast<size_t>(n));
    return std::string(text.get(), static_cast<size_t>(n));
}

// The decoded bytes, or "<null>" (then the length must be 0).
std::string decoded(const Base64& codec, const std::string& text, int hint = 1)
{
    // Goes in as the size hint and comes back as the number of decoded bytes.
    int n = hint;
    const auto bytes = codec.decode(text.c_str(), &n);
    if (!bytes) {
        EXPECT_EQ(n, 0) << text;
        return "<null>";
    }
    EXPECT_EQ(bytes[static_cast<size_t>(n)], 0) << "no zero after the bytes of " << text;
    return std::string(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(n));
}

TEST(Base64, Rfc4648VectorsBothWays)
{
    // true selects the standard alphabet with '+' and '/', false the one with '^' and '-'.
    const Base64 codec(true);
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(codec, c.bytes), c.text);
        EXPECT_EQ(decoded(codec, c.text), c.bytes) << c.text;
        // Any size hint works: the buffer follows the text.
        EXPECT_EQ(decoded(codec, c.text, 0), c.bytes) << c.text;
        EXPECT_EQ(decoded(codec, c.text, -7), c.bytes) << c.text;
        EXPECT_EQ(str(codec.encodeToString(ArStringA(c.bytes.c_str()))), c.text);
        EXPECT_EQ(str(codec.decodeToString(ArStringA(c.text.c_str()))), c.bytes);
    }
}

TEST(Base64, CaretAlphabetDiffersOnlyInItsLastTwoSymbols)
{
    const Base64 standard(true);
    const Base64 caret(false);
    // FB EF BE is the bit group 111110 four times, so each character is symbol 62; three FF bytes
    // give symbol 63 four times.
    EXPECT_EQ(encoded(standard, "\xfb\xef\xbe"), "++++");
    EXPECT_EQ(encoded(caret, "\xfb\xef\xbe"), "^^^^");
    EXPECT_EQ(encoded(standard, "\xff\xff\xff"), "////");
    EXPECT_EQ(encoded(caret, "\xff\xff\xff"), "----");
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s += static_cast<char>(i);
        return s;
    }();
    // Only symbols 62 and 63 are swapped. The 256 bytes leave a last group of one, so the "=="
    // padding has to match as well.
    std::string expected = encoded(standard, all);
    for (char& c : expected)
        c = c == '+' ? '^' : c == '/' ? '-' : c;
    EXPECT_EQ(encoded(caret, all), expected);

    // Decoding reads "-" as 63 in every alphabet, and "^" as no symbol at all.
    EXPECT_EQ(decoded(caret, "----"), "\xff\xff\xff");
    EXPECT_EQ(decoded(caret, "^^^^"), "<null>");
}

TEST(Base64, DecodeEdgeCases)
{
    const Base64 codec(true);
    // A character that is no symbol makes the whole decode fail at the first or second position of
    // a group, since no full byte of that group exists yet. At the third or fourth position it
    // ends the text and keeps what is complete: in "Zm9vYm\ny", "Zm9v" gives "foo" and "Ym" gives
    // "b".
    const struct {
        std::string text, bytes;
    } cases[] = {
        {"Z", "<null>"},          // one character
        {"Zm9vY", "<null>"},      // a last group of one
        {"Zg==Zm8=", "f"},        // a padded group ends the text
        {"Zm8=Zm9v", "fo"},
        {"Zm9v\nYmFy", "<null>"}, // line break at a group's first position
        {"Zm9vY\nFy", "<null>"},  // ... and at its second
        {"Zm9vYm\ny", "foob"},    // at its third: decoding stops there
        {"Zm9vYmF\n", "fooba"},   // at its fourth
        {"Zg", "f"},              // unpadded short groups
        {"Zm8", "fo"},
        {"Zm9vYg", "foob"},       // ... after a full group too
        {"=AAA", "<null>"},
        {"A=AA", "<null>"},
        {"AA=A", std::string(1, '\0')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded(codec, c.text), c.bytes) << c.text;

    // decodeToString ends at the first zero byte.
    EXPECT_EQ(str(codec.decodeToString(ArStringA("AGE="))), "");
    // "YQBi" holds the bytes 61 00 62, so only "a" comes before the zero.
    EXPECT_EQ(str(codec.decodeToString(ArStringA("YQBi"))), "a");
    EXPECT_EQ(str(codec.decodeToString(ArStringA("Z"))), "");

    // A valid size, so the null result of the next call comes from the null pointer alone.
    int n = 3;
    EXPECT_EQ(codec.encode(nullptr, &n), nullptr);
    EXPECT_EQ(codec.encode(reinterpret_cast<const unsigned char*>("abc"), nullptr), nullptr);
    n = -1;
    EXPECT_EQ(codec.encode(reinterpret_cast<const unsigned char*>("abc"), &n), nullptr);
    EXPECT_EQ(codec.decode(nullptr, &n), nullptr);
    EXPECT_EQ(codec.decode("Zg==", nullptr), nullptr);
}

TEST(Base64, PackedIdentifiersRoundTrip)
{
    ReportCapture capture;
    // Two tag bytes and four value bytes make 48 bits, which fill eight characters of six bits
    // with no padding.
    for (uint32_t v : {0u, 1u, 0x7Fu, 0x80u, 0x12345678u, 0x80808080u, 0xFFFFFFFFu}) {
        const ArStringA tag = packTag(v);
        EXPECT_EQ(tag.length(), 8);
        EXPECT_EQ(unpackValue(tag), v);
        for (uint16_t t : {uint16_t{0}, uint16_t{0x8080}, uint16_t{0xABCD}, uint16_t{0xFFFF}}) {
            const ArStringA packed = packTagged(t, v);
            EXPECT_EQ(packed.length(), 8);
            uint16_t tagOut = 0;
            uint32_t valueOut = 0;
            unpackTagged(packed, tagOut, valueOut);
            EXPECT_EQ(tagOut, t);
            EXPECT_EQ(valueOut, v);
            // The value reads back the same whatever the tag bytes are.
            EXPECT_EQ(unpackValue(packed), v);
        }
    }
    // packTag is packTagged with the tag bytes 0x80, 0x80.
    EXPECT_EQ(packTag(42), packTagged(0x8080, 42));
    // Only caret-alphabet characters come out.
    for (char c : str(packTagged(0xFFFF, 0xFFFFFFFF)))
        EXPECT_NE(base64CaretTable()[static_cast<unsigned char>(c)], 255) << c;
    EXPECT_EQ(capture.checkCount(), 0u);

    // The bit order: the first character carries the top two bits of the three bytes.
    const unsigned char bytes[3] = {0xC1, 0x02, 0x43};
    char text[4];
    // The 1 counts groups of three bytes. The text is read with an explicit length of 4, as the
    // array has no room for a terminator.
    base64Pack(bytes, text, 1, kBase64UrlSafeAlphabet);
    const std::string expected{kBase64UrlSafeAlphabet[3 * 16 + 0 * 4 + 1], 'B', 'C', 'D'};
    EXPECT_EQ(std::string(text, 4), expected);
    unsigned char back[3] = {0, 0, 0};
    base64Unpack(text, back, 1, base64UrlSafeTable());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 3), std::string(reinterpret_cast<const char*>(bytes), 3));
}

TEST(Base64, ShortIdentifierTextsAreFailedChecks)
{
    ReportCapture capture;
    EXPECT_EQ(unpackValue(ArStringA("AAAAAAA")), 0u);
    // Values other than zero, to show that a failed unpackTagged leaves both outputs untouched.
    uint16_t tag = 7;
    uint32_t value = 9;
    unpackTagged(ArStringA("AAAAAAA"), tag, value);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(value, 9u);
    const auto checks = capture.checks();
    // One check from each of the two calls, both on a text one character short of eight.
    ASSERT_EQ(checks.size(), 2u);
    for (const auto& c : checks) {
        EXPECT_EQ(c.file, "util/core/Base64.cpp");
        EXPECT_GT(c.line, 0);
        EXPECT_FALSE(c.throwing);
    }
}

// stdout of a shell command; `ok` false when it did not exit with 0.
std::string run(const std::string& command, bool& ok)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        ok = false;
        return out;
    }
    char buf[4096];
    size_t n;
    // Appends by count, because decoded output may hold zero bytes.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // The status is 0 only when the shell ended normally with exit code 0.
    ok = ::pclose(p) == 0;
    return out;
}

TEST(Base64, AgreesWithCoreutilsOnRandomBytes)
{
    const ConfigTestFolder dir;
    const Base64 codec(true);
    // The fixed seed gives the same bytes in every run, so a failing length can be reproduced.
    std::mt19937 random(20240607);
    // The lengths cover the empty input and each remainder modulo 3, and so every kind of padding.
    for (int length = 0; length <= 100; ++length) {
        std::string bytes(static_cast<size_t>(length), '\0');
        for (char& b : bytes)
            b = static_cast<char>(random() & 0xFF);
        dir.write("bytes", bytes);
        bool ok = false;
        // -w0 turns off line wrapping; the codec's text has no line breaks to match it.
        const std::string theirs = run("/usr/bin/base64 -w0 < '" + dir.at("bytes") + "'", ok);
        ASSERT_TRUE(ok);
        const std::string ours = encoded(codec, bytes);
        EXPECT_EQ(ours, theirs) << "length " << length;
        EXPECT_EQ(decoded(codec, theirs), bytes) << "length " << length;

        dir.write("text", ours);
        EXPECT_EQ(run("/usr/bin/base64 -d < '" + dir.at("text") + "'", ok), bytes) << "length " << length;
        EXPECT_TRUE(ok);
    }
}

} // namespace
