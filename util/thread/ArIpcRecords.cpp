/*
 * Keeps the linked records that several processes share in one memory segment. Links are offsets,
 * with 0 as the end, and each is checked with the segment before it is followed. createMessage
 * builds a message that no chain holds yet, append or prepend links it, readMessage copies it out,
 * and freeMessage releases it without unlinking it. After a lock was abandoned, cutAtFirstBadLink
 * and repairChain must run before the ordinary walks use the data.
 */
#include "util/thread/ArIpcRecords.h"

#include "util/thread/ArIpcLayout.h"

#include <cstring>

using namespace aripc;

uint8_t* ArIpcRecords::root() const
{
    return static_cast<uint8_t*>(m_shm.userArea());
}

uint8_t* ArIpcRecords::process(uint64_t offset) const
{
    return m_shm.usedBlock(offset, kProcSize);
}

uint8_t* ArIpcRecords::durable(uint64_t offset) const
{
    return m_shm.usedBlock(offset, kDurSize);
}

uint8_t* ArIpcRecords::message(uint64_t offset) const
{
    return m_shm.usedBlock(offset, kMsgSize);
}

// Follows the field that holds each link, first the root's head field and then an element's next
// field, so one store of 0 ends the list wherever the bad offset sits. It asks usedCapacity
// because a broken link is expected here, while process and durable treat one as a failed check.
void ArIpcRecords::cutAtFirstBadLink(bool processes) const
{
    uint8_t* link = root();
    if (link == nullptr)
        return;
    link += processes ? kRootProcesses : kRootDurable;
    const uint64_t nextField = processes ? kProcNext : kDurNext;
    const uint64_t need = processes ? kProcSize : kDurSize;
    uint64_t steps = 0;
    for (uint64_t offset = load64(link, 0); offset != 0; offset = load64(link, 0)) {
        // With a walk limit of 3, the fourth offset met is overwritten with 0, so a list that
        // loops gets an end too.
        if (++steps > m_shm.walkLimit() || m_shm.usedCapacity(offset) < need) {
            store64(link, 0, 0);
            return;
        }
        link = m_shm.base() + offset + nextField;
    }
}

bool ArIpcRecords::readText(uint64_t offset, ArStringA& out) const
{
    const uint64_t capacity = m_shm.usedCapacity(offset);
    const uint8_t* const text = capacity > 0 ? m_shm.base() + offset : nullptr;
    // The search stops at the block's capacity, so a text that lost its zero byte is refused
    // instead of being read into whatever follows.
    const void* const end = text ? std::memchr(text, 0, capacity) : nullptr;
    if (end == nullptr) {
        m_shm.reportBad("bad text block");
        return false;
    }
    out = ArStringA(reinterpret_cast<const char*>(text), static_cast<const uint8_t*>(end) - text);
    return true;
}

uint64_t ArIpcRecords::storeText(const ArStringA& text) const
{
    uint8_t* const block = static_cast<uint8_t*>(m_shm.allocate(static_cast<uint64_t>(text.length()) + 1));
    if (block == nullptr)
        return 0;
    std::memcpy(block, text.c_str(), static_cast<size_t>(text.length()) + 1);
    return m_shm.offsetOf(block);
}

uint64_t ArIpcRecords::storeBytes(const void* bytes, uint64_t length) const
{
    if (bytes == nullptr || length == 0)
        return 0;
    uint8_t* const block = static_cast<uint8_t*>(m_shm.allocate(length));
    if (block == nullptr)
        return 0;
    std::memcpy(block, bytes, length);
    return m_shm.offsetOf(block);
}

void ArIpcRecords::freeBlock(uint64_t offset) const
{
    if (offset == 0)
        return;
    if (m_shm.usedCapacity(offset) == 0) {
        m_shm.reportBad("bad offset of a block to free");
        return;
    }
    m_shm.free(m_shm.base() + offset);
}

bool ArIpcRecords::readProcess(uint64_t offset, const uint8_t* record, ArIpcProcessInfo& out) const
{
    out.offset = offset;
    out.state = static_cast<int>(load32(record, kProcState));
    out.type = static_cast<int>(load32(record, kProcType));
    out.subtype = static_cast<int>(load32(record, kProcSubtype));
    out.pid = static_cast<int>(load32(record, kProcPid));
    out.startTime = static_cast<int64_t>(load64(record, kProcStart));
    // The length counts only while a data block is linked; a left-over value would promise bytes
    // that are not there.
    out.initDataLength = load64(record, kProcInitData) != 0 ? load32(record, kProcInitLength) : 0;
    out.name.clear();
    const uint64_t name = load64(record, kProcName);
    return name == 0 || readText(name, out.name);
}

uint64_t ArIpcRecords::createMessage(int sender, int number, int value, const void* payload, int length) const
{
    if (length < 0 || static_cast<uint64_t>(length) >= m_shm.size() || (length > 0 && payload == nullptr))
        return 0;
    uint8_t* const msg = static_cast<uint8_t*>(m_shm.allocate(kMsgSize));
    if (msg == nullptr)
        return 0;
    // Zeroing leaves the payload and next offsets at 0, meaning no payload and end of chain, so a
    // message of length 0 needs no further store.
    std::memset(msg, 0, kMsgSize);
    store32(msg, kMsgSender, static_cast<uint32_t>(sender));
    store32(msg, kMsgNumber, static_cast<uint32_t>(number));
    store32(msg, kMsgValue, static_cast<uint32_t>(value));
    store32(msg, kMsgLength, static_cast<uint32_t>(length));
    if (length > 0) {
        const uint64_t block = storeBytes(payload, static_cast<uint64_t>(length));
        if (block == 0) {
            m_shm.free(msg);
            return 0;
        }
        store64(msg, kMsgPayload, block);
    }
    return m_shm.offsetOf(msg);
}

bool ArIpcRecords::readMessage(uint64_t offset, ArIpcMessage& out) const
{
    const uint8_t* const msg = message(offset);
    if (msg == nullptr)
        return false;
    out.sender = static_cast<int>(load32(msg, kMsgSender));
    out.number = static_cast<int>(load32(msg, kMsgNumber));
    out.value = static_cast<int>(load32(msg, kMsgValue));
    const uint32_t length = load32(msg, kMsgLength);
    const uint64_t payload = load64(msg, kMsgPayload);
    out.payload.clear();
    // The length decides: at 0 the payload offset is not followed and the result is empty.
    if (length == 0)
        return true;
    const uint8_t* const bytes = payload != 0 ? m_shm.usedBlock(payload, length) : nullptr;
    if (bytes == nullptr) {
        m_shm.reportBad("message payload is no block of its length");
        return false;
    }
    out.payload.assign(bytes, bytes + length);
    return true;
}

void ArIpcRecords::freeMessage(uint64_t offset) const
{
    const uint8_t* const msg = message(offset);
    if (msg == nullptr)
        return;
    // The payload goes first because its offset is stored in the message block.
    freeBlock(load64(msg, kMsgPayload));
    m_shm.free(m_shm.base() + offset);
}

bool ArIpcRecords::append(uint8_t* owner, uint64_t firstField, uint64_t lastField, uint64_t offset) const
{
    uint8_t* const msg = message(offset);
    if (msg == nullptr)
        return false;
    const uint64_t first = load64(owner, firstField);
    // The last field is read only when the chain has a first message; in an empty chain its old
    // value does not matter.
    if (first != 0) {
        uint8_t* const last = message(load64(owner, lastField));
        if (last == nullptr)
            return false;
        store64(last, kMsgNext, offset);
    } else {
        store64(owner, firstField, offset);
    }
    store64(msg, kMsgNext, 0);
    store64(owner, lastField, offset);
    return true;
}

void ArIpcRecords::prepend(uint8_t* owner, uint64_t firstField, uint64_t lastField, uint64_t offset) const
{
    uint8_t* const msg = message(offset);
    if (msg == nullptr)
        return;
    const uint64_t first = load64(owner, firstField);
    // The new message points to the old chain before the head moves, so a process that dies
    // between the two stores leaves that chain reachable.
    store64(msg, kMsgNext, first);
    store64(owner, firstField, offset);
    if (first == 0)
        store64(owner, lastField, offset);
}

// Adds to out without clearing it. On false, the offsets found before the bad link stay there, and
// freeChain still frees those.
bool ArIpcRecords::chain(const uint8_t* owner, uint64_t firstField, std::vector<uint64_t>& out) const
{
    uint64_t steps = 0;
    for (uint64_t offset = load64(owner, firstField); offset != 0;) {
        if (++steps > m_shm.walkLimit()) {
            m_shm.reportBad("message chain does not end");
            return false;
        }
        const uint8_t* const msg = message(offset);
        if (msg == nullptr)
            return false;
        out.push_back(offset);
        offset = load64(msg, kMsgNext);
    }
    return true;
}

// The last field cannot be taken as it stands, since append links a message before updating it. If
// a holder dies in between, with messages at 64 and 128, last still says 64; the walk ends at 128
// and stores that. When nothing can be kept, first and last both become 0.
uint64_t ArIpcRecords::repairChain(uint8_t* owner, uint64_t firstField, uint64_t lastField) const
{
    uint8_t* link = owner + firstField;
    uint64_t last = 0;
    uint64_t kept = 0;
    for (uint64_t offset = load64(link, 0); offset != 0; offset = load64(link, 0)) {
        if (kept >= m_shm.walkLimit() || m_shm.usedCapacity(offset) < kMsgSize) {
            store64(link, 0, 0);
            break;
        }
        last = offset;
        ++kept;
        link = m_shm.base() + offset + kMsgNext;
    }
    store64(owner, lastField, last);
    return kept;
}

void ArIpcRecords::freeChain(uint8_t* owner, uint64_t firstField, uint64_t lastField) const
{
    // Offsets are gathered before anything is freed, because each next link lives in a block about
    // to go.
    std::vector<uint64_t> messages;
    chain(owner, firstField, messages);
    store64(owner, firstField, 0);
    store64(owner, lastField, 0);
    for (uint64_t offset : messages)
        freeMessage(offset);
}
