#include "server/SubMessage.h"

#include "server/CompositeMessage.h"

#include <cstring>

namespace wdx {

SubMessage::SubMessage(CompositeMessage* parent, const uint8_t* header, const ArMemoryPtr& payload,
                       uint32_t offset, uint32_t index)
    : SingleMessage(0), m_parent(parent), m_offset(offset), m_index(index)
{
    std::memcpy(m_header, header, arheader::kHeaderSize);
    m_payload = payload;
    const int64_t parentTicks = parent->time().value();
    const uint32_t forward = arheader::timestamp32(m_header) - static_cast<uint32_t>(parentTicks);
    m_time = ArTimestamp(parentTicks + forward, 1000);
    takeFilterFlag();
}

SubMessage::~SubMessage() = default;

int32_t SubMessage::getRefCount() const
{
    return m_parent->getRefCount();
}

int32_t SubMessage::addRef()
{
    return m_parent->addRef();
}

int32_t SubMessage::release()
{
    // The composite may go, and this record with it: nothing of this object is touched after.
    return m_parent->release();
}

} // namespace wdx
