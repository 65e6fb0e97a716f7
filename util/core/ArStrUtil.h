// ArStrUtil: stateless text functions shared by the whole system.
//
// Every function is reentrant, keeps no state and takes no lock (the console switch is one
// atomic flag); functions that change their argument in place need a caller that owns it.
//
// Wide formats follow the system's convention (see ArFormatter): "%S"/"%ls" a wide string,
// "%C"/"%lc" a wide character, "%s" a UTF-8 string, "%c" a byte; the rest is C's. Narrow
// formats are C's own and are checked by the compiler.
#pragma once

#include "util/core/ArFormatArg.h"
#include "util/core/ArString.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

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

    // ---- Console and stream output ----

    // Formats `fmt` with `args` and writes the text as UTF-8 bytes to `stream` with fwrite
    // (never through wide stdio, so the stream keeps byte orientation). Texts up to 1023 units
    // are formatted on the stack, longer ones in one heap buffer of their exact size. The
    // whole text is written under the stream's lock, so it is not interleaved with another
    // thread's output. Returns the units of the formatted text (a 0 unit from "%C" or "%c" is
    // written as a 0 byte and counted), or -1 when nothing or not everything could be written:
    // null stream, refused format (reported by the formatter), text too long for an int count
    // (a failed internal check), out of memory, or a short fwrite.
    static int vfwprintf(FILE* stream, const char16_t* fmt, ArFormatArgs args);

    template <class... A> static int fwprintf(FILE* stream, const char16_t* fmt, const A&... a)
    {
        const ArFormatArgPack<A...> pack(a...);
        return vfwprintf(stream, fmt, pack.list());
    }

    // vfwprintf to standard output, but only while the console is on; while it is off nothing
    // is formatted or written and the result is 0.
    static int vwprintf(const char16_t* fmt, ArFormatArgs args);

    template <class... A> static int wprintf(const char16_t* fmt, const A&... a)
    {
        const ArFormatArgPack<A...> pack(a...);
        return vwprintf(fmt, pack.list());
    }

    // The process-wide console switch of wprintf; off at start. Safe from any thread.
    static void setConsoleOutput(bool on);
    static bool consoleOutput();

    // ---- Narrow formatting ----

    // The C library's vsnprintf, in the "C" locale whatever the process locale is. With `r`
    // the length of the whole text:
    //  - r < size: the text is written and terminated; result r.
    //  - r == size: no room for the terminator: buf[size - 1] becomes 0, a failed internal
    //    check is reported, result r.
    //  - r > size: buf[size - 1] becomes 0 (the text is cut), the check is reported, result -1.
    //  - size 0: nothing is written (buf may be null); an empty text gives 0, any other text
    //    is a truncation: the check is reported and the result is -1.
    //  - the C library fails (r < 0): buf[0] becomes 0 when size > 0, the check is reported,
    //    result -1.
    static int vsnprintf(char* buf, size_t size, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    static int snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

    // ---- Bounded C-string copy ----

    // Copies at most size - 1 bytes of `src` and terminates `dst` when size > 0; with size 0
    // nothing is written. Returns strlen(src), so a result >= size means the copy was cut.
    // A null `src` counts as empty; a null `dst` counts as size 0.
    static size_t strlcpy(char* dst, const char* src, size_t size);

    // Appends `src` to the text in `dst` without writing more than `size` bytes in total,
    // terminating the result. Returns the length the whole result would have: the length of
    // the text found within `size` plus strlen(src); a result >= size means it was cut. When no
    // terminator lies within the first `size` bytes nothing is written and the result is
    // size + strlen(src). A null `src` counts as empty; a null `dst` counts as size 0.
    static size_t strlcat(char* dst, const char* src, size_t size);

    // ---- In-place tokenizers ----
    //
    // `cursor` points into a writable, NUL-terminated byte string. Each call returns the next
    // token (pointing into the text) and moves the cursor past it, writing a 0 byte over the
    // character that ended the token; at the end of the text the cursor stays on the terminator
    // and the result is null. A null `cursor` or `*cursor` gives null. Backslash escapes are
    // honoured inside groups but never removed. White space is the "C" locale's. Malformed input
    // (an unterminated quote, angle or comment) runs to the end of the text; nothing fails.
    //
    // Groups: a token that starts with '"' runs to the next unescaped '"', one that starts with
    // '<' to the next unescaped '>'; the opening delimiter is left out and the closing one is
    // overwritten. A '(' where a token would start begins a comment up to the next unescaped ')'
    // (no nesting), which is skipped. Inside a plain token these characters are ordinary.

    // Separated and ended by white space, ',', ';' and '='; with groups.
    static char* nextToken(char** cursor);
    // Separated and ended by ',' and ';' (white space belongs to the item); with groups.
    static char* nextItem(char** cursor);
    // Separated and ended by ';'; with groups.
    static char* nextParam(char** cursor);
    // Separated and ended by white space; no groups.
    static char* nextWord(char** cursor);
    // A whole list element: white space and ',' before it are skipped; the element may begin
    // with any run of groups ("...", <...>, (...), each with escapes) that are stepped over as a
    // whole and kept with their delimiters, so commas inside them do not end it; after them it
    // runs to the next ',' or the end.
    static char* nextListElement(char** cursor);

    // ---- Splitting ----

    // Cuts `text` at `separator` and returns the number of entries in `out` afterwards. With
    // keepEmpty false every separator before a piece is skipped, so no piece is empty; with
    // keepEmpty true at most one is, so "a,,b" gives "a", "" and "b", while one leading or
    // trailing separator gives no empty piece. The list forms append to `out`, the vector forms
    // empty it first. An ArString is walked to its stored length; a null pointer is empty. A
    // piece of INT32_MAX units or more is a failed internal check and is left out. Besides the
    // entries of `out` nothing is allocated.
    static int split(const char16_t* text, std::list<ArString>& out, char16_t separator, bool keepEmpty);
    static int split(const ArString& text, std::list<ArString>& out, char16_t separator, bool keepEmpty);
    static int split(const char16_t* text, std::vector<ArString>& out, char16_t separator, bool keepEmpty);
    static int split(const ArString& text, std::vector<ArString>& out, char16_t separator, bool keepEmpty);

    // ---- Conversions ----

    // Trace form of the first min(count, 1024) bytes: each byte as two upper-case hex digits
    // when it is below 32 or above 126 or `forceHex` is set, else as the character itself, and
    // each item followed by one space. Null `bytes` or count <= 0: the empty text.
    static ArString hexDump(const void* bytes, int count, bool forceHex);

    // Reads `text` as hexadecimal: the low 8 bits of every unit give its digit ('0'-'9',
    // 'A'-'F', 'a'-'f'); any other unit counts as 0 but keeps its place ("1G" gives 16). The
    // result is kept modulo 2^32, so for a text of more than 8 units the last 8 decide. Null
    // gives 0.
    static uint32_t hexToInt(const char16_t* text);

    // Copies `text`, replacing every maximal run of '0'-'9' by its value formatted "%05d" (the
    // run read as a decimal number clamped to the int32 range): "file12.flv" gives
    // "file00012.flv", "123456" stays, "0042" gives "00042". Null gives the empty text.
    static ArString padDigitRuns(const char16_t* text);
};

// 32-bit text hash for name tables: h = 0, then for every byte before the terminator, taken as
// signed and sign-extended, h = (h * 16777619) ^ b. "" gives 0, "abc" 0x84F09160. Null gives 0.
uint32_t hashString(const char* text);
