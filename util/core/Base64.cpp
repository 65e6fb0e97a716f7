#include "util/core/Base64.h"

#include "util/core/ArReport.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace {

const char kStandardAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of one text character; the same for every alphabet.
unsigned char valueOf(unsigned char c, unsigned char pad, unsigned char invalid)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0' + 52);
    switch (c) {
    case '+':
        return 62;
    case '/':
    case '-':
        return 63;
    case '=':
        return pad;
    default:
        return invalid;
    }
}

std::array<unsigned char, 256> tableOf(const char* alphabet)
{
    std::array<unsigned char, 256> table;
    table.fill(255);
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
    return table;
}

// Packs six bytes into the 8 characters of an identifier.
ArStringA packSix(const unsigned char (&bytes)[6])
{
    char out[8];
    base64Pack(bytes, out, 2, kBase64CaretAlphabet);
    return ArStringA(out, int64_t{8});
}

// The six bytes of an identifier text; false for a text that is too short.
bool unpackSix(const ArStringA& text, unsigned char (&bytes)[6])
{
    if (text.length() < 8)
        return false;
    base64Unpack(text.c_str(), bytes, 2, base64CaretTable());
    return true;
}

uint32_t valueAt(const unsigned char* b)
{
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

} // namespace

const char kBase64CaretAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789^-";
const char kBase64UrlSafeAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const unsigned char* base64CaretTable()
{
    static const std::array<unsigned char, 256> table = tableOf(kBase64CaretAlphabet);
    return table.data();
}

const unsigned char* base64UrlSafeTable()
{
    static const std::array<unsigned char, 256> table = tableOf(kBase64UrlSafeAlphabet);
    return table.data();
}

Base64::Base64(bool standard)
    : m_padCode(kPadCode), m_invalidCode(kInvalidCode),
      m_alphabet(standard ? kStandardAlphabet : kBase64CaretAlphabet)
{
}

std::unique_ptr<char[]> Base64::encode(const unsigned char* bytes, int* length) const
{
    if (!bytes || !length || *length < 0)
        return nullptr;
    const int64_t n = *length;
    const int64_t encoded = (n + 2) / 3 * 4;
    if (encoded >= INT_MAX)
        return nullptr;
    // Zeroed, so the text is terminated whatever the last group wrote.
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(encoded) + 1]());
    const char* a = m_alphabet;
    char* p = out.get();
    int64_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        *p++ = a[b0 >> 2];
        *p++ = a[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = a[((b1 & 15) << 2) | (b2 >> 6)];
        *p++ = a[b2 & 63];
    }
    if (n - i == 2) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1];
        *p++ = a[b0 >> 2];
        *p++ = a[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = a[(b1 & 15) << 2];
        *p++ = '=';
    } else if (n - i == 1) {
        const unsigned b0 = bytes[i];
        *p++ = a[b0 >> 2];
        *p++ = a[(b0 & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    }
    *length = static_cast<int>(encoded);
    return out;
}

std::unique_ptr<unsigned char[]> Base64::decode(const char* text, int* length) const
{
    if (!text || !length)
        return nullptr;
    const size_t total = std::strlen(text);
    // Sized from the text, not from the caller's hint: three bytes per group of four
    // characters (a short group fits too) and the zero after them.
    std::unique_ptr<unsigned char[]> out(new unsigned char[total / 4 * 3 + 3 + 1]());
    size_t count = 0;
    size_t pos = 0;
    size_t r = total;
    // Slots a short group does not read keep the previous group's values; before the first
    // group they are zero, so "Zg" decodes to "f" instead of reading indeterminate values.
    unsigned char s[4] = {0, 0, 0, 0};
    while (r > 0) {
        const size_t n = std::min<size_t>(4, r);
        for (size_t i = 0; i < n; ++i)
            s[i] = valueOf(static_cast<unsigned char>(text[pos + i]), m_padCode, m_invalidCode);
        for (int i = 3; i >= 0; --i)
            if (s[i] >= m_padCode)
                r = static_cast<size_t>(i);
        const unsigned char b0 = static_cast<unsigned char>((s[0] << 2) | (s[1] >> 4));
        const unsigned char b1 = static_cast<unsigned char>((s[1] << 4) | (s[2] >> 2));
        const unsigned char b2 = static_cast<unsigned char>((s[2] << 6) | s[3]);
        if (r >= 4) {
            out[count++] = b0;
            out[count++] = b1;
            out[count++] = b2;
            r -= 4;
            pos += 4;
        } else if (r == 3) {
            out[count++] = b0;
            out[count++] = b1;
            break;
        } else if (r == 2) {
            out[count++] = b0;
            break;
        } else {
            *length = 0;
            return nullptr;
        }
    }
    if (count > static_cast<size_t>(INT_MAX)) {
        *length = 0;
        return nullptr;
    }
    *length = static_cast<int>(count);
    return out;
}

ArStringA Base64::encodeToString(const ArStringA& bytes) const
{
    int n = bytes.length();
    const std::unique_ptr<char[]> text = encode(reinterpret_cast<const unsigned char*>(bytes.c_str()), &n);
    return text ? ArStringA(text.get(), int64_t{n}) : ArStringA();
}

ArStringA Base64::decodeToString(const ArStringA& text) const
{
    int n = static_cast<int>(int64_t{text.length()} * 3 / 4 + 3);
    const std::unique_ptr<unsigned char[]> bytes = decode(text.c_str(), &n);
    return bytes ? ArStringA(reinterpret_cast<const char*>(bytes.get())) : ArStringA();
}

bool base64Pack(const unsigned char* in, char* out, int n, const char* alphabet)
{
    for (int g = 0; g < n; ++g, in += 3, out += 4) {
        const unsigned b0 = in[0], b1 = in[1], b2 = in[2];
        out[0] = alphabet[(b0 >> 6) * 16 + (b1 >> 6) * 4 + (b2 >> 6)];
        out[1] = alphabet[b0 & 63];
        out[2] = alphabet[b1 & 63];
        out[3] = alphabet[b2 & 63];
    }
    return true;
}

bool base64Unpack(const char* in, unsigned char* out, int n, const unsigned char* table)
{
    for (int g = 0; g < n; ++g, in += 4, out += 3) {
        const unsigned a = table[static_cast<unsigned char>(in[0])];
        out[0] = static_cast<unsigned char>(table[static_cast<unsigned char>(in[1])] | ((a & 0x30) << 2));
        out[1] = static_cast<unsigned char>(table[static_cast<unsigned char>(in[2])] | ((a & 0x0C) << 4));
        out[2] = static_cast<unsigned char>(table[static_cast<unsigned char>(in[3])] | ((a & 0x03) << 6));
    }
    return true;
}

ArStringA packTag(uint32_t value)
{
    return packTagged(0x8080, value);
}

ArStringA packTagged(uint16_t tag, uint32_t value)
{
    const unsigned char bytes[6] = {
        static_cast<unsigned char>(tag),         static_cast<unsigned char>(tag >> 8),
        static_cast<unsigned char>(value),       static_cast<unsigned char>(value >> 8),
        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24),
    };
    return packSix(bytes);
}

uint32_t unpackValue(const ArStringA& text)
{
    unsigned char bytes[6];
    if (!unpackSix(text, bytes)) {
        AR_CHECK_FAILED();
        return 0;
    }
    return valueAt(bytes + 2);
}

void unpackTagged(const ArStringA& text, uint16_t& tag, uint32_t& value)
{
    unsigned char bytes[6];
    if (!unpackSix(text, bytes)) {
        AR_CHECK_FAILED();
        return;
    }
    tag = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    value = valueAt(bytes + 2);
}
