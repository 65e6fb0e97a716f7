// ArGatherBuffer: the pieces of one outgoing byte stream, for a single gathered send.
//
// Each piece is a segment (an iovec in a segment table, ArSegments) with one counted
// reference to the block that holds it, so bytes that already live in a block are sent from
// there and never copied. Small pieces without a block are copied into the table's 1024-byte
// scratch block (the inline block), and pieces that lie end to end in one block join into one
// segment, so many small writes still make few segments. After a partial send, consume()
// drops exactly what was sent.
//
// A table of n entries keeps n / 16 entries in front of the first segment free, so headers
// can be put in front later (prepend). With flag kMayGrow a full table is replaced by a larger
// unpooled one (2048 entries, then 1024 more each time; never 65,536 or more, since the range
// is 16-bit).
//
// One writer at a time; the owner serialises access. segments()[first(), last()) may be passed
// to writev/sendmsg as it stands (split it beyond IOV_MAX).
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArMemory.h"
#include "util/core/ArSegments.h"

#include <cstdint>
#include <sys/uio.h>

class ArGatherBuffer {
public:
    // Append and prepend flags.
    enum Flags : uint32_t {
        // Point at memory the caller keeps alive; no reference (a block as well is a failed check).
        kNoOwnership = 1,
        // The data is a new[] byte array the buffer now owns (a block as well is a failed check).
        kAdopt = 2,
        // Copy even when a block is given.
        kCopy = 4,
        // A full table may grow, and a copy too large for the inline block gets a block of its own.
        kMayGrow = 128,
    };

    // No table: every append answers 0 with a failed check.
    ArGatherBuffer() = default;
    // Attached to `table` (see attach).
    explicit ArGatherBuffer(const ArSegmentsPtr& table) { attach(table); }

    ArGatherBuffer(const ArGatherBuffer&) = delete;
    ArGatherBuffer& operator=(const ArGatherBuffer&) = delete;

    // Lets go of every segment's block, the inline block and the table.
    ~ArGatherBuffer();

    // Drops what the buffer holds (as clear), then takes `table` (null: none): an empty inline
    // block over its scratch block, an empty range at capacity / 16.
    void attach(const ArSegmentsPtr& table);

    // Adds a piece after the last segment; answers the bytes stored (0 when the table is full,
    // or when nothing could be stored). Without flags 1, 2 and 4 a given block is referenced
    // and a piece without one is copied; a copy goes into the inline block, cut to its free
    // room, unless kMayGrow is set and it does not fit: then it gets a block of its own. A piece
    // that stores nothing still takes a segment (an empty one).
    uint32_t append(const void* data, uint32_t length, ArMemory* block, uint32_t flags);

    // As append, in front of the first segment; answers 0 when no entry is free in front.
    uint32_t prepend(const void* data, uint32_t length, ArMemory* block, uint32_t flags);

    // Appends the unread bytes of `view`, referencing its block (kMayGrow).
    uint32_t appendMemory(const ArBuffer& view);

    // Appends each of `other`'s segments (kMayGrow): those in its inline block are copied, the
    // others reference their blocks (a segment without a block is copied). Answers other's total.
    uint32_t appendGather(const ArGatherBuffer& other);

    // Drops the first `bytes` bytes (sent). More than total is a failed check and drops all.
    void consume(uint32_t bytes);

    // Lets go of every segment's block; empty inline block and range, the table kept.
    void reset();

    // reset, then lets go of the inline block and the table.
    void clear();

    // Takes over `from`'s table, inline block, range and total (after clearing this one);
    // `from` is left with no table.
    void transfer(ArGatherBuffer& from);

    // The bytes of all segments, in order, copied into one new unpooled block of exactly
    // total() bytes, viewed from 0 to total(). Without a table: an empty view.
    ArBuffer flatten() const;

    // The segment array (null without a table) and the range in use.
    const struct iovec* segments() const;
    uint16_t first() const { return m_first; }
    uint16_t last() const { return m_last; }
    uint32_t segmentCount() const { return static_cast<uint32_t>(m_last) - m_first; }
    // Bytes in [first, last).
    uint32_t total() const { return m_total; }
    // The block referenced by segment i (null when none).
    ArMemory* blockAt(uint32_t i) const;
    const ArSegmentsPtr& table() const { return m_table; }
    const ArBuffer& inlineBlock() const { return m_inline; }

    // Largest table the 16-bit range can address.
    static constexpr uint32_t kMaxEntries = 65535;

private:
    // Entries usable with 16-bit first and last.
    uint32_t usableCapacity() const;
    // The free entries kept in front for a table of `capacity` entries.
    static uint16_t frontReserve(uint32_t capacity)
    {
        return static_cast<uint16_t>((capacity & 0xFFFF) / 16);
    }

    // Writes the piece into entry i; answers the bytes stored.
    uint32_t store(uint32_t i, const void* data, uint32_t length, ArMemory* block, uint32_t flags);
    // Moves the segments to a larger unpooled table; false when the table cannot grow.
    bool grow();
    // Drops entry i's block reference.
    void releaseEntry(uint32_t i);
    void setRange(uint16_t first, uint16_t last);

    ArSegmentsPtr m_table;
    ArBuffer m_inline;
    uint16_t m_first = 0;
    uint16_t m_last = 0;
    uint32_t m_total = 0;
};
