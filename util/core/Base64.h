// Base64: byte strings as text and back, for signatures, encrypted values and the TLS pass
// phrase; and the fixed-width packing of small binary identifiers into 8-character texts.
//
// Two alphabets for the class: the standard one of RFC 4648 ("+" and "/") and the caret one
// ("^" and "-"). Decoding reads every alphabet alike ("+" 62, "/" and "-" 63), so a caret text
// fails at its first "^". The packed identifiers use their own bit order with the caret or the
// URL-safe ("-" and "_") alphabet.
//
// Input texts are untrusted: every read stays within the NUL-terminated text, and sizes are
// checked before anything is allocated. Stateless after construction; reentrant.
#pragma once

#include "util/core/ArStringA.h"

#include <cstdint>
#include <memory>

class Base64 {
public:
    // The codes that "=" and any character outside the alphabet decode to.
    static constexpr unsigned char kPadCode = 64;
    static constexpr unsigned char kInvalidCode = 127;

    // The standard alphabet when `standard` is set, else the caret one.
    explicit Base64(bool standard);
    virtual ~Base64() = default;

    // The text of `length` bytes, NUL-terminated; *length := its character count,
    // 4 × ceil(n ÷ 3), "=" padded. Null (length unchanged) when either pointer is null, the
    // length is negative or the text would not fit an int.
    std::unique_ptr<char[]> encode(const unsigned char* bytes, int* length) const;

    // Decodes the NUL-terminated text. On entry *length is the caller's size hint (any value
    // works: the buffer is sized from the text), on return the number of bytes decoded. The
    // buffer always holds a zero byte after them. Decoding ends after the first group that
    // holds "=" or a foreign character at its third or fourth position; one at its first or
    // second position (a line break included), or a last group of one character, fails: null
    // and *length := 0. A short last group without padding decodes ("Zg" gives "f"). Null
    // (length unchanged) when either pointer is null.
    std::unique_ptr<unsigned char[]> decode(const char* text, int* length) const;

    // encode of the string's bytes; empty when encode fails.
    ArStringA encodeToString(const ArStringA& bytes) const;
    // decode with the text's length × 3 ÷ 4 + 3 as the hint; the result ends at the first
    // zero byte decoded. Empty when decode fails.
    ArStringA decodeToString(const ArStringA& text) const;

    const char* alphabet() const { return m_alphabet; }

private:
    const unsigned char m_padCode;
    const unsigned char m_invalidCode;
    const char* const m_alphabet;
};

// ---- packed identifiers ----------------------------------------------------------------------

// The 64 characters of the caret ("^-") and URL-safe ("-_") alphabets.
extern const char kBase64CaretAlphabet[65];
extern const char kBase64UrlSafeAlphabet[65];
// 256-entry decode tables of those alphabets: an alphabet character gives 0-63, every other
// byte 255.
const unsigned char* base64CaretTable();
const unsigned char* base64UrlSafeTable();

// n groups of 3 bytes into n groups of 4 characters: the first character holds the top two
// bits of the three bytes, the other three their low six bits. No terminator is written.
// Always true.
bool base64Pack(const unsigned char* in, char* out, int n, const char* alphabet);
// The inverse for n groups of 4 characters; characters outside the table's alphabet give
// arbitrary bits but never an out-of-range read. Always true.
bool base64Unpack(const char* in, unsigned char* out, int n, const unsigned char* table);

// The bytes 0x80, 0x80 and the value (low byte first), packed with the caret alphabet.
ArStringA packTag(uint32_t value);
// The tag (low byte first) and the value (low byte first), packed with the caret alphabet.
ArStringA packTagged(uint16_t tag, uint32_t value);
// The value packed by packTag or packTagged. A text shorter than 8 characters is a failed
// check and gives 0.
uint32_t unpackValue(const ArStringA& text);
// The tag and the value packed by packTagged. A text shorter than 8 characters is a failed
// check and writes nothing.
void unpackTagged(const ArStringA& text, uint16_t& tag, uint32_t& value);
