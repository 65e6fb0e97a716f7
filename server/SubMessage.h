// SubMessage: one record of a composite message.
//
// Its header is a copy of the record's; its payload is a view of the record's bytes inside the
// composite's body (CompositeMessage::ProxyMemory). Its reference count is the composite's:
// adding or dropping a reference on a record does so on the composite, so a record lives
// exactly as long as the composite that owns it.
#pragma once

#include "shared_arserver/ArMessage.h"

#include <cstdint>

namespace wdx {

class CompositeMessage;

class SubMessage : public SingleMessage {
public:
    // Record `index` at top-level payload offset `offset` of `parent`, with the record's
    // header and its payload view. Its time is the parent's ticks plus the record timestamp's
    // distance forward from the low 32 bits of those ticks (a smaller timestamp counts as
    // wrapped), at 1000 ticks per second; bit 0x20 of the type byte becomes the filter flag.
    SubMessage(CompositeMessage* parent, const uint8_t* header, const ArMemoryPtr& payload, uint32_t offset,
               uint32_t index);
    ~SubMessage() override;

    // Forwarded to the parent composite.
    int32_t getRefCount() const override;
    int32_t addRef() override;
    int32_t release() override;

    CompositeMessage* parent() const { return m_parent; }
    // The record's byte offset in the top-level payload.
    uint32_t offset() const { return m_offset; }
    uint32_t index() const { return m_index; }

private:
    CompositeMessage* const m_parent;
    const uint32_t m_offset;
    const uint32_t m_index;
};

} // namespace wdx
