// ArStrUtil: stateless text functions shared by the whole system.
//
// Every function is reentrant, keeps no state and takes no lock; functions that change their
// argument in place need a caller that owns it.
//
// Wide formats follow the system's convention (see ArFormatter): "%S"/"%ls" a wide string,
// "%C"/"%lc" a wide character, "%s" a UTF-8 string, "%c" a byte; the rest is C's.
#pragma once

#include "util/core/ArFormatArg.h"

struct ArStrUtil {
    // ---- Wide formatting ----

    // Formats into `buf` of `cap` units, terminator included. Returns the units written
    // without the terminator, or -1 when the text and its terminator do not fit (a result of
    // exactly `cap` units included): then as much as fits is kept and buf[cap - 1] is 0, and
    // nothing is reported, since the caller is expected to try a larger buffer. Null `buf` or
    // `cap` <= 0: -1, nothing written. A format that does not suit its arguments is refused
    // with one failed internal check: -1 and an empty output (see ArFormatter::format).
    static int vsnwprintf(char16_t* buf, int cap, const char16_t* fmt, ArFormatArgs args);

    // vsnwprintf with the arguments captured from the call.
    template <class... A> static int snwprintf(char16_t* buf, int cap, const char16_t* fmt, const A&... a)
    {
        const ArFormatArgPack<A...> pack(a...);
        return vsnwprintf(buf, cap, fmt, pack.list());
    }

    // For a C library whose wide printf reads "%s"/"%c" as wide and "%S"/"%C" as narrow:
    // exchanges the case of every s, S, c or C that directly follows a "%", in place, over
    // `length` units (-1: up to the terminator), and returns `fmt` (null stays null). Flags,
    // width, precision or a length modifier between "%" and the letter leave the letter as it
    // is. The unit behind every "%" is consumed with it, so "%%" is one escaped percent and the
    // "s" of "%%s" stays (it is plain text there); "%%%s" becomes "%%%S". Our own formatter
    // follows the convention natively and never needs this.
    static char16_t* swapFormat(char16_t* fmt, int length);
};
