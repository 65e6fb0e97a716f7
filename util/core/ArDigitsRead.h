// ArDigitsRead: strict readers of the numbers that framing depends on (body lengths, chunk
// sizes). Unlike the C library's readers they take no sign, no leading white space and no
// trailing junk, and refuse a value that does not fit instead of clamping it, so a length
// that two parties could read differently is never accepted.
#pragma once

#include <cstdint>
#include <string_view>

// Reads `text` as decimal digits only (at least one) into `out`. False, `out` untouched, for
// an empty text, any other byte, or a value above INT64_MAX.
inline bool arReadDigits64(std::string_view text, int64_t& out)
{
    if (text.empty())
        return false;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = static_cast<int64_t>(value);
    return true;
}

// Reads the hexadecimal digits at the start of `text` into `out` while the value stays below
// `limit` (at most 2^63). Answers the number of digits read; 0, `out` untouched, when the
// text does not start with a digit or the value reaches the limit.
inline size_t arReadHexPrefix64(std::string_view text, uint64_t limit, int64_t& out)
{
    uint64_t value = 0;
    size_t n = 0;
    for (; n < text.size(); ++n) {
        const char c = text[n];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<uint64_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<uint64_t>(c - 'A' + 10);
        else
            break;
        if (value > (limit - 1 - digit) / 16 || value * 16 + digit >= limit)
            return 0;
        value = value * 16 + digit;
    }
    if (n == 0)
        return 0;
    out = static_cast<int64_t>(value);
    return n;
}
