/*
 * Expands numbered markers in a template in one pass from left to right, building the result in a
 * separate string. The list form of format forwards to the array form, which does the work and
 * leaves the stored template unchanged.
 */
#include "util/log/Format.h"

#include <string>

namespace {

bool isDigit(char16_t unit)
{
    return unit >= u'0' && unit <= u'9';
}

} // namespace

Format::Format(const ArString& text) : m_template(text) {}

Format::~Format() = default;

ArString Format::format(std::initializer_list<const char16_t*> inserts) const
{
    return format(inserts.begin(), static_cast<int>(inserts.size()));
}

ArString Format::format(const char16_t* const* inserts, int count) const
{
    // With count 0 every marker number is too high, so the array is never read.
    if (inserts == nullptr || count < 0)
        count = 0;
    const char16_t* text = m_template.c_str();
    const int length = m_template.length();
    std::u16string out;
    out.reserve(static_cast<size_t>(length));
    int i = 0;
    while (i < length) {
        const char16_t unit = text[i];
        if (unit != u'%' || i + 1 == length) {
            out += unit;
            ++i;
            continue;
        }
        const char16_t next = text[i + 1];
        if (next == u'%') {
            out += u'%';
            i += 2;
            continue;
        }
        // Only the "%" is copied; the unit after it is looked at afresh in the next round.
        if (next < u'1' || next > u'9') {
            out += u'%';
            ++i;
            continue;
        }
        int number = next - u'0';
        int end = i + 2;
        // A second digit is always taken: "%12" is insert 12, and "%123" is insert 12 followed by
        // "3".
        if (end < length && isDigit(text[end]))
            number = number * 10 + (text[end++] - u'0');
        // For "%1!s!x" end moves from 2 to 5, the "x". Without a closing "!" end stays put and the
        // "!" is copied as text.
        if (end < length && text[end] == u'!') {
            int close = end + 1;
            while (close < length && text[close] != u'!')
                ++close;
            if (close < length)
                end = close + 1;
        }
        if (number <= count) {
            // The first digit is 1 to 9, so the index is never negative.
            if (const char16_t* insert = inserts[number - 1])
                out += insert;
        } else {
            out.append(text + i, static_cast<size_t>(end - i));
        }
        i = end;
    }
    return ArString(out.data(), static_cast<int64_t>(out.size()));
}

const ArString& Format::getTemplate() const
{
    return m_template;
}
