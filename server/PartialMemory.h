// PartialMemory: a memory block that views a byte range of another block.
//
// The payload of a composite's slice: holds a reference to the viewed block and has no free
// routine of its own. A range that does not lie inside the block is a failed check and is cut
// to what does. Length and capacity are the range's length.
#pragma once

#include "server/CompositeMessage.h"
#include "util/core/ArMemory.h"

class wdx::CompositeMessage::PartialMemory : public ArMemory {
public:
    // Views `length` bytes of `parent` (not null) from `offset`, both within its capacity.
    PartialMemory(const ArMemoryPtr& parent, uint32_t offset, uint32_t length);
    ~PartialMemory() override;

    const ArMemoryPtr& parent() const { return m_parent; }
    uint32_t offset() const { return m_offset; }

private:
    struct Range {
        uint32_t offset;
        uint32_t length;
    };
    // The range cut to the block, reported once when it had to be.
    static Range bounded(const ArMemoryPtr& parent, uint32_t offset, uint32_t length);
    PartialMemory(const ArMemoryPtr& parent, Range range);

    ArMemoryPtr m_parent;
    uint32_t m_offset;
};
