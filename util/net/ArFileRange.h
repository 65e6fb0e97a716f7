// ArFileRange: bytes of an open file that a write sends after its gathered pieces.
//
// The range names the descriptor, the offset of its first byte and its length; the owner
// reference keeps whatever holds the descriptor open (a cache entry) alive while the range
// waits or is in flight, so the descriptor cannot be closed and its number reused under a
// send. The file's own position is never used: every read names its offset.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"

#include <cstdint>

struct ArFileRange {
    // Keeps the descriptor open; counted.
    ArObjectPtr m_owner;
    int m_fd = -1;
    int64_t m_offset = 0;
    uint32_t m_length = 0;

    bool isEmpty() const { return m_fd < 0 || m_length == 0; }
    // No range: the owner let go.
    void clear()
    {
        m_owner.reset();
        m_fd = -1;
        m_offset = 0;
        m_length = 0;
    }
    // Takes `from` over; `from` is left empty.
    void take(ArFileRange& from)
    {
        m_owner = from.m_owner;
        m_fd = from.m_fd;
        m_offset = from.m_offset;
        m_length = from.m_length;
        from.clear();
    }
};
