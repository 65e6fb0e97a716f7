// ArPoolThreadCache: one thread's private stock of units of one pool.
//
// Most allocations and give-backs of a busy thread touch only this list and its counters;
// units move to and from the pool's global list in batches (ArPool::takeBatch, putBatch), and
// the record of changes is merged into the pool every update-interval hand-outs. The cache
// lives in the thread's slot numbered after the pool's type and is flushed into the global
// list when the thread leaves through the common thread entry.
//
// A cache is used only by its own thread; nothing here locks except the pool calls. The
// limits are passed in by the pool, read without its lock: a stale value only changes a batch
// size.
#pragma once

#include "util/core/ArPoolList.h"
#include "util/core/ArPoolStatistics.h"
#include "util/core/ArPoolTraits.h"

#include <algorithm>
#include <cstdint>

// What every cache has, whatever its unit kind: lets a pool recognise its own cache in a slot.
class ArPoolThreadCacheBase {
public:
    explicit ArPoolThreadCacheBase(const void* owner) : m_owner(owner) {}
    const void* owner() const { return m_owner; }

private:
    const void* m_owner;
};

template <class T> class ArPoolThreadCache : public ArPoolThreadCacheBase {
public:
    explicit ArPoolThreadCache(ArPool<T>* pool) : ArPoolThreadCacheBase(pool), m_pool(pool) {}
    ArPoolThreadCache(const ArPoolThreadCache&) = delete;
    ArPoolThreadCache& operator=(const ArPoolThreadCache&) = delete;

    // A unit for a request of `request` (bytes, entries, ... as the kind counts), holding the
    // pool's reference only (count 1). An oversized request gets a new unit of its own; else
    // the list's head, else a batch from the global list, else a batch of new units of which
    // one is returned and the rest cached. Throws std::bad_alloc when units cannot be made;
    // what was already made stays cached.
    T* allocate(uint32_t request, uint32_t lowMark, uint32_t perThreadMaximum, uint32_t updateInterval)
    {
        using Traits = ArPoolTraits<T>;
        if (Traits::isOversizedRequest(request, m_pool->maximumUnitSize())) {
            T* unit = Traits::create(request, m_pool);
            const int64_t bytes = accounted(*unit);
            m_statistics.add(ArPoolStatistics::kCreated, 1, bytes);
            m_statistics.add(ArPoolStatistics::kOversizedCreated, 1, bytes);
            return unit;
        }
        const int32_t out = ++m_unitsOut;
        try {
            if (!m_list.empty()) {
                T* unit = takeHead(request);
                if (m_statistics[ArPoolStatistics::kHandedOut] > static_cast<int64_t>(updateInterval))
                    m_pool->mergeStatistics(m_statistics);
                return unit;
            }
            int64_t batch = out > 0 ? 2 * static_cast<int64_t>(out) : lowMark;
            batch = std::min<int64_t>(batch, perThreadMaximum);
            // A zero batch would ask for no unit at all: the caller still needs one.
            batch = std::max<int64_t>(batch, 1);
            m_unitCount += m_pool->takeBatch(static_cast<uint32_t>(batch), *this);
            if (!m_list.empty())
                return takeHead(request);
            for (int64_t i = 1; i < batch; ++i) {
                T* unit = Traits::create(request, m_pool);
                const int64_t bytes = accounted(*unit);
                m_list.pushBack(unit);
                ++m_unitCount;
                m_statistics.add(ArPoolStatistics::kHeldUnits, 1, bytes);
                m_statistics.add(ArPoolStatistics::kCreated, 1, bytes);
            }
            T* unit = Traits::create(request, m_pool);
            m_statistics.add(ArPoolStatistics::kCreated, 1, accounted(*unit));
            return unit;
        } catch (...) {
            --m_unitsOut;
            throw;
        }
    }

    // Takes back a unit whose last user let go (count 1). An oversized unit is deleted;
    // otherwise it joins the tail of the list, and a list grown past the per-thread maximum
    // hands a batch to the global list.
    void put(T* unit, uint32_t lowMark, uint32_t perThreadMaximum, uint32_t updateInterval)
    {
        using Traits = ArPoolTraits<T>;
        const int64_t bytes = accounted(*unit);
        if (Traits::isOversizedUnit(static_cast<uint64_t>(bytes), m_pool->maximumUnitSize())) {
            m_statistics.add(ArPoolStatistics::kDestroyed, 1, bytes);
            m_statistics.add(ArPoolStatistics::kOversizedDestroyed, 1, bytes);
            unit->release();
            return;
        }
        --m_unitsOut;
        m_list.pushBack(unit);
        ++m_unitCount;
        m_statistics.add(ArPoolStatistics::kHeldUnits, 1, bytes);
        if (m_unitCount > perThreadMaximum) {
            const uint32_t n = Traits::giveBackBatch(perThreadMaximum, lowMark, m_unitCount);
            m_unitCount -= m_pool->putBatch(n, *this);
        } else if (m_statistics[ArPoolStatistics::kHandedOut] > static_cast<int64_t>(updateInterval)) {
            m_pool->mergeStatistics(m_statistics);
        }
    }

    // At thread exit: leaves the pool's count of caches and hands every cached unit to the
    // global list (whatever could not be moved is deleted). The cache is empty afterwards.
    void flush()
    {
        m_pool->threadCacheGone();
        m_unitCount -= m_pool->putBatch(m_unitCount, *this);
        while (!m_list.empty()) {
            m_list.popFront()->release();
            --m_unitCount;
        }
    }

    ArPool<T>* pool() const { return m_pool; }
    uint32_t unitCount() const { return m_unitCount; }
    // Units handed out by this thread and not given back on it; negative when the thread gives
    // back more than it took.
    int32_t unitsOut() const { return m_unitsOut; }
    // The changes since the last merge.
    const ArPoolStatistics& statistics() const { return m_statistics; }

private:
    friend class ArPool<T>;

    static int64_t accounted(const T& unit)
    {
        return static_cast<int64_t>(ArPoolTraits<T>::accountedSize(unit));
    }

    // Pops the list's head and readies it for the request. When readying throws, the unit goes
    // back onto the list and the books are as before.
    T* takeHead(uint32_t request)
    {
        T* unit = m_list.popFront();
        --m_unitCount;
        const int64_t bytes = accounted(*unit);
        m_statistics.add(ArPoolStatistics::kHeldUnits, -1, -bytes);
        try {
            ArPoolTraits<T>::prepareReuse(*unit, request);
        } catch (...) {
            m_list.pushBack(unit);
            ++m_unitCount;
            m_statistics.add(ArPoolStatistics::kHeldUnits, 1, bytes);
            throw;
        }
        m_statistics.add(ArPoolStatistics::kHandedOut, 1, ArPoolTraits<T>::handedOutBytes(request));
        return unit;
    }

    ArPoolList<T> m_list;
    uint32_t m_unitCount = 0;
    int32_t m_unitsOut = 0;
    ArPoolStatistics m_statistics;
    ArPool<T>* m_pool;
};

#include "util/core/ArPool.h"
