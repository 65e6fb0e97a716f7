#include "server/PartialMemory.h"

#include "util/core/ArReport.h"

wdx::CompositeMessage::PartialMemory::Range
wdx::CompositeMessage::PartialMemory::bounded(const ArMemoryPtr& parent, uint32_t offset, uint32_t length)
{
    const uint32_t capacity = parent ? parent->capacity() : 0;
    if (offset > capacity || length > capacity - offset) {
        AR_CHECK_FAILED();
        offset = offset > capacity ? capacity : offset;
        length = capacity - offset < length ? capacity - offset : length;
    }
    return Range{offset, length};
}

wdx::CompositeMessage::PartialMemory::PartialMemory(const ArMemoryPtr& parent, uint32_t offset,
                                                    uint32_t length)
    : PartialMemory(parent, bounded(parent, offset, length))
{
}

wdx::CompositeMessage::PartialMemory::PartialMemory(const ArMemoryPtr& parent, Range range)
    : ArMemory(parent ? parent->data() + range.offset : nullptr, range.length, nullptr), m_parent(parent),
      m_offset(range.offset)
{
    setLength(range.length);
}

wdx::CompositeMessage::PartialMemory::~PartialMemory() = default;
