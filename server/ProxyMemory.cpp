#include "server/ProxyMemory.h"

wdx::CompositeMessage::ProxyMemory::ProxyMemory(const ArMemoryPtr& parent, uint8_t* data, uint32_t length)
    : ArMemory(data, length, nullptr), m_parent(parent)
{
    setLength(length);
}

wdx::CompositeMessage::ProxyMemory::~ProxyMemory() = default;
