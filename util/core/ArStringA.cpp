/*
 * Carries out the byte string's operations by handing `m_text` to the string pool and storing the
 * pointer that comes back, since a change may move the text to another buffer. Searching, slicing
 * and percent-decoding run on the shared templates in `arstringops`; the escaping methods build a
 * new text in a `std::string`. Numbers and pointers are printed in the "C" locale. Code that
 * writes bytes directly first makes the buffer private, because pooled buffers are shared between
 * strings.
 */
#include "util/core/ArStringA.h"

#include "util/core/ArCharBuffer.h"
#include "util/core/ArLocale.h"
#include "util/core/ArNumberRead.h"
#include "util/core/ArReport.h"
#include "util/core/ArString.h"
#include "util/core/ArUrlChars.h"
#include "util/core/ArUtf8.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <strings.h>

namespace ops = arstringops;

namespace {

// Byte counts above this are reported and give the empty text.
bool countFits(int64_t count) { return AR_CHECK(count <= ArUtf8::kMaxCount); }

// The cast matters where `char` is signed: bytes from 128 would arrive as negative values, for
// which the ctype functions are undefined.
bool isSpaceC(char c) { return isspace_l(static_cast<unsigned char>(c), ArLocale::c()) != 0; }

template <class... A>
ArStringA printed(const char* format, A... args)
{
    // 64 bytes exceed the longest integer printed here, the 20 digits of a 64-bit value.
    char buf[64];
    int n;
    {
        // The inner block ends the locale scope before the result string is built.
        const ArScopedCLocale c;
        n = std::snprintf(buf, sizeof buf, format, args...);
    }
    // `snprintf` returns the length it needed, so n >= 64 means a cut text; that and a negative
    // error code give the empty text.
    return n > 0 && n < static_cast<int>(sizeof buf) ? ArStringA(buf, int64_t{n}) : ArStringA();
}

} // namespace

// Delegating first makes `m_text` the shared empty text, which stays in place when the count is
// rejected. Only the upper bound is tested here.
ArStringA::ArStringA(const char* text, int64_t length) : ArStringA()
{
    if (countFits(length))
        m_text = ArStringPool::internA(text, length);
}

ArStringA& ArStringA::operator=(const ArStringA& other)
{
    // Without this test, self-assignment would release the buffer and then read from it.
    if (this != &other) {
        ArStringPool::releaseA(m_text);
        m_text = ArStringPool::internA(other.m_text, other.length());
    }
    return *this;
}

ArStringA& ArStringA::operator=(ArStringA&& other) noexcept
{
    if (this != &other) {
        ArStringPool::releaseA(m_text);
        m_text = other.m_text;
        // The source must give up the pointer, or both destructors would release the same buffer.
        other.m_text = arstringbuffer::emptyText<char>();
    }
    return *this;
}

ArStringA& ArStringA::assign(int64_t count, const char* text)
{
    if (!countFits(count)) {
        clear();
        return *this;
    }
    // `assignA` takes over the old buffer, so it is not released here.
    m_text = ArStringPool::assignA(m_text, text, count);
    return *this;
}

void ArStringA::clear()
{
    ArStringPool::releaseA(m_text);
    m_text = arstringbuffer::emptyText<char>();
}

ArStringA& ArStringA::operator+=(const ArStringA& other)
{
    m_text = ArStringPool::appendA(m_text, other.m_text, other.length());
    return *this;
}

ArStringA& ArStringA::operator+=(char byte)
{
    m_text = ArStringPool::appendA(m_text, &byte, 1);
    return *this;
}

ArStringA operator+(const ArStringA& a, const ArStringA& b)
{
    ArStringA r(a);
    r += b;
    return r;
}

ArStringA operator+(const ArStringA& a, char b)
{
    ArStringA r(a);
    r += b;
    return r;
}

ArStringA operator+(char a, const ArStringA& b)
{
    // `a` has no terminator behind it, so the constructor with a count is required.
    ArStringA r(&a, int64_t{1});
    r += b;
    return r;
}

bool ArStringA::equals(const ArStringA& other) const
{
    if (m_text == other.m_text)
        return true;
    // The shared empty text carries its own flag, so comparing it with a pooled text goes on to
    // the byte comparison, as does any pair with a private buffer.
    if (ArStringPool::flagA(m_text) == arstringbuffer::kPooled &&
        ArStringPool::flagA(other.m_text) == arstringbuffer::kPooled)
        return false;
    return ops::View<char>(m_text, static_cast<size_t>(length())) ==
           ops::View<char>(other.m_text, static_cast<size_t>(other.length()));
}

bool ArStringA::equalsIgnoreCase(const ArStringA& other) const
{
    return m_text == other.m_text || strcasecmp_l(m_text, other.m_text, ArLocale::c()) == 0;
}

int ArStringA::find(char byte, int from) const { return ops::find(m_text, length(), byte, from); }

int ArStringA::find(const char* pattern, int from) const { return ops::find(m_text, length(), pattern, from); }

int ArStringA::findLast(char byte) const { return ops::findLast(m_text, length(), byte); }

int ArStringA::findLast(const char* pattern) const { return ops::findLast(m_text, length(), pattern); }

ArStringA ArStringA::mid(int start, int count) const
{
    int take = 0;
    // For a text of 5 bytes, mid(3, 10) takes 2; mid(5) takes 0 and gives the empty text.
    return ops::midRange(length(), start, count, &take) ? ArStringA(m_text + start, int64_t{take}) : ArStringA();
}

ArStringA ArStringA::left(int n) const
{
    const int len = length();
    const int take = ops::leftCount(len, n);
    return take == len ? *this : ArStringA(m_text, int64_t{take});
}

void ArStringA::trim()
{
    const int n = length();
    int start = 0;
    // " ab " gives start 1 and kept 2; an all-blank text gives kept 0. When kept equals n nothing
    // was cut, so the buffer is left alone.
    const int kept = ops::trimRange(m_text, n, isSpaceC, &start);
    if (kept != n)
        m_text = ArStringPool::assignA(m_text, m_text + start, kept);
}

void ArStringA::urlDecode()
{
    if (isEmpty())
        return;
    m_text = ArStringPool::makePrivateA(m_text);
    // Decoding shortens the text but leaves the header's length stale: "a%20b" goes from 5 bytes
    // to 3. A cut-off "%4" becomes the single byte 64. Without a decoded "%" the length still
    // holds.
    if (ops::urlDecode(m_text, length()))
        ArStringPool::recomputeLengthA(m_text);
}

void ArStringA::replaceChar(const char* from, const char* to)
{
    // A 0 target byte would end the text behind its stored length.
    if (!from || !to || from[0] == 0 || to[0] == 0)
        return;
    // Bytes are swapped one for one, so the stored length stays right.
    m_text = ArStringPool::makePrivateA(m_text);
    const int n = length();
    for (int i = 0; i < n; ++i)
        if (m_text[i] == from[0])
            m_text[i] = to[0];
}

namespace {

const char kHexDigits[] = "0123456789abcdef";

void appendEscaped(std::string& out, unsigned char byte)
{
    // Byte 47 gives "%2f"; the unsigned type keeps both digit indexes within 0 to 15.
    out += '%';
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
}

// Bytes that ArStringA::urlEncode turns into "%xx": the punctuation of 32-47, 58-64, 91-96 and
// 123-127, and 26-31 below them.
bool urlEncodes(unsigned char b)
{
    // Unlike the unreserved set, these ranges include - . _ and ~, so "a-b" becomes "a%2db". "%"
    // is included too, so encoding twice escapes the escapes.
    return (b >= 26 && b <= 47) || (b >= 58 && b <= 64) || (b >= 91 && b <= 96) || (b >= 123 && b <= 127);
}

const char* xmlEntityOf(char c)
{
    switch (c) {
    case '"':
        return "&quot;";
    case '&':
        return "&amp;";
    case '\'':
        return "&apos;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    default:
        return nullptr;
    }
}

// The text with each byte replaced by what `emit` appends for it.
template <class Emit>
ArStringA rewritten(const ArStringA& text, Emit emit)
{
    // The source is only read while the output grows separately, so callers can assign the result
    // back to the same string.
    const int n = text.length();
    std::string out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        emit(out, static_cast<unsigned char>(text.c_str()[i]));
    return ArStringA(out.data(), static_cast<int64_t>(out.size()));
}

} // namespace

bool ArStringA::urlEncodeUnreserved()
{
    *this = rewritten(*this, [](std::string& out, unsigned char b) {
        if (ArUrlChars::isCharInClass(b, ArUrlChars::kUnreserved))
            out += static_cast<char>(b);
        else
            appendEscaped(out, b);
    });
    return true;
}

ArStringA ArStringA::urlEncode(bool encodeBlank) const
{
    return rewritten(*this, [encodeBlank](std::string& out, unsigned char b) {
        // A blank is 32, inside the first range, hence the exception: "a b" stays as it is or
        // becomes "a%20b".
        if (urlEncodes(b) && (b != ' ' || encodeBlank))
            appendEscaped(out, b);
        else
            out += static_cast<char>(b);
    });
}

bool ArStringA::xmlEscape()
{
    *this = rewritten(*this, [](std::string& out, unsigned char b) {
        // Bytes outside 32-127 belong to no class and stay, as every member of the class does.
        const char* entity = b >= 32 && b < 128 && !ArUrlChars::isCharInClass(b, ArUrlChars::kXmlKeep)
                                 ? xmlEntityOf(static_cast<char>(b))
                                 : nullptr;
        // A byte without an entity is copied even if the class lacks it. Existing entities are
        // escaped again: "&lt;" becomes "&amp;lt;".
        if (entity)
            out += entity;
        else
            out += static_cast<char>(b);
    });
    return true;
}

int ArStringA::toInt() const { return arAtoi(m_text); }
int64_t ArStringA::toInt64() const { return arAtoi64(m_text); }
double ArStringA::toDouble() const { return arAtof(m_text); }

ArStringA ArStringA::fromShort(short v) { return printed("%hd", v); }
ArStringA ArStringA::fromInt(int v) { return printed("%d", v); }
ArStringA ArStringA::fromUInt(unsigned v) { return printed("%u", v); }
// `int64_t` may be `long`, while "%lld" requires `long long`.
ArStringA ArStringA::fromInt64(int64_t v) { return printed("%lld", static_cast<long long>(v)); }
ArStringA ArStringA::fromUInt64(uint64_t v) { return printed("%llu", static_cast<unsigned long long>(v)); }
ArStringA ArStringA::fromPointer(const void* v) { return printed("%p", v); }

// The detour through UTF-16 does the checking: a failed decode yields an empty wide text, hence an
// empty result.
ArStringA ArStringA::fromOEM(const ArCharBuffer& text) { return ArString::fromOEM(text).toUTF8(); }
