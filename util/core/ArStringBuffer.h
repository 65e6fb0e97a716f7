// ArStringBuffer: the buffer format behind ArString (UTF-16 units) and ArStringA (bytes).
//
// A buffer is one heap block: a 4-byte header, then the text and one 0 unit. The string points
// at the first text unit; the header sits in the 4 bytes before it:
//   [-4] length bits 23-16, [-3] bits 15-8, [-2] bits 7-0 (big-endian on every machine),
//   [-1] flag: 0 pooled, 1 private, 3 the shared empty buffer.
// Private buffers have room for C(n) = ((n + 1) / 32 + 1) * 32 units, terminator included. The
// capacity is never stored: it is recomputed from the current length, which is safe because a
// buffer only ever grows in place while the new length + 1 stays below C(old length).
//
// Every empty text points at one static block of eight zero bytes, recognised by its address;
// its header is never read and the block is never written.
#pragma once

#include "util/core/ArReport.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

namespace arstringbuffer {

enum Flag : int { kPooled = 0, kPrivate = 1, kSharedEmpty = 3 };

constexpr int kMaxLength = 0xFFFFFF; // the 24 bits of the header

// The shared empty block; both unit types point 4 bytes into it.
alignas(8) inline constexpr char16_t kEmptyBlock[4] = {0, 0, 0, 0};

template <class U>
inline U* emptyText()
{
    // Never written: every writer makes a private buffer first.
    return reinterpret_cast<U*>(const_cast<char*>(reinterpret_cast<const char*>(kEmptyBlock) + 4));
}

template <class U>
inline bool isSharedEmpty(const U* text)
{
    return reinterpret_cast<const char*>(text) == reinterpret_cast<const char*>(kEmptyBlock) + 4;
}

template <class U>
inline unsigned char* headerOf(const U* text)
{
    return reinterpret_cast<unsigned char*>(const_cast<U*>(text)) - 4;
}

constexpr int capacityFor(int length) { return ((length + 1) / 32 + 1) * 32; }

template <class U>
inline int length(const U* text)
{
    if (isSharedEmpty(text))
        return 0;
    const unsigned char* h = headerOf(text);
    return (h[0] << 16) | (h[1] << 8) | h[2];
}

template <class U>
inline int flag(const U* text)
{
    return isSharedEmpty(text) ? int(kSharedEmpty) : int(headerOf(text)[3]);
}

template <class U>
inline void storeLength(U* text, int n)
{
    unsigned char* h = headerOf(text);
    h[0] = static_cast<unsigned char>(n >> 16);
    h[1] = static_cast<unsigned char>(n >> 8);
    h[2] = static_cast<unsigned char>(n);
}

// Resolves a length argument: -1 (any negative) measures up to the terminator. Lengths the
// header cannot hold are cut to kMaxLength, with a check report: nothing builds such texts.
template <class U>
inline int resolveLength(const U* text, int64_t n)
{
    if (text == nullptr)
        return 0;
    if (n < 0)
        n = static_cast<int64_t>(std::char_traits<U>::length(text));
    if (n > kMaxLength) {
        AR_CHECK_FAILED();
        n = kMaxLength;
    }
    return static_cast<int>(n);
}

// A new private buffer with room for `capacity` units, holding the empty text.
template <class U>
inline U* allocatePrivate(int capacity)
{
    auto* block = static_cast<unsigned char*>(::operator new(4 + sizeof(U) * static_cast<size_t>(capacity)));
    block[0] = block[1] = block[2] = 0;
    block[3] = kPrivate;
    U* text = reinterpret_cast<U*>(block + 4);
    text[0] = 0;
    return text;
}

template <class U>
inline U* privateCopy(const U* text, int n)
{
    U* copy = allocatePrivate<U>(capacityFor(n));
    if (n > 0)
        std::memcpy(copy, text, sizeof(U) * static_cast<size_t>(n));
    copy[n] = 0;
    storeLength(copy, n);
    return copy;
}

template <class U>
inline void freeBlock(U* text)
{
    ::operator delete(headerOf(text));
}

// Whether a private buffer of length `oldLength` can hold `newLength` units in place.
constexpr bool fitsInPlace(int oldLength, int newLength) { return newLength + 1 < capacityFor(oldLength); }

} // namespace arstringbuffer
