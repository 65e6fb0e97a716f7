// ArNullTransport: the placeholder transport of a freshly accepted listener-side connection.
//
// It stands in until the first data arrives and the protocol puts the real transport in its
// place. It can issue reads and writes by id, but data must never reach it: a read completion
// or a queued write is a failed check.
#pragma once

#include "util/core/ArMemory.h"
#include "util/net/ArTransport.h"

#include <atomic>
#include <cstdint>

class IAsyncIO;

class ArNullTransport : public ArTransport {
public:
    // `owner` (not owned) is the engine of connection `connectionId`.
    ArNullTransport(unsigned connectionId, IAsyncIO* owner);
    ~ArNullTransport() override;

    unsigned getConnectionId() const { return m_connectionId.load(); }

    // ---- ITransport ----
    // true: this is the placeholder.
    bool isNull() override;
    // Does nothing: the id is fixed at construction.
    void setConnectionId(unsigned id) override;
    // detach's result.
    bool onDisconnect() override;
    // Clears the id; true.
    bool detach() override;
    // The engine's readAsync for the id; false without an engine or an id.
    bool queueRead() override;
    // A failed check: data never reaches the placeholder.
    void onReadComplete(ArBuffer& data, unsigned bytes) override;
    // A failed check; false.
    bool queueWrite() override;
    // Does nothing.
    void onWriteComplete(unsigned bytes) override;
    // The engine's gather write for the id; false without an engine or an id.
    bool writeGather(ArGatherBuffer& data) override;
    // The engine's buffer write of a copy of the view for the id; false without an engine or
    // an id.
    bool writeBuffer(const ArBuffer& data) override;
    // false
    bool onSpareEvent() override;

private:
    // Cleared by a disconnect while the first read completion may be reading it.
    std::atomic<unsigned> m_connectionId;
    IAsyncIO* m_owner;
    // Never filled; kept for the buffer operations that expect a block of the transport.
    ArMemoryPtr m_block;
};

AR_DECLARE_PTR(ArNullTransport);
