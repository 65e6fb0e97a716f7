// ArIpcRecords: the inter-process queue's records in its shared segment, read and changed
// with every offset checked.
//
// The queue root (the segment's user area) heads two lists: the process records and the
// durable queues; each process record and durable queue heads a chain of messages (see
// ArIpcLayout.h). Every offset read here is checked before it is followed (ArShrMem::
// usedBlock: a block in use, large enough, inside the segment), every walk stops after the
// segment's walk limit, and nothing is written through a bad offset: a bad one is a failed
// check and the operation fails. The caller holds the locks the fields need (the queue lock
// for lists and record fields, the record's inbox lock for its inbox); this class takes none
// but the allocator's.
#pragma once

#include "util/core/ArStringA.h"
#include "util/thread/ArIpcLayout.h"
#include "util/thread/ArShrMem.h"

#include <cstdint>
#include <vector>

// A process record as read from the segment.
struct ArIpcProcessInfo {
    uint64_t offset = 0; // of the record, in the segment
    int state = 0;
    int type = 0;
    int subtype = 0;
    int pid = 0;
    ArStringA name;
    int64_t startTime = 0;
    uint32_t initDataLength = 0;
};

// A message as read from the segment, its payload copied out.
struct ArIpcMessage {
    int sender = 0;
    int number = 0;
    int value = 0;
    std::vector<uint8_t> payload;
};

class ArIpcRecords {
public:
    enum class Visit { Next, Stop, Unlink, UnlinkAndStop };

    explicit ArIpcRecords(ArShrMem& segment) : m_shm(segment) {}

    ArShrMem& segment() const { return m_shm; }
    // The queue root, or null when the segment is not usable.
    uint8_t* root() const;

    // The record bytes at a non-zero offset, or null (a failed check).
    uint8_t* process(uint64_t offset) const;
    uint8_t* durable(uint64_t offset) const;
    uint8_t* message(uint64_t offset) const;

    // Walks the process list (processes = true) or the durable list. `visit(offset, bytes)`
    // answers Next, Stop, Unlink (the element is taken out of the list and the walk goes on
    // with its successor) or UnlinkAndStop; the caller frees what it unlinked, after the walk. False when a
    // bad link or the walk limit ended the walk (reported), or the segment is not usable.
    template <class F> bool walk(bool processes, F&& visit) const;

    // Cuts the list at its first bad link (after a lock was abandoned).
    void cutAtFirstBadLink(bool processes) const;

    // The record decoded; false when its name cannot be read (reported).
    bool readProcess(uint64_t offset, const uint8_t* record, ArIpcProcessInfo& out) const;

    // The zero-terminated text in the block at `offset`; false when there is none.
    bool readText(uint64_t offset, ArStringA& out) const;
    // A new block holding the text and a zero byte; 0 when there is no room.
    uint64_t storeText(const ArStringA& text) const;
    // A new block holding a copy of the bytes; 0 when there is no room or nothing to copy.
    uint64_t storeBytes(const void* bytes, uint64_t length) const;
    // Frees the block at a non-zero offset (ignored: 0 and offsets that are no block in use).
    void freeBlock(uint64_t offset) const;

    // A new message (and its payload block when length > 0); 0 when either has no room or
    // the length is negative or beyond the segment.
    uint64_t createMessage(int sender, int number, int value, const void* payload, int length) const;
    // Copies the message out; false for a bad message or payload block (reported).
    bool readMessage(uint64_t offset, ArIpcMessage& out) const;
    // Frees the message and its payload.
    void freeMessage(uint64_t offset) const;

    // Message chains: `owner` is a record whose fields at firstField and lastField head the
    // chain (an inbox or a durable queue). Append links the message at the end, prepend at the
    // front; false when the chain's last message is bad (nothing changed then).
    bool append(uint8_t* owner, uint64_t firstField, uint64_t lastField, uint64_t message) const;
    void prepend(uint8_t* owner, uint64_t firstField, uint64_t lastField, uint64_t message) const;
    // The chain's message offsets in order; stops at a bad link or the walk limit (false).
    bool chain(const uint8_t* owner, uint64_t firstField, std::vector<uint64_t>& out) const;
    // Walks the chain from its first message, cuts it at the first bad link and sets the last
    // message anew (after an inbox lock was abandoned). Returns the messages kept.
    uint64_t repairChain(uint8_t* owner, uint64_t firstField, uint64_t lastField) const;
    // Frees every message of the chain and empties it.
    void freeChain(uint8_t* owner, uint64_t firstField, uint64_t lastField) const;

private:
    ArShrMem& m_shm;
};

template <class F> bool ArIpcRecords::walk(bool processes, F&& visit) const
{
    uint8_t* link = root();
    if (link == nullptr)
        return false;
    link += processes ? aripc::kRootProcesses : aripc::kRootDurable;
    const uint64_t nextField = processes ? aripc::kProcNext : aripc::kDurNext;
    uint64_t steps = 0;
    for (uint64_t offset = aripc::load64(link, 0); offset != 0;) {
        if (++steps > m_shm.walkLimit()) {
            m_shm.reportBad("list does not end");
            return false;
        }
        uint8_t* const element = processes ? process(offset) : durable(offset);
        if (element == nullptr)
            return false;
        const uint64_t next = aripc::load64(element, nextField);
        const Visit verdict = visit(offset, element);
        switch (verdict) {
        case Visit::Stop:
            return true;
        case Visit::Unlink:
        case Visit::UnlinkAndStop:
            aripc::store64(link, 0, next);
            aripc::store64(element, nextField, 0);
            if (verdict == Visit::UnlinkAndStop)
                return true;
            break;
        case Visit::Next:
            link = element + nextField;
            break;
        }
        offset = next;
    }
    return true;
}
