// ArMemory: a reference-counted memory block, pooled or not.
//
// Socket reads, message bodies, header buffers and gathered sends live in these blocks and
// are passed by reference (ArMemoryPtr, ArBuffer views), never copied. A block has a buffer
// of `capacity` bytes, a length of valid content and an append cursor (the fill position),
// both changed only atomically so that the message code may keep a body's size here while
// the block travels between threads.
//
// A pooled block starts with the pool's own hold (count 1); when its last user lets go it
// goes back to its pool (into the releasing thread's cache) instead of being freed, and keeps
// its buffer for the next user. An unpooled block starts unowned (count 0) and is freed by its
// last release. A block adopting a caller's buffer frees it with the caller's function.
//
// Only the count, the length and the fill position are thread-safe; the buffer and the
// capacity belong to whoever holds the block exclusively (the pool hands a block to one user).
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPoolTraits.h"
#include "util/core/ArPtr.h"

#include <atomic>
#include <cstdint>

class ArMemory;
using ArMemoryPool = ArPool<ArMemory>;

namespace armemory {
// Accounted bytes of a block beyond its capacity: what the pool books for the block object.
constexpr uint32_t kOverhead = 72;
} // namespace armemory

class ArMemory : public ArObject {
public:
    // Frees a buffer; runs on the data pointer when the block goes or its buffer is replaced.
    using FreeFunction = void (*)(uint8_t* data);

    // A new buffer of `length` bytes (capacity = length), length and fill position 0. With a
    // pool the block is pooled and starts with the pool's hold (count 1), else at count 0.
    // Throws std::bad_alloc.
    ArMemory(uint32_t length, ArMemoryPool* pool);

    // Adopts `data` of `length` bytes (capacity = length), freed by `freeFunction` (null:
    // never freed). Unpooled, count 0.
    ArMemory(uint8_t* data, uint32_t length, FreeFunction freeFunction);

    ArMemory(const ArMemory&) = delete;
    ArMemory& operator=(const ArMemory&) = delete;

    // Runs the free function on the buffer.
    ~ArMemory() override;

    // Drops one reference. A count that falls to 0 or below deletes the block (below 0 is also
    // a failed check) and answers 0. A pooled block whose count falls to 1 (only the pool's
    // hold left) counts one reuse and goes back to its pool. Answers the new count.
    int32_t release() override;

    uint8_t* data() const { return m_data; }
    uint32_t capacity() const { return m_capacity; }

    uint32_t length() const { return m_length.load(std::memory_order_acquire); }
    void setLength(uint32_t length) { m_length.store(length, std::memory_order_release); }
    // Stores `length` and answers the previous value, in one atomic step.
    uint32_t exchangeLength(uint32_t length) { return m_length.exchange(length, std::memory_order_acq_rel); }

    uint32_t fillPosition() const { return m_fillPosition.load(std::memory_order_acquire); }
    void setFillPosition(uint32_t position) { m_fillPosition.store(position, std::memory_order_release); }

    // The owning pool; null for an unpooled block.
    ArMemoryPool* pool() const { return m_pool; }
    // How often the block went back to its pool.
    int32_t reuseCount() const { return m_reuseCount; }

    // Makes the buffer at least `n` bytes. A smaller buffer is replaced by a new one of exactly
    // `n` bytes whose content is undefined (the old content is not kept); the new buffer is
    // made before the old one is freed, so when that throws std::bad_alloc the block is left
    // as it was.
    void ensureCapacity(uint32_t n);

    // Copies min(n, capacity − fill position) bytes from `source` to the fill position and
    // advances it; answers the number copied.
    uint32_t append(const void* source, uint32_t n);

    // The free function of buffers made with new[].
    static void deleteArray(uint8_t* data);

    // Test seam: runs before every buffer the blocks make, with its size; may throw
    // std::bad_alloc to stand for exhausted memory. Null removes it.
    using AllocationHook = void (*)(uint32_t size);
    static void setAllocationHookForTest(AllocationHook hook);

private:
    friend struct ArPoolTraits<ArMemory>;

    static uint8_t* newBuffer(uint32_t size);

    uint8_t* m_data;
    uint32_t m_capacity;
    std::atomic<uint32_t> m_length;
    std::atomic<uint32_t> m_fillPosition;
    ArMemoryPool* const m_pool;
    // Changed only by the release that hands the block back, one thread at a time.
    int32_t m_reuseCount;
    ArMemory* m_link; // next block on a pool list
    FreeFunction m_free;
};

template <> struct ArPoolTraits<ArMemory> : ArPoolStandardPoints<ArMemory> {
    static uint64_t accountedSize(const ArMemory& block)
    {
        return uint64_t{block.m_capacity} + armemory::kOverhead;
    }
    static int64_t handedOutBytes(uint32_t request) { return int64_t{request} + armemory::kOverhead; }
    static ArMemory* create(uint32_t request, ArMemoryPool* pool) { return new ArMemory(request, pool); }
    static void prepareReuse(ArMemory& block, uint32_t request)
    {
        block.m_link = nullptr;
        block.m_length.exchange(0, std::memory_order_acq_rel);
        block.m_fillPosition.exchange(0, std::memory_order_acq_rel);
        if (block.m_capacity < request)
            block.ensureCapacity(request);
    }
    static ArMemory*& link(ArMemory& block) { return block.m_link; }
};

// The counted pointer of blocks, with a constructor that takes a block from a pool.
class ArMemoryPtr : public ArPtr<ArMemory> {
public:
    AR_PTR_MEMBERS(ArMemoryPtr, ArMemory)

    // A block of at least `length` bytes from `pool` (through the calling thread's cache), or
    // a new unpooled block of exactly `length` bytes when `pool` is null; this pointer holds a
    // reference to it. Throws std::bad_alloc.
    ArMemoryPtr(uint32_t length, ArMemoryPool* pool);
};
