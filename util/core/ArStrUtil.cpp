/*
 * Forwards wide formatting to ArFormatter and swaps the case of string and character conversions
 * inside a format text.
 */
#include "util/core/ArStrUtil.h"

#include "util/core/ArFormatter.h"

int ArStrUtil::vsnwprintf(char16_t* buf, int cap, const char16_t* fmt, ArFormatArgs args)
{
    return ArFormatter::format(buf, cap, fmt, args);
}

char16_t* ArStrUtil::swapFormat(char16_t* fmt, int length)
{
    if (!fmt)
        return fmt;
    const auto inside = [fmt, length](int i) { return length < 0 ? fmt[i] != 0 : i < length; };
    for (int i = 0; inside(i); ++i) {
        // A "%" that is the last unit has no letter behind it, and stepping on would leave the
        // text.
        if (fmt[i] != u'%' || !inside(i + 1))
            continue;
        // Step onto the unit behind the "%"; the loop then continues behind it.
        char16_t& c = fmt[++i];
        if (c == u's')
            c = u'S';
        else if (c == u'S')
            c = u's';
        else if (c == u'c')
            c = u'C';
        else if (c == u'C')
            c = u'c';
    }
    return fmt;
}
