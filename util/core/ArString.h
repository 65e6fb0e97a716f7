// ArString: the system's text type, UTF-16 code units in a NUL-terminated buffer.
//
// One pointer wide. Empty texts share one static buffer; other texts live in buffers handed out
// by ArStringPool (pooled texts are shared and never written, private ones belong to one string
// and carry spare room so appends mostly work in place). Every operation that writes into the
// text makes the buffer private first (copy-on-write). Units are handled one by one: there is
// no surrogate handling anywhere.
//
// Not synchronised: one string object must not be changed by one thread while another uses it.
// Different strings may share a pooled buffer across threads.
#pragma once

#include "util/core/ArFormatArg.h"
#include "util/core/ArStringA.h"
#include "util/core/ArStringBuffer.h"
#include "util/core/ArStringOps.h"
#include "util/core/ArStringPool.h"

#include <cstdint>
#include <string>

class ArCharBuffer;

// Selects the printf-style constructor: ArString(arFormatted, u"%S:%d", host, port).
struct ArFormatTag {};
inline constexpr ArFormatTag arFormatted{};

class ArString {
public:
    // --- construction, destruction, assignment ---------------------------------------------
    ArString() : m_text(arstringbuffer::emptyText<char16_t>()) {}
    // Null gives the empty text.
    ArString(const char16_t* text) : m_text(ArStringPool::intern(text)) {}
    // `length` units of `text`. A length outside the 32-bit range is reported and gives the
    // empty text.
    ArString(const char16_t* text, int64_t length);
    explicit ArString(char16_t unit) : m_text(ArStringPool::intern(&unit, 1)) {}
    ArString(const ArString& other) : m_text(ArStringPool::intern(other.m_text, other.length())) {}
    ArString(ArString&& other) noexcept : m_text(other.m_text) { other.m_text = arstringbuffer::emptyText<char16_t>(); }
    // From UTF-8 bytes, up to the terminator or `length` bytes. A length outside 0 to
    // 2,147,483,646 counts as 0 (traced at level 4); bytes that do not decode are reported and
    // give the empty text.
    ArString(const char* utf8);
    ArString(const char* utf8, int64_t length);
    ArString(const std::string& utf8);
    // printf-style construction; the format convention is ArStrUtil's ("%S" wide, "%s" UTF-8).
    template <class... A>
    ArString(ArFormatTag, const char16_t* format, const A&... args) : ArString()
    {
        const ArFormatArgPack<A...> pack(args...);
        vformat(format, pack.list());
    }
    ~ArString() { ArStringPool::release(m_text); }

    ArString& operator=(const ArString& other);
    ArString& operator=(ArString&& other) noexcept;
    // Null assigns the empty text.
    ArString& operator=(const char16_t* text);
    ArString& operator=(char16_t unit);
    // The byte becomes the unit of the same value (Latin-1).
    ArString& operator=(char byte);
    ArString& operator=(const char* utf8) { return assignUTF8(utf8); }
    // Null or empty input assigns the empty text; undecodable input is reported and assigns it.
    ArString& assignUTF8(const char* utf8);
    ArString& assignUTF8(const char* utf8, int length);
    // `length` units (-1: up to the terminator).
    ArString& assign(const char16_t* text, int length);
    void clear();

    // --- appending -----------------------------------------------------------------------------
    ArString& operator+=(const ArString& other);
    // Null appends nothing.
    ArString& operator+=(const char16_t* text);
    ArString& append(const char16_t* text, int length);
    ArString& operator+=(char16_t unit);
    ArString& operator+=(char byte);
    // Undecodable UTF-8 is reported and nothing is appended.
    ArString& operator+=(const char* utf8);
    // The text becomes `first` followed by `second` (null counts as empty).
    ArString& assignConcat(const char16_t* first, int firstLength, const char16_t* second, int secondLength);

    // --- access ------------------------------------------------------------------------------
    int length() const { return arstringbuffer::length(m_text); }
    int byteLength() const { return length() * 2; }
    bool isEmpty() const { return m_text[0] == 0; }
    // 0 outside the text.
    char16_t charAt(int index) const { return index >= 0 && index < length() ? m_text[index] : char16_t(0); }
    const char16_t* c_str() const { return m_text; }

    // --- comparison (unsigned units, a text orders before its extensions) ----------------------
    // Same buffer: true at once; two different pooled buffers: false at once (the pool holds one
    // buffer per text); otherwise the texts are compared.
    bool equals(const ArString& other) const;
    // -1, 0 or 1.
    int compare(const char16_t* text) const;
    bool equalsIgnoreCase(const ArString& other) const;
    bool equalsIgnoreCase(const char16_t* text) const;
    // Negative, 0 or positive, over units folded to lower case.
    int compareIgnoreCase(const char16_t* text) const;


    // --- searching (unit positions from 0; -1: not found) --------------------------------------
    // From a position outside the text nothing is found.
    int find(char16_t unit, int from = 0) const;
    // An empty pattern is found at `from` (when `from` lies inside the text).
    int find(const char16_t* pattern, int from = 0) const;
    int findLast(char16_t unit) const;
    // 0 for a null or empty pattern; overlapping occurrences count.
    int findLast(const char16_t* pattern) const;

    // --- substrings and edits ------------------------------------------------------------------
    // `count` units from `start` (-1: to the end); a start outside 0..length or a count below -1
    // gives the empty text.
    ArString mid(int start, int count = -1) const;
    // The first n units; n = -1 or above the length: all; 0 or below -1: none.
    ArString left(int n) const;
    // Removes white space (wide test, "C.UTF-8") from both ends.
    void trim();
    void trimTrailingSlashes();
    // Removes up to `count` units from `pos`; a pos outside the text leaves it unchanged.
    void remove(int pos, int count);
    // Removes the first occurrence; true when one was found. An empty pattern finds nothing.
    bool removeFirst(const char16_t* pattern);
    // Removes every occurrence; always false.
    bool removeAll(const char16_t* pattern);
    // Every unit equal to from[0] becomes to[0]; nothing happens for a null or empty argument.
    void replaceChar(const char16_t* from, const char16_t* to);
    // Case mapping of "C.UTF-8"; surrogate units stay unchanged.
    void toUpper();
    void toLower();
    // In-place "%xx" decoding; a decoded 0 ends the text.
    void urlDecode();
    // Quoting for log fields: inserts a backslash before every unescaped inner double quote
    // (the first and last unit of a text enclosed in quotes stay). Returns `incoming`, or true
    // when the text is not enclosed and holds an unescaped unit of `specials`. False, and no
    // change, when the text or `specials` is empty.
    bool escapeQuotes(const ArString& specials, bool incoming);
    // "%xx" escaping of every unit outside the URL-safe set (ArUrlChars::kUrlKeep): "%" and the
    // unit's value in lower-case hex, at least two digits, so a unit above 0xFF gives all of
    // its digits ("%20ac"). Always true.
    bool urlEncode();

    // --- conversions and formatting ------------------------------------------------------------
    // Decimal readers in the "C" locale; 0 when the text cannot be encoded. toInt clamps to int32.
    int toInt() const;
    int64_t toInt64() const;
    double toDouble() const;

    // The UTF-8 form; the empty text when it cannot be encoded.
    ArStringA toUTF8() const;
    // The console's narrow text, which is UTF-8.
    ArCharBuffer toOEM() const;
    // From the console's narrow text by a strict UTF-8 decode; empty (no report) on failure.
    static ArString fromOEM(const ArCharBuffer& text);

    static ArString fromShort(short v);
    static ArString fromInt(int v);
    static ArString fromUInt(unsigned v);
    static ArString fromInt64(int64_t v);
    static ArString fromUInt64(uint64_t v);
    static ArString fromDouble(double v);
    static ArString fromPointer(const void* v);
    // 17 significant digits, general form, trailing zeros dropped ("C" locale): 0.1 gives
    // 0.10000000000000001, 0.5 gives 0.5.
    static ArString fromDoubleExact(double v);
    // Two lower-case hex digits per byte.
    static ArString fromHex(const void* bytes, int count);

    // Formats into the string. Texts longer than 65,535 units give the empty text. Arguments may
    // refer to the string's own text.
    template <class... A>
    void format(const char16_t* format, const A&... args)
    {
        const ArFormatArgPack<A...> pack(args...);
        vformat(format, pack.list());
    }
    void vformat(const char16_t* format, ArFormatArgs args);

private:
    char16_t* m_text;
};

inline ArFormatArg arFormatArg(const ArString& s) { return ArFormatArg::ofWide(s.c_str()); }

AR_STRING_COMPARISON_OPERATORS(ArString, char16_t)

ArString operator+(const ArString& a, const ArString& b);
ArString operator+(const ArString& a, const char16_t* b);
ArString operator+(const char16_t* a, const ArString& b);
ArString operator+(const ArString& a, char16_t b);
ArString operator+(char16_t a, const ArString& b);
