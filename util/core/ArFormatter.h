// ArFormatter: the printf engine for char16_t formats.
//
// The C library's wide printf works on 32-bit wchar_t, so UTF-16 text is formatted here. The
// format follows the system's convention: "%S" and "%ls" take a wide string (const char16_t*),
// "%C" and "%lc" a wide character (an integer, used as one unit of its low 16 bits), "%s" a
// narrow UTF-8 string (decoded leniently: a byte that starts no valid sequence becomes the
// unit of the same value), "%c" a byte (an integer, used as one unit of its low 8 bits) and
// "%%" a percent sign. A null text prints "(null)", or nothing when the precision is below 6.
// For text the width counts output units and pads with spaces ("0" is ignored, as in C); the
// precision counts units for wide text and input bytes for "%s", as in C (a sequence it cuts
// shows byte by byte).
//
// The other conversions are those of C: d i u o x X, f F e E g G a A and p, with the flags
// "-+ #0", a width and a precision (each a number or "*", taken from an int argument; a
// negative "*" width means left-justified, a negative "*" precision none) and the length
// modifiers hh h l ll j z t L with their LP64 meanings. Every numeric piece is printed by
// snprintf in the "C" locale, so the digits are exactly those of C.
//
// The engine keeps no state, reads the format once and allocates nothing, except for a
// numeric piece longer than 511 bytes that still reaches the output (one heap buffer no
// larger than the room left).
#pragma once

#include "util/core/ArFormatArg.h"

struct ArFormatter {
    // Largest width or precision accepted (also through "*"); larger ones refuse the format.
    static constexpr int kMaxField = 1 << 20;

    // Formats `fmt` with `args` into `buf` of `cap` units, terminator included.
    //
    // Returns the units written without the terminator. When the text and its terminator do
    // not fit (a result of exactly `cap` units included), as much as fits is written,
    // buf[cap - 1] becomes 0 and the result is -1. With a null `buf` or `cap` <= 0 the result
    // is -1 and nothing is written.
    //
    // A refused format reports exactly one failed internal check, writes 0 at buf[0] (when
    // there is room) and returns -1. Refused are: an argument whose type does not suit its
    // conversion (text for a number, a number for text, a double for an integer or character
    // conversion, an integer for a floating one, an integer wider than its length modifier or,
    // for "%c", "%C" and "*", wider than int, anything but a pointer or text for "%p"), a
    // missing argument, "%n", an unknown conversion or a modifier the conversion does not take,
    // a "%" at the end of the format or with anything between it and a second "%", a width or
    // precision above kMaxField, a null format, and a number the C library fails to print.
    // The whole format is checked even when the output is cut, so a fault never hides behind
    // a small buffer. Integers narrower than their modifier are widened; signed and unsigned
    // arguments are accepted by every integer conversion (converted as C converts them).
    // Unused arguments at the end are ignored.
    //
    // `fullLength`, when given, receives the units the whole text takes without the
    // terminator (clamped to INT32_MAX), so a caller can size a second buffer exactly; it is
    // -1 for a refused format. Asking for it makes a cut output cost a full formatting pass.
    static int format(char16_t* buf, int cap, const char16_t* fmt, ArFormatArgs args,
                      int* fullLength = nullptr);
};
