// ArNumberRead: the decimal readers of the C library in the "C" locale, whatever the process
// locale: leading white space, an optional sign, digits; anything else ends the number, and no
// number reads as 0. arAtoi clamps to the int32 range instead of wrapping.
#pragma once

#include "util/core/ArLocale.h"

#include <climits>
#include <cstdint>
#include <cstdlib>

inline int arAtoi(const char* text)
{
    if (!text)
        return 0;
    const long v = strtol_l(text, nullptr, 10, ArLocale::c());
    return static_cast<int>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
}

inline int64_t arAtoi64(const char* text)
{
    return text ? static_cast<int64_t>(strtoll_l(text, nullptr, 10, ArLocale::c())) : 0;
}

inline double arAtof(const char* text) { return text ? strtod_l(text, nullptr, ArLocale::c()) : 0.0; }
