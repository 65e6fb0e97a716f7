// ArSegments: the descriptor table of one gathered send, pooled like memory blocks.
//
// Entry i is a `struct iovec` (pointer, length), so a range of entries goes to writev or
// sendmsg as it stands; beside it, block pointer i holds one reference to the block that entry
// i points into (null for memory that needs none), so the bytes stay alive until the send is
// done. The table also carries a 1024-byte scratch block that its writer (ArGatherBuffer)
// uses to gather small copied pieces.
//
// The table holds no references of its own in the block array: the writer takes and drops
// them. A table may have more entries than IOV_MAX; whoever sends splits.
//
// A pooled table starts with the pool's hold (count 1) and goes back to its pool when its last
// user lets go, with its arrays and scratch block kept. Only the count is thread-safe: a table
// belongs to one writer at a time.
#pragma once

#include "util/core/ArMemory.h"
#include "util/core/ArObject.h"
#include "util/core/ArPoolTraits.h"
#include "util/core/ArPtr.h"

#include <cstdint>
#include <memory>
#include <sys/uio.h>

class ArSegments;
using ArSegmentsPool = ArPool<ArSegments>;

namespace arsegments {
// What the pool books for a table: 32 bytes per entry plus 152 for the table itself.
constexpr uint32_t kEntryCost = 32;
constexpr uint32_t kOverhead = 152;
// Size of the scratch block.
constexpr uint32_t kScratchSize = 1024;
} // namespace arsegments

static_assert(sizeof(struct iovec) == 16, "segment entries are 16-byte iovecs");

class ArSegments : public ArObject {
public:
    // A table of `entries` zeroed entries and null block pointers, used 0, with a new
    // unpooled scratch block. With a pool the table is pooled and starts with the pool's hold
    // (count 1), else at count 0. Throws std::bad_alloc.
    ArSegments(uint32_t entries, ArSegmentsPool* pool);

    ArSegments(const ArSegments&) = delete;
    ArSegments& operator=(const ArSegments&) = delete;

    // Frees both arrays and lets go of the scratch block; the blocks named in the block array
    // are not released (that is the writer's job).
    ~ArSegments() override;

    // As ArMemory::release: deleted at 0 or below, back to the pool at 1 when pooled.
    int32_t release() override;

    // Grows a table of fewer than `n` entries to exactly `n` (new zeroed arrays); the old
    // entries and block pointers are dropped without releasing anything, so call it only on
    // an empty table. When the arrays cannot be made (std::bad_alloc) the table stays as it was.
    void reserve(uint32_t n);

    uint32_t capacity() const { return m_capacity; }
    // Entries filled by the writer.
    uint32_t used() const { return m_used; }
    void setUsed(uint32_t used) { m_used = used; }

    struct iovec* entries() const { return m_entries.get(); }
    ArMemory** blocks() const { return m_blocks.get(); }

    const ArMemoryPtr& scratch() const { return m_scratch; }
    // Exchanges the scratch blocks of two tables (a writer moving to a larger table keeps its
    // copied bytes where they are).
    void swapScratch(ArSegments& other);

    ArSegmentsPool* pool() const { return m_pool; }
    int32_t reuseCount() const { return m_reuseCount; }

private:
    friend struct ArPoolTraits<ArSegments>;

    uint32_t m_capacity;
    uint32_t m_used;
    std::unique_ptr<struct iovec[]> m_entries;
    std::unique_ptr<ArMemory*[]> m_blocks;
    ArMemoryPtr m_scratch;
    ArSegmentsPool* const m_pool;
    int32_t m_reuseCount;
    ArSegments* m_link; // next table on a pool list
};

template <> struct ArPoolTraits<ArSegments> : ArPoolStandardPoints<ArSegments> {
    static uint64_t accountedSize(const ArSegments& table)
    {
        return uint64_t{arsegments::kEntryCost} * table.m_capacity + arsegments::kOverhead;
    }
    static int64_t handedOutBytes(uint32_t request)
    {
        return int64_t{arsegments::kEntryCost} * request + arsegments::kOverhead;
    }
    static ArSegments* create(uint32_t request, ArSegmentsPool* pool)
    {
        return new ArSegments(request, pool);
    }
    static void prepareReuse(ArSegments& table, uint32_t request)
    {
        table.m_used = 0;
        table.m_link = nullptr;
        if (table.m_capacity < request)
            table.reserve(request);
    }
    static ArSegments*& link(ArSegments& table) { return table.m_link; }
};

// The counted pointer of segment tables, with a constructor that takes one from a pool.
class ArSegmentsPtr : public ArPtr<ArSegments> {
public:
    AR_PTR_MEMBERS(ArSegmentsPtr, ArSegments)

    // A table of at least `entries` entries from `pool` (through the calling thread's cache),
    // or a new unpooled table of exactly `entries` when `pool` is null. Throws std::bad_alloc.
    ArSegmentsPtr(uint32_t entries, ArSegmentsPool* pool);
};
