// ArDirectiveFormat: the "%x" format of the duration texts (spans and 100-ns time values).
//
// Every character but "%" is copied, "%%" gives "%", a "%" at the very end ends the text, and
// every other "%x" gives what the caller's expansion appends for x (nothing for a letter it
// does not know).
#pragma once

#include "util/core/ArString.h"

// `expand(letter, out)` appends the text of one directive to `out`.
template <class Expand> ArString arExpandDirectives(const char16_t* format, Expand expand)
{
    ArString out;
    for (const char16_t* p = format; *p; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        ++p;
        if (*p == 0)
            break;
        if (*p == u'%')
            out += u'%';
        else
            expand(*p, out);
    }
    return out;
}
