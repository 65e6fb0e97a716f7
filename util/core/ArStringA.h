// ArStringA: the byte-string twin of ArString, for protocol fields, host names and file
// contents (UTF-8 by convention; no operation checks it).
//
// Same buffer format and rules as ArString, with one byte per unit and the narrow half of the
// string pool. Not synchronised, like ArString.
#pragma once

#include "util/core/ArFormatArg.h"
#include "util/core/ArStringBuffer.h"
#include "util/core/ArStringOps.h"
#include "util/core/ArStringPool.h"

#include <cstdint>

class ArCharBuffer;

class ArStringA {
public:
    ArStringA() : m_text(arstringbuffer::emptyText<char>()) {}
    // Null gives the empty text.
    ArStringA(const char* text) : m_text(ArStringPool::internA(text)) {}
    // `length` bytes; a length above 2,147,483,646 is reported and gives the empty text.
    ArStringA(const char* text, int64_t length);
    ArStringA(const ArStringA& other) : m_text(ArStringPool::internA(other.m_text, other.length())) {}
    ArStringA(ArStringA&& other) noexcept : m_text(other.m_text) { other.m_text = arstringbuffer::emptyText<char>(); }
    ~ArStringA() { ArStringPool::releaseA(m_text); }

    // No in-place reuse: the old buffer is released, then the other's text interned.
    ArStringA& operator=(const ArStringA& other);
    ArStringA& operator=(ArStringA&& other) noexcept;
    // (count, bytes); -1 up to the terminator; a count above 2,147,483,646 is reported and
    // assigns the empty text.
    ArStringA& assign(int64_t count, const char* text);
    void clear();

    int length() const { return arstringbuffer::length(m_text); }
    bool isEmpty() const { return m_text[0] == 0; }
    // 0 outside the text.
    char charAt(int index) const { return index >= 0 && index < length() ? m_text[index] : char(0); }
    const char* c_str() const { return m_text; }

    ArStringA& operator+=(const ArStringA& other);
    ArStringA& operator+=(char byte);

    // Same buffer: true; two different pooled buffers: false without comparing; else bytes.
    bool equals(const ArStringA& other) const;
    // strcasecmp in the "C" locale.
    bool equalsIgnoreCase(const ArStringA& other) const;

    // Positions from 0, -1 when not found; nothing is found from a position outside the text.
    int find(char byte, int from = 0) const;
    int find(const char* pattern, int from = 0) const;
    int findLast(char byte) const;
    // 0 for a null or empty pattern; overlapping occurrences count.
    int findLast(const char* pattern) const;

    // As ArString::mid and ArString::left; a negative start gives the empty text.
    ArStringA mid(int start, int count = -1) const;
    ArStringA left(int n) const;
    // Removes bytes for which isspace ("C" locale) is true from both ends.
    void trim();
    // In-place "%xx" decoding (values cut to 8 bits); a decoded 0 ends the text.
    void urlDecode();
    // Every byte equal to from[0] becomes to[0]; nothing happens for a null or empty argument.
    void replaceChar(const char* from, const char* to);

    // "%xx" escaping (two lower-case hex digits) of every byte outside the unreserved set
    // "- . 0-9 A-Z _ a-z ~" (ArUrlChars::kUnreserved), in place. Always true.
    bool urlEncodeUnreserved();
    // A copy in which the bytes 26-47, 58-64, 91-96 and 123-127 become "%xx" (two lower-case hex
    // digits); a blank stays a blank unless `encodeBlank` is set. Every other byte (0-25,
    // digits, letters, 128-255) is copied.
    ArStringA urlEncode(bool encodeBlank) const;
    // XML escaping in place: " & ' < > become &quot; &amp; &apos; &lt; &gt;; every other byte,
    // control bytes and bytes from 128 included, stays. Always true.
    bool xmlEscape();

    // The project's decimal readers ("C" locale; toInt clamps to int32).
    int toInt() const;
    int64_t toInt64() const;
    double toDouble() const;

    static ArStringA fromShort(short v);
    static ArStringA fromInt(int v);
    static ArStringA fromUInt(unsigned v);
    static ArStringA fromInt64(int64_t v);
    static ArStringA fromUInt64(uint64_t v);
    static ArStringA fromPointer(const void* v);
    // The console's narrow text (UTF-8) checked by a strict decode; empty when it fails.
    static ArStringA fromOEM(const ArCharBuffer& text);

private:
    char* m_text;
};

inline ArFormatArg arFormatArg(const ArStringA& s) { return ArFormatArg::ofNarrow(s.c_str()); }

AR_STRING_COMPARISON_OPERATORS(ArStringA, char)

ArStringA operator+(const ArStringA& a, const ArStringA& b);
ArStringA operator+(const ArStringA& a, char b);
ArStringA operator+(char a, const ArStringA& b);
