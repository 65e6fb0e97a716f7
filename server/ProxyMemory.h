// ProxyMemory: a memory block that views one record's payload inside a composite's body.
//
// Holds a reference to the body's block, so the bytes stay alive as long as the view; it has
// no free routine of its own (releasing it only lets go of the body). Length and capacity are
// the viewed length.
#pragma once

#include "server/CompositeMessage.h"
#include "util/core/ArMemory.h"

class wdx::CompositeMessage::ProxyMemory : public ArMemory {
public:
    // Views `length` bytes at `data`, which must lie inside `parent`'s buffer.
    ProxyMemory(const ArMemoryPtr& parent, uint8_t* data, uint32_t length);
    ~ProxyMemory() override;

    const ArMemoryPtr& parent() const { return m_parent; }

private:
    ArMemoryPtr m_parent;
};
