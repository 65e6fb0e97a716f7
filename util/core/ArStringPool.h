// ArStringPool: the buffer operations behind ArString (and its narrow twin).
//
// Every ArString holds a pointer to the first unit of a buffer in the format of
// ArStringBuffer.h and changes it only through these operations, which decide between the
// shared empty buffer, a pooled buffer and a private one. Texts of 1 to pooledLength() units
// are meant to be interned in the pool; the pool does not intern yet (pooledLength() is 0), so
// every non-empty text lives in a private buffer.
//
// All operations accept the shared empty buffer. Lengths are in units; -1 means "up to the
// terminator". Texts longer than 16,777,215 units are cut (with a check report). An operation
// that returns a buffer may have released the one it was given: callers store the result.
#pragma once

#include <cstdint>

class ArStringPool {
public:
    // Units of the longest pooled text; 0: only the empty text is shared.
    static int pooledLength() { return 0; }

    // A buffer holding `length` units of `text`: the shared empty buffer for null or empty
    // text, else a new private copy.
    static char16_t* intern(const char16_t* text, int64_t length = -1);

    // Gives a buffer up: private buffers are freed, the shared empty buffer is kept.
    static void release(char16_t* buffer);

    // A private buffer with the same text: `buffer` itself when it is private, otherwise a
    // copy (length 0 for the shared empty buffer), after which `buffer` is released.
    static char16_t* makePrivate(char16_t* buffer);

    // Replaces the text. A private buffer keeps its block when the new text fits in place
    // (`text` may point into it); otherwise the text is interned, then `buffer` released.
    static char16_t* assign(char16_t* buffer, const char16_t* text, int64_t length = -1);

    // Appends; the result is always private, also when nothing was added. `text` may point
    // into `buffer`.
    static char16_t* append(char16_t* buffer, const char16_t* text, int64_t length = -1);

    static int length(const char16_t* buffer);
    // 0 pooled, 1 private, 3 the shared empty buffer.
    static int flag(const char16_t* buffer);

    // Private buffers only, and only within the buffer's room (a check report otherwise):
    // stores the length and writes the terminator there.
    static void setLength(char16_t* buffer, int length);

    // Counts the units up to the first terminator, stores that count with setLength and
    // returns it.
    static int recomputeLength(char16_t* buffer);
};
