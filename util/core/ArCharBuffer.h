// ArCharBuffer: a plain owning copy of a NUL-terminated byte string (console text, environment
// values). Not pooled: a copy duplicates the bytes. Never holds a null pointer.
#pragma once

#include <cstddef>

class ArStringA;

class ArCharBuffer {
public:
    // Null counts as empty. A text of 2,147,483,647 bytes or more gives an empty buffer (traced
    // at level 4).
    ArCharBuffer(const char* text = nullptr);
    ArCharBuffer(const ArCharBuffer& other) : ArCharBuffer(other.m_bytes) {}
    ArCharBuffer(ArCharBuffer&& other) noexcept;
    // Copy and swap.
    ArCharBuffer& operator=(const ArCharBuffer& other);
    ArCharBuffer& operator=(ArCharBuffer&& other) noexcept;
    ~ArCharBuffer();

    const char* c_str() const { return m_bytes; }

    // UTF-8 bytes checked and turned into the console's narrow text (which is UTF-8); empty
    // when they do not decode.
    static ArCharBuffer fromUTF8(const ArStringA& text);
    static ArCharBuffer fromUTF8(const char* text);

private:
    void swap(ArCharBuffer& other) noexcept;

    char* m_bytes;
};
