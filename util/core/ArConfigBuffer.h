// ArConfigBuffer: the growable byte buffer the configuration writer fills.
//
// Holds UTF-8 bytes (no terminator is kept). Growth is by whole steps of the needed size plus
// 4096 bytes, so writing a tree costs few reallocations. Sizes are 32-bit: a request that
// would take the length past 2,147,483,647 - 4096 bytes is refused and leaves the buffer
// unchanged. Not synchronised: one buffer belongs to one writer.
#pragma once

#include <cstdint>

class ArString;

class ArConfigBuffer {
public:
    // Allocates `initialCapacity` bytes (a negative capacity counts as 0).
    explicit ArConfigBuffer(int32_t initialCapacity);
    virtual ~ArConfigBuffer();
    ArConfigBuffer(const ArConfigBuffer&) = delete;
    ArConfigBuffer& operator=(const ArConfigBuffer&) = delete;

    // Appends `count` bytes. When the capacity is below length + count it becomes
    // length + count + 4096 and the bytes move to a new block. False, with nothing changed,
    // for a negative count, a null `bytes` with a count above 0, or a length that would leave
    // the 32-bit range (also reported as a failed check); true otherwise.
    bool append(const void* bytes, int32_t count);
    // Appends the UTF-8 form of `text`; false as append (a text that cannot be encoded
    // appends nothing and gives true, as its UTF-8 form is empty).
    bool appendString(const ArString& text);
    // Appends `count` times four spaces; false as append.
    bool indent(int32_t count);

    // The bytes so far (never null; not terminated).
    const char* data() const { return m_data; }
    int32_t length() const { return m_length; }
    int32_t capacity() const { return m_capacity; }

private:
    char* m_data;
    int32_t m_capacity;
    int32_t m_length;
};
