/*
 * Collects the pieces of an outgoing stream in the entry and block arrays of one table and keeps
 * the range, the byte total and the inline block in step with them. append and prepend both write
 * through store, which settles who owns the bytes, and then either join the new entry to its
 * neighbour or widen the range. When a piece may not be refused for lack of entries, grow swaps in
 * a larger table and the segments keep their order and references. consume shortens the range from
 * the front after a send, and a buffer sent completely goes through reset, which makes the scratch
 * bytes usable again.
 */
#include "util/net/ArGatherBuffer.h"

#include "util/core/ArReport.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// What an emptied segment points at: no real range ends or starts there, so it never joins.
void* const kEmptiedPointer = reinterpret_cast<void*>(~uintptr_t{0});

uintptr_t address(const void* p)
{
    // Compared as integers, because the two pieces may belong to unrelated objects.
    return reinterpret_cast<uintptr_t>(p);
}

// True when segment `before` ends exactly where `after` starts.
bool adjacent(const struct iovec& before, const struct iovec& after)
{
    return before.iov_base != nullptr && after.iov_base != nullptr &&
           address(before.iov_base) + before.iov_len == address(after.iov_base);
}

} // namespace

ArGatherBuffer::~ArGatherBuffer()
{
    clear();
}

void ArGatherBuffer::attach(const ArSegmentsPtr& table)
{
    clear();
    m_table = table;
    if (!m_table)
        return;
    m_inline.attach(m_table->scratch().get(), 0, 0);
    // A table of 128 entries starts at 8, leaving entries 0 to 7 for prepend; one with fewer than
    // 16 entries reserves none.
    const uint16_t start = frontReserve(m_table->capacity());
    setRange(start, start);
}

// m_last is one past the last segment and must itself fit in 16 bits, so a table of 70000 entries
// is used only up to index 65534.
uint32_t ArGatherBuffer::usableCapacity() const
{
    return m_table ? std::min(m_table->capacity(), kMaxEntries) : 0;
}

// The first matching rule decides ownership: kAdopt, then kNoOwnership, then a given block without
// kCopy, and last a copy. The entry ends up with one counted reference or none. The caller must
// have made sure that entry i is free, and it sets the range itself.
uint32_t ArGatherBuffer::store(uint32_t i, const void* data, uint32_t length, ArMemory* block, uint32_t flags)
{
    if (!m_table) {
        AR_CHECK_FAILED();
        return 0;
    }
    ArMemory* held = nullptr;
    void* pointer = const_cast<void*>(data);
    uint32_t stored = 0;
    if (flags & kAdopt) {
        if (block != nullptr)
            AR_CHECK_FAILED();
        uint8_t* array = static_cast<uint8_t*>(pointer);
        try {
            held = new ArMemory(array, length, &ArMemory::deleteArray);
        } catch (...) {
            delete[] array; // owned from the call on, even when it could not be wrapped
            throw;
        }
        held->addRef();
        stored = length;
    } else if (flags & kNoOwnership) {
        if (block != nullptr)
            AR_CHECK_FAILED();
        stored = length;
    } else if (block != nullptr && !(flags & kCopy)) {
        block->addRef();
        held = block;
        stored = length;
    } else if (data != nullptr && length > 0) {
        const uint32_t room = m_inline.freeSpace();
        // With 24 bytes of inline room, a 100-byte copy gets its own block under kMayGrow; without
        // the flag 24 bytes are stored and the answer 24 tells the caller about the cut.
        if ((flags & kMayGrow) && length > room) {
            ArMemoryPtr own(length, nullptr);
            std::memcpy(own->data(), data, length);
            held = own.get();
            // `own` drops its reference at the end of this scope, so the entry needs one for
            // itself.
            held->addRef();
            pointer = own->data();
            stored = length;
        } else {
            stored = std::min(length, room);
            pointer = m_inline.endPtr();
            if (stored > 0)
                std::memcpy(pointer, data, stored);
            // Moving the end puts the next copy directly behind this one, which is what lets
            // append join them.
            m_inline.addEnd(stored);
            held = m_inline.memory().get();
            if (held != nullptr)
                held->addRef();
        }
    }
    // An entry that stored nothing must not keep an earlier send's descriptor (the table may
    // be a reused one), nor a block alive.
    if (stored == 0) {
        if (held != nullptr)
            held->release();
        held = nullptr;
        pointer = nullptr;
    }
    m_table->entries()[i] = iovec{pointer, stored};
    m_table->blocks()[i] = held;
    m_total += stored;
    return stored;
}

uint32_t ArGatherBuffer::append(const void* data, uint32_t length, ArMemory* block, uint32_t flags)
{
    if (!m_table) {
        AR_CHECK_FAILED();
        return 0;
    }
    if ((flags & kMayGrow) && m_last >= usableCapacity()) {
        if (!grow())
            AR_CHECK_FAILED();
    }
    if (m_last >= usableCapacity())
        return 0;
    // Taken after grow, which moves the segments to other indexes.
    const uint32_t i = m_last;
    const uint32_t stored = store(i, data, length, block, flags);
    struct iovec* entries = m_table->entries();
    ArMemory** blocks = m_table->blocks();
    // Equal blocks mean that one reference covers both pieces; two pieces without a block compare
    // equal too, so adjoining caller memory also joins. Inline copies of 10 and 5 bytes at scratch
    // offsets 0 and 10 become one 15-byte segment.
    if (stored > 0 && m_last > m_first && blocks[i - 1] == blocks[i] &&
        adjacent(entries[i - 1], entries[i])) {
        entries[i - 1].iov_len += entries[i].iov_len;
        // The neighbour's reference keeps the block alive. store has already counted the bytes in
        // m_total, and m_last stays, so the next append reuses entry i.
        releaseEntry(i);
        entries[i] = iovec{kEmptiedPointer, 0};
        return stored;
    }
    setRange(m_first, static_cast<uint16_t>(m_last + 1));
    return stored;
}

// Small copies go to the end of the inline block here too, so several prepended in turn lie in
// memory in the reverse of their send order and stay separate segments. A join needs a piece that
// ends where the first segment begins.
uint32_t ArGatherBuffer::prepend(const void* data, uint32_t length, ArMemory* block, uint32_t flags)
{
    if (!m_table) {
        AR_CHECK_FAILED();
        return 0;
    }
    if ((flags & kMayGrow) && m_first == 0) {
        if (!grow())
            AR_CHECK_FAILED();
    }
    if (m_first == 0)
        return 0;
    const uint32_t i = m_first - 1u;
    const uint32_t stored = store(i, data, length, block, flags);
    struct iovec* entries = m_table->entries();
    ArMemory** blocks = m_table->blocks();
    if (stored > 0 && m_first < m_last && blocks[i] == blocks[m_first] &&
        adjacent(entries[i], entries[m_first])) {
        entries[m_first].iov_base = entries[i].iov_base;
        entries[m_first].iov_len += entries[i].iov_len;
        releaseEntry(i);
        entries[i] = iovec{kEmptiedPointer, 0};
        return stored;
    }
    setRange(static_cast<uint16_t>(i), m_last);
    return stored;
}

uint32_t ArGatherBuffer::appendMemory(const ArBuffer& view)
{
    return append(view.beginPtr(), view.length(), view.memory().get(), kMayGrow);
}

uint32_t ArGatherBuffer::appendGather(const ArGatherBuffer& other)
{
    // Appending a buffer to itself would extend or move the very range the loop walks.
    if (!AR_CHECK(&other != this))
        return 0;
    if (!other.m_table)
        return other.m_total;
    const ArMemory* otherInline = other.m_inline.memory().get();
    const struct iovec* entries = other.m_table->entries();
    ArMemory* const* blocks = other.m_table->blocks();
    for (uint32_t i = other.m_first; i < other.m_last; ++i) {
        if (entries[i].iov_len == 0)
            continue;
        // The other buffer's inline bytes are reused by it after its next reset: copy them.
        ArMemory* block = blocks[i] == otherInline ? nullptr : blocks[i];
        append(entries[i].iov_base, static_cast<uint32_t>(entries[i].iov_len), block, kMayGrow);
    }
    return other.m_total;
}

bool ArGatherBuffer::grow()
{
    const uint32_t old = m_table->capacity();
    // From 2048 the sizes go to 3072, 4096 and so on up to 64512; the next step, 65536, exceeds
    // kMaxEntries and is refused.
    const uint32_t capacity = old <= 128 ? 2048 : old + 1024;
    if (capacity > kMaxEntries)
        return false;
    ArSegmentsPtr bigger(capacity, nullptr);
    // A full table of 9216 grows to 10240: a sixteenth is 640, but half of the 1024 spare entries
    // is 512, so the segments start at 512.
    const uint32_t count = segmentCount();
    // Normally capacity / 16 entries stay free in front; a range that already fills most of a
    // large table is centred instead, so that it fits and leaves room at both ends.
    const uint32_t start = std::min(capacity / 16, (capacity - count) / 2);
    struct iovec* from = m_table->entries();
    ArMemory** fromBlocks = m_table->blocks();
    struct iovec* to = bigger->entries();
    ArMemory** toBlocks = bigger->blocks();
    for (uint32_t k = 0; k < count; ++k) {
        to[start + k] = from[m_first + k];
        toBlocks[start + k] = fromBlocks[m_first + k]; // the reference moves along
        fromBlocks[m_first + k] = nullptr;
    }
    // The inline block keeps its bytes: it moves to the new table, the old one gets the fresh one.
    m_table->swapScratch(*bigger);
    // The old slots were nulled above, so the old table is marked unused before it is let go.
    m_table->setUsed(0);
    m_table = bigger;
    setRange(static_cast<uint16_t>(start), static_cast<uint16_t>(start + count));
    return true;
}

void ArGatherBuffer::consume(uint32_t bytes)
{
    if (!m_table) {
        AR_CHECK_FAILED();
        return;
    }
    if (bytes > m_total) {
        AR_CHECK_FAILED();
        bytes = m_total;
    }
    // Only a complete send rewinds the inline block; after a partial one the scratch bytes already
    // used stay taken.
    if (bytes == m_total) {
        reset();
        return;
    }
    if (bytes == 0)
        return;
    struct iovec* entries = m_table->entries();
    uint16_t first = m_first;
    // bytes is below m_total here, so the loop stops before m_last; empty segments on the way are
    // dropped as well. With segments of 100, 0 and 50 bytes, consuming 120 releases the first two
    // and cuts 20 from the third, which keeps 30 bytes and its block reference.
    while (first < m_last && bytes >= entries[first].iov_len) {
        const uint32_t length = static_cast<uint32_t>(entries[first].iov_len);
        releaseEntry(first);
        m_total -= length;
        bytes -= length;
        ++first;
    }
    entries[first].iov_base = static_cast<uint8_t*>(entries[first].iov_base) + bytes;
    entries[first].iov_len -= bytes;
    m_total -= bytes;
    setRange(first, m_last);
}

void ArGatherBuffer::reset()
{
    // Without a table the range is 0 to 0, so the loop does not touch the missing table.
    for (uint32_t i = m_first; i < m_last; ++i)
        releaseEntry(i);
    m_total = 0;
    m_inline.rewind();
    const uint16_t start = m_table ? frontReserve(m_table->capacity()) : 0;
    setRange(start, start);
}

void ArGatherBuffer::clear()
{
    reset();
    m_inline.reset();
    if (m_table)
        m_table->setUsed(0);
    m_table.reset();
    m_first = 0;
    m_last = 0;
}

void ArGatherBuffer::transfer(ArGatherBuffer& from)
{
    if (&from == this)
        return;
    clear();
    m_table = std::move(from.m_table);
    // The segments' references live in the table and moved with it; the inline view is separate
    // and has to be handed over by itself.
    m_inline = from.m_inline;
    from.m_inline.reset();
    m_first = std::exchange(from.m_first, 0);
    m_last = std::exchange(from.m_last, 0);
    m_total = std::exchange(from.m_total, 0);
}

ArBuffer ArGatherBuffer::flatten() const
{
    if (!m_table)
        return ArBuffer();
    if (!AR_CHECK(m_first <= m_last))
        return ArBuffer();
    // The block has no slack: the copies below fit because m_total is kept equal to the sum of the
    // segment lengths.
    ArMemoryPtr block(m_total, nullptr);
    uint8_t* out = block->data();
    const struct iovec* entries = m_table->entries();
    for (uint32_t i = m_first; i < m_last; ++i) {
        // An empty entry can hold a null pointer, which memcpy must not be given even for 0 bytes.
        if (entries[i].iov_len == 0)
            continue;
        std::memcpy(out, entries[i].iov_base, entries[i].iov_len);
        out += entries[i].iov_len;
    }
    return ArBuffer(block.get(), 0, m_total);
}

const struct iovec* ArGatherBuffer::segments() const
{
    return m_table ? m_table->entries() : nullptr;
}

ArMemory* ArGatherBuffer::blockAt(uint32_t i) const
{
    return m_table && i < m_table->capacity() ? m_table->blocks()[i] : nullptr;
}

void ArGatherBuffer::releaseEntry(uint32_t i)
{
    ArMemory*& block = m_table->blocks()[i];
    if (block == nullptr)
        return;
    ArMemory* old = block;
    // Cleared before the release, so the slot never names a block that the release may have
    // destroyed.
    block = nullptr;
    old->release();
}

void ArGatherBuffer::setRange(uint16_t first, uint16_t last)
{
    m_first = first;
    m_last = last;
    // The table is told the end index, not the number of segments: 3 segments starting at entry 8
    // give 11.
    if (m_table)
        m_table->setUsed(last);
}
