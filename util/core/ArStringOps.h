// ArStringOps: the text algorithms that ArString (UTF-16 units) and ArStringA (bytes) share,
// written once over the unit type. Units compare as unsigned values; positions are from 0 and
// -1 means "not found".
#pragma once

#include <string_view>
#include <type_traits>

namespace arstringops {

template <class U>
using View = std::basic_string_view<U>;

template <class U>
inline View<U> viewOf(const U* text)
{
    return text ? View<U>(text) : View<U>();
}

// -1, 0 or 1 over unsigned units up to the first difference or terminator; null is empty.
template <class U>
int compare(const U* a, const U* b)
{
    using Unsigned = std::make_unsigned_t<U>;
    static const U empty = 0;
    const U* pa = a ? a : &empty;
    const U* pb = b ? b : &empty;
    for (;; ++pa, ++pb) {
        const Unsigned ua = static_cast<Unsigned>(*pa), ub = static_cast<Unsigned>(*pb);
        if (ua != ub)
            return ua < ub ? -1 : 1;
        if (ua == 0)
            return 0;
    }
}

inline int position(size_t at) { return at == std::string_view::npos ? -1 : static_cast<int>(at); }

// From a position outside the text nothing is found (not even an empty pattern).
template <class U>
int find(const U* text, int length, U unit, int from)
{
    if (from < 0 || from >= length)
        return -1;
    return position(View<U>(text, static_cast<size_t>(length)).find(unit, static_cast<size_t>(from)));
}

template <class U>
int find(const U* text, int length, const U* pattern, int from)
{
    if (from < 0 || from >= length)
        return -1;
    return position(View<U>(text, static_cast<size_t>(length)).find(viewOf(pattern), static_cast<size_t>(from)));
}

template <class U>
int findLast(const U* text, int length, U unit)
{
    return position(View<U>(text, static_cast<size_t>(length)).rfind(unit));
}

// 0 for a null or empty pattern; overlapping occurrences count.
template <class U>
int findLast(const U* text, int length, const U* pattern)
{
    const View<U> p = viewOf(pattern);
    if (p.empty())
        return 0;
    return position(View<U>(text, static_cast<size_t>(length)).rfind(p));
}

// The stretch of mid(start, count) in a text of `length` units; false for the empty text.
inline bool midRange(int length, int start, int count, int* take)
{
    if (start < 0 || start > length || count < -1)
        return false;
    const int remaining = length - start;
    *take = (count == -1 || count > remaining) ? remaining : count;
    return *take > 0;
}

// The units left(n) keeps of a text of `length` units.
inline int leftCount(int length, int n)
{
    if (n == -1 || n > length)
        return length;
    return n < 0 ? 0 : n;
}

// The kept stretch after trimming `isSpace` units from both ends.
template <class U, class IsSpace>
int trimRange(const U* text, int length, IsSpace isSpace, int* start)
{
    int end = length - 1;
    while (end >= 0 && isSpace(text[end]))
        --end;
    int s = 0;
    while (s < length && isSpace(text[s]))
        ++s;
    *start = s;
    return end < s ? 0 : end - s + 1;
}

// hex() of the "%xx" decoder: units other than 0-9 and A-F give u - 87, so a-f give 10 to 15
// and the rest values outside 0..15, used as they are.
inline int hexValue(unsigned u)
{
    if (u >= '0' && u <= '9')
        return static_cast<int>(u) - 48;
    if (u >= 'A' && u <= 'F')
        return static_cast<int>(u) - 55;
    return static_cast<int>(u) - 87;
}

// Decodes "%xx" in place over `length` units (values cut to the unit's width) and writes the
// terminator. Returns whether a "%" was decoded; a "%" that ends the text stays.
template <class U>
bool urlDecode(U* text, int length)
{
    using Unsigned = std::make_unsigned_t<U>;
    int r = 0, w = 0;
    bool sawPercent = false;
    while (r < length) {
        const U u = text[r];
        if (u != U('%') || r + 1 >= length) {
            text[w++] = u;
            ++r;
            continue;
        }
        sawPercent = true;
        const int high = hexValue(static_cast<Unsigned>(text[r + 1])) * 16;
        if (r + 2 < length) {
            text[w++] = static_cast<U>(static_cast<Unsigned>(high + hexValue(static_cast<Unsigned>(text[r + 2]))));
            r += 3;
        } else {
            text[w++] = static_cast<U>(static_cast<Unsigned>(high));
            r += 2;
        }
    }
    text[w] = 0;
    return sawPercent;
}

} // namespace arstringops

// The six comparison operators of a string class S of units U, each for string and string,
// string and C string, C string and string; they always compare the texts (no buffer short-cut).
#define AR_STRING_COMPARISON_OPERATORS(S, U)                                                            \
    AR_STRING_COMPARISON_OPERATOR(S, U, ==)                                                             \
    AR_STRING_COMPARISON_OPERATOR(S, U, !=)                                                             \
    AR_STRING_COMPARISON_OPERATOR(S, U, <)                                                              \
    AR_STRING_COMPARISON_OPERATOR(S, U, >)                                                              \
    AR_STRING_COMPARISON_OPERATOR(S, U, <=)                                                             \
    AR_STRING_COMPARISON_OPERATOR(S, U, >=)

#define AR_STRING_COMPARISON_OPERATOR(S, U, op)                                                          \
    inline bool operator op(const S& a, const S& b) { return arstringops::compare(a.c_str(), b.c_str()) op 0; } \
    inline bool operator op(const S& a, const U* b) { return arstringops::compare(a.c_str(), b) op 0; }    \
    inline bool operator op(const U* a, const S& b) { return arstringops::compare(a, b.c_str()) op 0; }
