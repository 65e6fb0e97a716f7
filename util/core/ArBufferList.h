// ArBufferList: the received, not yet consumed bytes of one direction of an HTTP connection,
// handed out again as CR LF lines or as runs of body bytes.
//
// The list keeps views (ArBuffer) of the engine's read blocks, in arrival order, and never
// copies on arrival. A line that lies inside one view is handed out as a view into that very
// block; only a line that spans views is copied: first into the free tail of the block that
// holds its beginning (the partial-line buffer), and into a fresh block only when that tail is
// too small. Body runs are always views of the received blocks.
//
// Writes into read blocks. A line found inside a read block gets a NUL written over its CR, so
// its text is NUL-terminated in place; and the partial-line buffer copies into the free space
// behind the last received byte of a block it holds. Both are sound only because the engine
// gives every read a fresh block, appends a view that ends at the last byte it read, and never
// touches a delivered block again. A caller that appends views of one block twice, or of a
// block it still writes into, gets its bytes overwritten.
//
// Every view and every copy holds a reference on its block, so a block goes back to its pool
// when the last view of it is gone. One thread at a time.
#pragma once

#include "util/core/ArBuffer.h"

#include <cstdint>
#include <vector>

class ArBufferList {
public:
    // readLine results.
    static constexpr int32_t kLine = 0;
    static constexpr int32_t kNoLine = -1;
    static constexpr int32_t kLineTooLong = -2;
    static constexpr int32_t kBadLineEnd = -3;

    // A list whose lines, terminator included, may hold up to maxLineLength + 1 bytes, so a
    // CR LF line carries at most maxLineLength - 1 bytes of text (4096 in the HTTP cache:
    // 4095 bytes of text). The view list starts with room for a few views and grows only when more are
    // pending at once. Throws std::bad_alloc.
    explicit ArBufferList(uint32_t maxLineLength);

    ArBufferList(const ArBufferList&) = delete;
    ArBufferList& operator=(const ArBufferList&) = delete;

    // Adds a view of received bytes at the back: a new reference to the same block with the
    // same window. An empty view adds nothing.
    void append(const ArBuffer& view);

    // Looks for the next complete line. kLine: `out` holds the line's text without its
    // terminator and with a NUL byte right behind it, the line is consumed. kNoLine: no
    // complete line is held yet; the bytes seen stay held (in the partial-line buffer when
    // they span views) and `out` is not changed. kLineTooLong: the line would exceed that
    // length; nothing is consumed and `out` is not changed.
    // With crRequired a line ends only in CR LF (the CR may be the last byte of an earlier
    // read). kBadLineEnd: within the longest line, an LF without a CR before it or a CR
    // followed by anything but LF comes before any CR LF; nothing is consumed and `out` is
    // not changed. A CR that is the last byte held is neither yet: the next read decides. The
    // mode holds for a whole line: bytes already held when a caller switches it were judged
    // by the earlier mode.
    // Without crRequired any LF ends a line, a CR right before it is cut as well, and a CR
    // elsewhere is line text. Throws std::bad_alloc when a copy block cannot be made.
    int32_t readLine(ArBuffer& out, bool crRequired);

    // Hands out up to `maximum` held bytes as one view into their block, a pending partial
    // line first; consumes them and answers their count. Only one view is consumed per call, so
    // a run that spans views takes several calls. 0 (and an empty `out`) when nothing is held
    // or `maximum` <= 0.
    int64_t readBytes(ArBuffer& out, int64_t maximum);

    // Drops every view and the partial-line buffer.
    void clear();

    // Bytes held and not yet consumed, a pending partial line included.
    int64_t byteCount() const { return m_byteCount; }
    bool isEmpty() const { return m_byteCount == 0; }
    uint32_t maxLineLength() const { return m_maxLineLength; }

private:
    ArBuffer& front() { return m_ring[m_head]; }
    void popFront();
    void pushFront(const ArBuffer& view);
    void pushBack(const ArBuffer& view);
    void grow();
    void dropEmptyFront();
    // Moves the whole front view into the partial-line buffer and removes it.
    void holdFrontAsPartial();
    // The CR LF scan of readLine over the first `scan` bytes of the front view: the length of
    // the line's part in it (LF included), kBadLineEnd, or kNoLine when the bytes end without
    // a line end. `pendingCr`: the bytes held so far end in a CR.
    static int32_t scanCrLf(const uint8_t* bytes, uint32_t scan, bool pendingCr);
    // Completes the line whose last `part` bytes (LF included) start the front view.
    void takeLine(ArBuffer& out, uint32_t part, bool crRequired);

    // Views in arrival order: a ring over m_ring, m_count entries from m_head.
    std::vector<ArBuffer> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    ArBuffer m_partial;
    const uint32_t m_maxLineLength;
    int64_t m_byteCount = 0;
};
