#include "util/net/ArConnectionPool.h"

#include "util/core/ArReport.h"
#include "util/core/ArString.h"
#include "util/core/MessageIds.h"
#include "util/net/ArConnection.h"
#include "util/net/IAsyncIO.h"
#include "util/thread/ScopedMutexLock.h"

#include <ctime>

namespace {

constexpr int kTableCategory = 258;
constexpr int32_t kMaxSlots = 0x10000;

std::atomic<ArConnectionPool::Clock> g_clock{nullptr};

bool tracing()
{
    return arreport::verboseLevel() == 4;
}

uint32_t sanePartitionCount(uint32_t partitions)
{
    if (partitions == 0) {
        AR_CHECK_FAILED();
        return 1;
    }
    return partitions;
}

int32_t saneSlotCount(int slots)
{
    if (slots <= 0)
        return 0;
    if (slots > kMaxSlots) {
        AR_CHECK_FAILED();
        return kMaxSlots;
    }
    return slots;
}

} // namespace

ArConnectionPool::ArConnectionPool(IAsyncIO* engine, int slots, uint32_t partitions)
    : m_engine(engine), m_partitionCount(sanePartitionCount(partitions)), m_slotCount(saneSlotCount(slots))
{
    m_partitions.reserve(m_partitionCount);
    for (uint32_t i = 0; i < m_partitionCount; ++i) {
        m_partitions.push_back(std::make_unique<Partition>());
        m_partitions.back()->nextId = firstId(i);
    }
    if (m_slotCount > 0) {
        m_nextOrTag.resize(static_cast<size_t>(m_slotCount));
        for (int32_t i = 0; i < m_slotCount; ++i)
            m_nextOrTag[static_cast<size_t>(i)] = i + 1;
        m_nextOrTag.back() = -1;
        m_slots.resize(static_cast<size_t>(m_slotCount));
        m_freeHead = 0;
        m_freeTail = m_slotCount - 1;
    }
}

ArConnectionPool::~ArConnectionPool()
{
    // Handles still listed are finalized first, so that their records stop keeping them
    // alive and the last release here deletes them with their connections.
    std::vector<ArIOHandlePtr> listed;
    {
        ScopedMutexLock guard(&m_slotLock);
        for (auto& slot : m_slots)
            if (!slot.isNull())
                listed.push_back(std::move(slot));
        m_slots.clear();
    }
    for (auto& partition : m_partitions) {
        ScopedMutexLock guard(&partition->lock);
        for (auto& entry : partition->handles)
            listed.push_back(std::move(entry.second));
        partition->handles.clear();
    }
    for (const ArIOHandlePtr& handle : listed)
        handle->finalize();
}

uint32_t ArConnectionPool::firstId(uint32_t partition) const
{
    return partition == 0 ? m_partitionCount : partition;
}

uint32_t ArConnectionPool::followingId(uint32_t partition, uint32_t id) const
{
    const uint64_t next = static_cast<uint64_t>(id) + m_partitionCount;
    // Past 2^31 - 1 an id would carry bit 31 and be taken for a slot id, so it could never
    // be removed: start over instead.
    if (next > kMaxPartitionId)
        return firstId(partition);
    return static_cast<uint32_t>(next);
}

// ---- add, lookup, remove ------------------------------------------------------------------------

uint32_t ArConnectionPool::addToSlot(ArIOHandlePtr& handle)
{
    ScopedMutexLock guard(&m_slotLock);
    if (m_freeHead == -1)
        return 0;
    const int32_t index = m_freeHead;
    ArIOHandlePtr& slot = m_slots[static_cast<size_t>(index)];
    if (!slot.isNull()) {
        // A free slot that still holds a handle: the free list is broken. Leave the slot
        // and its handle alone and let a partition take the new one.
        AR_CHECK_FAILED();
        return 0;
    }
    const uint32_t g = static_cast<uint32_t>(m_generation.fetch_add(1, std::memory_order_relaxed) + 1);
    const uint32_t tag = (g | 0xFFFF8000u) << 16;
    const uint32_t id = static_cast<uint32_t>(index) | tag;
    slot = handle;
    handle->setId(id);
    m_freeHead = m_nextOrTag[static_cast<size_t>(index)];
    m_nextOrTag[static_cast<size_t>(index)] = static_cast<int32_t>(tag);
    if (m_freeHead == -1)
        m_freeTail = -1;
    return id;
}

uint32_t ArConnectionPool::add(ArIOHandlePtr& handle)
{
    if (handle.isNull()) {
        AR_CHECK_FAILED();
        return 0;
    }
    if (m_slotCount > 0) {
        const uint32_t id = addToSlot(handle);
        if (id != 0)
            return id;
    }
    const uint32_t p =
        (handle->getSerial() + static_cast<uint32_t>(handle->getStartTime())) % m_partitionCount;
    Partition& partition = *m_partitions[p];
    ScopedMutexLock guard(&partition.lock);
    uint32_t id = partition.nextId;
    // Ids still in use are skipped; a partition whose every id is in use has none to give.
    for (size_t tries = 0; partition.handles.count(id) != 0; ++tries) {
        if (tries > partition.handles.size()) {
            AR_CHECK_FAILED();
            return 0;
        }
        id = followingId(p, id);
    }
    handle->setId(id);
    partition.handles.emplace(id, handle);
    partition.nextId = followingId(p, id);
    return id;
}

ArIOHandlePtr ArConnectionPool::lookup(uint32_t id)
{
    if (id & kSlotBit) {
        const uint32_t index = id & 0xFFFF;
        ScopedMutexLock guard(&m_slotLock);
        if (index < static_cast<uint32_t>(m_slotCount) &&
            static_cast<uint32_t>(m_nextOrTag[index]) == (id & 0xFFFF0000u))
            return m_slots[index];
        return ArIOHandlePtr();
    }
    Partition& partition = *m_partitions[id % m_partitionCount];
    ScopedMutexLock guard(&partition.lock);
    const auto it = partition.handles.find(id);
    return it == partition.handles.end() ? ArIOHandlePtr() : it->second;
}

void ArConnectionPool::finalizeRemoved(const ArIOHandlePtr& handle)
{
    if (!handle->finalize() && tracing())
        arreport::trace(u"Finalize failed.");
}

ArIOHandlePtr ArConnectionPool::remove(uint32_t id)
{
    ArIOHandlePtr removed;
    if (id & kSlotBit) {
        const uint32_t index = id & 0xFFFF;
        {
            ScopedMutexLock guard(&m_slotLock);
            if (index >= static_cast<uint32_t>(m_slotCount)) {
                AR_CHECK_FAILED();
                const ArString text(arFormatted,
                                    u"Error: ArConnectionPool::remove(%u) : slot=%u, m_handleSize=%u", id,
                                    index, static_cast<uint32_t>(m_slotCount));
                const char16_t* params[1] = {text.c_str()};
                arreport::event(arreport::EventKind::Error, kTableCategory, msgid::kText, arreport::kReport,
                                params, 1);
                return removed;
            }
            if (static_cast<uint32_t>(m_nextOrTag[index]) != (id & 0xFFFF0000u) || m_slots[index].isNull())
                return removed;
            removed = std::move(m_slots[index]);
            m_slots[index].reset();
            m_nextOrTag[index] = -1;
            if (m_freeTail == -1) {
                m_freeHead = static_cast<int32_t>(index);
            } else {
                m_nextOrTag[static_cast<size_t>(m_freeTail)] = static_cast<int32_t>(index);
            }
            m_freeTail = static_cast<int32_t>(index);
        }
        finalizeRemoved(removed);
        return removed;
    }
    Partition& partition = *m_partitions[id % m_partitionCount];
    ScopedMutexLock guard(&partition.lock);
    const auto it = partition.handles.find(id);
    if (it == partition.handles.end())
        return removed;
    removed = it->second;
    finalizeRemoved(removed);
    partition.handles.erase(it);
    return removed;
}

// ---- sweep and bulk operations ----------------------------------------------------------------

ArConnectionPool::Clock ArConnectionPool::setClockForTest(Clock clock)
{
    return g_clock.exchange(clock);
}

int64_t ArConnectionPool::clockNow()
{
    const Clock clock = g_clock.load();
    return clock ? clock() : static_cast<int64_t>(::time(nullptr));
}

void ArConnectionPool::setNextIdForTest(uint32_t partition, uint32_t next)
{
    if (!AR_CHECK(partition < m_partitionCount))
        return;
    Partition& p = *m_partitions[partition];
    ScopedMutexLock guard(&p.lock);
    p.nextId = next;
}

void ArConnectionPool::idleTest(const ArIOHandlePtr& handle, int64_t now, int timeoutSeconds, bool forced)
{
    if (!(forced && timeoutSeconds == -1)) {
        const int64_t idle = now - handle->getLastActivityTime();
        const int64_t limit = forced ? timeoutSeconds : int64_t{5} * timeoutSeconds;
        if (idle <= limit)
            return;
        IAsyncIO* owner = handle->getOwner();
        ArObjectPtr cookie = handle->getCookie();
        if (owner && !owner->isIdle(cookie, idle, timeoutSeconds))
            return;
    }
    if (tracing())
        arreport::trace(
            ArString(arFormatted, u"gc connection : %p", static_cast<void*>(handle->getConnection()))
                .c_str());
    if (m_engine)
        m_engine->close(handle->getId(), false);
}

int ArConnectionPool::sweep(int timeoutSeconds, bool forced)
{
    const int64_t now = clockNow();
    int64_t count = 0;
    {
        ScopedMutexLock guard(&m_slotLock);
        for (int32_t i = 0; i < m_slotCount; ++i) {
            const int32_t entry = m_nextOrTag[static_cast<size_t>(i)];
            // Copied: the engine's close may empty the slot while the test runs.
            const ArIOHandlePtr handle = m_slots[static_cast<size_t>(i)];
            if (entry >= -1 || handle.isNull())
                continue;
            ++count;
            idleTest(handle, now, timeoutSeconds, forced);
        }
    }
    for (auto& partition : m_partitions) {
        ScopedMutexLock guard(&partition->lock);
        const size_t size = partition->handles.size();
        if (size > 2147483646u)
            AR_CHECK_FAILED();
        count += static_cast<int64_t>(size);
        // Walked by key: the engine's close may erase the entry under test.
        for (auto it = partition->handles.begin(); it != partition->handles.end();) {
            const uint32_t id = it->first;
            const ArIOHandlePtr handle = it->second;
            idleTest(handle, now, timeoutSeconds, forced);
            it = partition->handles.upper_bound(id);
        }
    }
    return count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
}

bool ArConnectionPool::isEmpty()
{
    for (auto& partition : m_partitions)
        partition->lock.lock();
    bool empty = true;
    for (auto& partition : m_partitions)
        empty = empty && partition->handles.empty();
    for (auto& partition : m_partitions)
        partition->lock.unlock();
    return empty;
}

int ArConnectionPool::closeAll()
{
    int count = 0;
    for (auto& partition : m_partitions) {
        ScopedMutexLock guard(&partition->lock);
        for (auto it = partition->handles.begin(); it != partition->handles.end();) {
            const uint32_t id = it->first;
            const ArIOHandlePtr handle = it->second;
            handle->close(true);
            ++count;
            it = partition->handles.upper_bound(id);
        }
    }
    return count;
}

void ArConnectionPool::clearOverflow()
{
    for (auto& partition : m_partitions) {
        ScopedMutexLock guard(&partition->lock);
        partition->handles.clear();
    }
}
