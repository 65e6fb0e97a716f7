// ArBuffer: a window on one memory block, passed instead of raw pointers.
//
// The view holds a reference to its block and two offsets: begin, where unread data starts,
// and end, where free space starts; 0 ≤ begin ≤ end ≤ size (the block's capacity) always
// holds. Unread data is [begin, end), free space [end, size). Every change of the window is
// checked: a change that would break the invariant is reported as a failed check and leaves
// the view as it was.
//
// A value type: copies share the block (one more reference). One thread at a time.
#pragma once

#include "util/core/ArMemory.h"

#include <cstdint>

class ArBuffer {
public:
    // An empty view: no block, all offsets 0.
    ArBuffer() = default;

    // A view of `block` from `begin` to `end` (see attach).
    ArBuffer(ArMemory* block, uint32_t begin, uint32_t end) { attach(block, begin, end); }

    // Views `block` (null: no block, size 0) from `begin` to `end`. When begin ≤ end ≤ the
    // block's capacity does not hold: a failed check, and the view is left as it was.
    void attach(ArMemory* block, uint32_t begin, uint32_t end);

    // Lets go of the block; an empty view.
    void reset();

    // Keeps the block and empties the window (begin = end = 0).
    void rewind();

    // Moves begin to `offset`; must not pass end (else a failed check, nothing changes).
    void setBegin(uint32_t offset);
    // Moves end to `offset`; must stay within [begin, size] (else a failed check, nothing
    // changes).
    void setEnd(uint32_t offset);
    // Consumes `n` unread bytes; begin + n must not pass end (else a failed check).
    void addBegin(uint32_t n);
    // Commits `n` bytes written into the free space; end + n must not pass size (else a failed
    // check).
    void addEnd(uint32_t n);

    const ArMemoryPtr& memory() const { return m_memory; }
    uint8_t* data() const { return m_data; }
    uint32_t size() const { return m_size; }
    uint32_t begin() const { return m_begin; }
    uint32_t end() const { return m_end; }
    uint8_t* beginPtr() const { return m_data + m_begin; }
    uint8_t* endPtr() const { return m_data + m_end; }
    uint32_t length() const { return m_end - m_begin; }
    uint32_t freeSpace() const { return m_size - m_end; }
    bool isEmpty() const { return m_end == m_begin; }

    // The unread byte at `index`: from begin when index ≥ 0 (index < length), back from end
    // when negative (-1 is the last unread byte, -length the first). Outside: a failed check
    // and 0.
    uint8_t at(int64_t index) const;
    // Stores `value` at `index`, addressed as at(); outside: a failed check, nothing stored.
    void setAt(uint8_t value, int64_t index);

    // Copies min(n, length) unread bytes to `out` and consumes them; answers the number copied.
    uint32_t read(void* out, uint32_t n);

    // Reads from `fd` into the free space (after emptying the window when `rewindFirst`).
    // Answers -1 for fd -1; otherwise read(2)'s result, retried on EINTR: 0 or -1 (errno set)
    // is passed through, a positive count is committed. A full buffer reads 0 bytes.
    int64_t readFrom(int fd, bool rewindFirst);

    // Writes the unread bytes to `fd` (one write(2), retried on EINTR) and consumes what was
    // written. True only when every unread byte was written; false for fd -1, a failed write
    // (errno set) or a short one.
    bool writeTo(int fd);

private:
    ArMemoryPtr m_memory;
    uint8_t* m_data = nullptr;
    uint32_t m_size = 0;
    uint32_t m_begin = 0;
    uint32_t m_end = 0;
};
