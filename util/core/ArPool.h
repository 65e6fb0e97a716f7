// ArPool: a pool of reusable units (memory blocks, segment tables, messages).
//
// Each pool has a global free list under its lock and, for every thread that uses it, a
// private cache (ArPoolThreadCache) in the thread's slot numbered after the pool's type
// (0-3). Allocation and give-back go through the calling thread's cache; units move between a
// cache and the global list in batches, and the limits of both (the average unit size, the
// per-thread low mark and maximum) are recomputed from the merged statistics whenever a batch
// moves or a record is merged. collect() lowers the byte limit while cached memory is a large
// share of the process's free address space, and restores it afterwards.
//
// A unit is handed out holding the pool's reference (count 1); its users add theirs. When the
// last user lets go, the unit's release calls put(), and the unit joins the releasing
// thread's cache. It leaves the pool for good only when a release takes its count to 0: an
// oversized unit given back, a unit trimmed from the global list, or any unit of a thread
// without a cache.
//
// What differs between unit kinds is asked of ArPoolTraits<T> (util/core/ArPoolTraits.h).
//
// Thread safety: allocate, put, collect and the accessors may be called from any thread. The
// lock guards the global list, the counts, both statistics records, the byte limit and the
// computed limits; it is never held while a cache works on its own list outside the batch
// calls. The computed limits are also readable without the lock (relaxed atomics).
//
// Pools are meant to live as long as the process. The destructor exists for tests: it frees
// the global list, and it is a failed check while thread caches of the pool remain (destroy
// the caches first: a thread's cache goes when the thread ends, or when its slot is cleared).
#pragma once

#include "util/core/ArPoolList.h"
#include "util/core/ArPoolStatistics.h"
#include "util/core/ArPoolThreadCache.h"
#include "util/core/ArPoolTraits.h"
#include "util/core/ArReport.h"
#include "util/core/ArSysUtil.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ArThreadSlots.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

namespace arpool {

// Pool types, which are also the slot numbers of the thread caches.
constexpr uint32_t kMessageCache = 0;
constexpr uint32_t kSmallMemPool = 1;
constexpr uint32_t kLargeMemPool = 2;
constexpr uint32_t kSegmentsPool = 3;
constexpr uint32_t kTypeCount = 4;

// The starting limits, kept until the first merge, batch move or collection.
constexpr uint32_t kInitialAverageUnitSize = 1024;
constexpr uint32_t kInitialLowMark = 8;
constexpr uint32_t kInitialPerThreadMaximum = 64;

// `value` as 32 bits, 0xFFFFFFFF when it does not fit.
inline uint32_t saturate32(uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// A non-negative double as 32 bits, truncated; 0xFFFFFFFF when it does not fit (NaN gives 0).
inline uint32_t saturate32(double value)
{
    if (!(value > 0.0))
        return 0;
    return value >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

// A ratio as a fixed-point fraction of 1024, truncated.
inline uint32_t ratio1024(float ratio)
{
    return saturate32(static_cast<double>(ratio) * 1024.0);
}

} // namespace arpool

template <class T> class ArPool;

namespace arpool {

// The release of a pooled unit kind, for its release override: drops one reference through
// ArObject (deleting at 0 or below); when only the pool's hold is left, counts one reuse and
// hands the unit to `pool`. Answers the new count.
template <class T> int32_t releaseUnit(T* unit, ArPool<T>* pool, int32_t& reuseCount)
{
    const int32_t count = unit->ArObject::release();
    // At 1 the pool's hold is all that is left: nobody else can reach the unit any more.
    if (count == 1 && pool != nullptr) {
        ++reuseCount;
        pool->put(unit);
    }
    return count;
}

} // namespace arpool

template <class T> class ArPool {
public:
    using Traits = ArPoolTraits<T>;

    // `maximumUnitSize` and `byteLimit` in bytes; the ratios as fractions (stored × 1024,
    // truncated); `updateInterval` in units handed out between merges. Both byte limits start
    // at `byteLimit`. `maximumAge` and `globalRatio` are kept for inspection only.
    ArPool(uint32_t type, uint32_t maximumUnitSize, uint32_t byteLimit, uint32_t maximumCachedUnits,
           float freeRatio, float globalRatio, uint32_t maximumAge, uint32_t updateInterval,
           float freeMemoryRatio)
        : m_type(type), m_maximumAge(maximumAge), m_maximumUnitSize(maximumUnitSize),
          m_maximumCachedUnits(maximumCachedUnits), m_configuredByteLimit(byteLimit),
          m_currentByteLimit(byteLimit), m_freeRatio(arpool::ratio1024(freeRatio)),
          m_globalRatio(arpool::ratio1024(globalRatio)), m_updateInterval(updateInterval),
          m_freeMemoryRatio(freeMemoryRatio), m_lock(true)
    {
    }

    ArPool(const ArPool&) = delete;
    ArPool& operator=(const ArPool&) = delete;

    ~ArPool()
    {
        ScopedMutexLock guard(&m_lock);
        if (m_threadCacheCount != 0)
            AR_CHECK_FAILED();
        while (!m_global.empty())
            m_global.popFront()->release();
        m_globalCount = 0;
    }

    // A unit for the request, holding the pool's reference only: through the calling thread's
    // cache, or made directly when the thread cannot have one. Throws std::bad_alloc.
    T* allocate(uint32_t request)
    {
        if (ArPoolThreadCache<T>* cache = getThreadCache())
            return cache->allocate(request, lowMark(), perThreadMaximum(), m_updateInterval);
        T* unit = Traits::create(request, this);
        const int64_t bytes = accounted(*unit);
        ScopedMutexLock guard(&m_lock);
        m_poolStatistics.add(ArPoolStatistics::kCreated, 1, bytes);
        if (Traits::isOversizedUnit(static_cast<uint64_t>(bytes), m_maximumUnitSize))
            m_poolStatistics.add(ArPoolStatistics::kOversizedCreated, 1, bytes);
        return unit;
    }

    // Takes back a unit whose last user let go (only the pool's hold is left): into the calling
    // thread's cache, or deleted when the thread cannot have one.
    void put(T* unit)
    {
        if (ArPoolThreadCache<T>* cache = getThreadCache()) {
            cache->put(unit, lowMark(), perThreadMaximum(), m_updateInterval);
            return;
        }
        const int64_t bytes = accounted(*unit);
        unit->release();
        ScopedMutexLock guard(&m_lock);
        m_poolStatistics.add(ArPoolStatistics::kDestroyed, 1, bytes);
        if (Traits::isOversizedUnit(static_cast<uint64_t>(bytes), m_maximumUnitSize))
            m_poolStatistics.add(ArPoolStatistics::kOversizedDestroyed, 1, bytes);
    }

    // Merges the cache's record, recomputes the limits and moves up to `n` units from the head
    // of the global list to the tail of the cache's list. Returns the number moved; the caller
    // adds it to its unit count.
    uint32_t takeBatch(uint32_t n, ArPoolThreadCache<T>& cache)
    {
        ScopedMutexLock guard(&m_lock);
        mergeLocked(cache.m_statistics);
        uint32_t moved = 0;
        while (moved < n && !m_global.empty()) {
            T* unit = m_global.popFront();
            --m_globalCount;
            const int64_t bytes = accounted(*unit);
            m_poolStatistics.add(ArPoolStatistics::kHeldUnits, -1, -bytes);
            m_mergedStatistics.add(ArPoolStatistics::kHeldUnits, 1, bytes);
            m_poolStatistics.add(ArPoolStatistics::kMovedToThreads, 1, bytes);
            cache.m_list.pushBack(unit);
            ++moved;
        }
        return moved;
    }

    // Merges the cache's record, recomputes the limits and moves up to `n` units from the head
    // of the cache's list to the tail of the global list. Returns the number moved; the caller
    // subtracts it from its unit count.
    uint32_t putBatch(uint32_t n, ArPoolThreadCache<T>& cache)
    {
        ScopedMutexLock guard(&m_lock);
        mergeLocked(cache.m_statistics);
        uint32_t moved = 0;
        while (moved < n && !cache.m_list.empty()) {
            T* unit = cache.m_list.popFront();
            const int64_t bytes = accounted(*unit);
            m_mergedStatistics.add(ArPoolStatistics::kHeldUnits, -1, -bytes);
            m_poolStatistics.add(ArPoolStatistics::kMovedToGlobal, 1, bytes);
            m_global.pushBack(unit);
            ++m_globalCount;
            m_poolStatistics.add(ArPoolStatistics::kHeldUnits, 1, bytes);
            ++moved;
        }
        return moved;
    }

    // Adds a cache's record into the merged statistics, zeroes it and recomputes the limits.
    void mergeStatistics(ArPoolStatistics& record)
    {
        ScopedMutexLock guard(&m_lock);
        mergeLocked(record);
    }

    // The unit kind's limit recomputation. Expects the pool lock held.
    void recomputeLimits() { Traits::recomputeLimits(*this); }

    // The recomputation the unit kinds share, expects the lock held: the average unit size
    // from the units moved to caches so far (the maximum unit size before any moved), the units
    // allowed U = min(maximum cached units, byte limit ÷ average), shared by the live caches for
    // the per-thread maximum and, scaled by the free ratio, the low mark; then the global list
    // is trimmed to U units.
    void recomputeStandardLimits()
    {
        const int64_t movedUnits = m_poolStatistics[ArPoolStatistics::kMovedToThreads];
        uint64_t average =
            movedUnits > 0
                ? static_cast<uint64_t>(m_poolStatistics[ArPoolStatistics::kMovedToThreadsBytes] / movedUnits)
                : 0;
        if (average == 0)
            average = m_maximumUnitSize;
        const uint32_t allowed = static_cast<uint32_t>(std::min<uint64_t>(
            m_maximumCachedUnits, average == 0 ? m_currentByteLimit : m_currentByteLimit / average));
        const uint32_t caches = std::max<uint32_t>(m_threadCacheCount, 1);
        m_averageUnitSize.store(arpool::saturate32(average), std::memory_order_relaxed);
        m_lowMark.store(arpool::saturate32((static_cast<uint64_t>(m_freeRatio) * allowed) >> 10) / caches,
                        std::memory_order_relaxed);
        m_perThreadMaximum.store(allowed / caches, std::memory_order_relaxed);
        trimGlobalList(allowed);
    }

    // Deletes units from the head of the global list until it holds at most `allowed`.
    // Expects the lock held.
    void trimGlobalList(uint32_t allowed)
    {
        while (!m_global.empty() && m_globalCount > allowed) {
            T* unit = m_global.popFront();
            --m_globalCount;
            const int64_t bytes = accounted(*unit);
            m_poolStatistics.add(ArPoolStatistics::kHeldUnits, -1, -bytes);
            m_poolStatistics.add(ArPoolStatistics::kDestroyed, 1, bytes);
            unit->release();
        }
    }

    // The periodic collection. When cached memory (global list + caches) is more than the
    // free-memory ratio of cached + free address space, the byte limit falls to that ratio of
    // the sum and the limits are recomputed (which trims the global list); otherwise the
    // configured limit comes back. A call while another collection of this pool runs returns
    // at once.
    void collect()
    {
        int32_t idle = 0;
        if (!m_collecting.compare_exchange_strong(idle, 1, std::memory_order_acq_rel))
            return;
        struct Done {
            std::atomic<int32_t>& flag;
            ~Done() { flag.exchange(0, std::memory_order_acq_rel); }
        } done{m_collecting};
        ScopedMutexLock guard(&m_lock);
        const int64_t held =
            m_poolStatistics[ArPoolStatistics::kHeldBytes] + m_mergedStatistics[ArPoolStatistics::kHeldBytes];
        const uint64_t cached = held > 0 ? static_cast<uint64_t>(held) : 0;
        const uint64_t available = ArSysUtil::getAvailVirtual();
        if (cached == 0 && available == 0)
            return;
        const double total = static_cast<double>(cached + available);
        if (static_cast<double>(cached) / total > m_freeMemoryRatio) {
            m_currentByteLimit = arpool::saturate32(static_cast<double>(m_freeMemoryRatio) * total);
            recomputeLimits();
        } else {
            m_currentByteLimit = m_configuredByteLimit;
        }
    }

    // The calling thread's cache of this pool, made on first use; null when the thread's slot
    // cannot be set or the cache cannot be made, when the type has no slot, or when the slot
    // holds another pool's cache.
    ArPoolThreadCache<T>* getThreadCache()
    {
        if (m_type >= arpool::kTypeCount)
            return nullptr;
        if (void* value = threadSlotGet(static_cast<int>(m_type))) {
            ArPoolThreadCacheBase* base = static_cast<ArPoolThreadCacheBase*>(value);
            return base->owner() == this ? static_cast<ArPoolThreadCache<T>*>(base) : nullptr;
        }
        ArPoolThreadCache<T>* cache = new (std::nothrow) ArPoolThreadCache<T>(this);
        if (cache == nullptr)
            return nullptr;
        {
            ScopedMutexLock guard(&m_lock);
            ++m_threadCacheCount;
        }
        if (!threadSlotSet(static_cast<int>(m_type), static_cast<ArPoolThreadCacheBase*>(cache),
                           &cleanUpCache)) {
            cache->flush();
            delete cache;
            return nullptr;
        }
        return cache;
    }

    // A cache leaves (at its flush).
    void threadCacheGone()
    {
        ScopedMutexLock guard(&m_lock);
        if (AR_CHECK(m_threadCacheCount > 0))
            --m_threadCacheCount;
    }

    // --- settings ----------------------------------------------------------------------------
    uint32_t type() const { return m_type; }
    uint32_t maximumAge() const { return m_maximumAge; }
    uint32_t maximumUnitSize() const { return m_maximumUnitSize; }
    uint32_t maximumCachedUnits() const { return m_maximumCachedUnits; }
    uint32_t configuredByteLimit() const { return m_configuredByteLimit; }
    uint32_t freeRatio1024() const { return m_freeRatio; }
    uint32_t globalRatio1024() const { return m_globalRatio; }
    uint32_t updateInterval() const { return m_updateInterval; }
    float freeMemoryRatio() const { return m_freeMemoryRatio; }

    // --- state (each a consistent reading under the lock; a hint once returned) --------------
    uint32_t currentByteLimit() const
    {
        ScopedMutexLock guard(&m_lock);
        return m_currentByteLimit;
    }
    uint32_t averageUnitSize() const { return m_averageUnitSize.load(std::memory_order_relaxed); }
    uint32_t lowMark() const { return m_lowMark.load(std::memory_order_relaxed); }
    uint32_t perThreadMaximum() const { return m_perThreadMaximum.load(std::memory_order_relaxed); }
    uint32_t globalCount() const
    {
        ScopedMutexLock guard(&m_lock);
        return m_globalCount;
    }
    uint32_t threadCacheCount() const
    {
        ScopedMutexLock guard(&m_lock);
        return m_threadCacheCount;
    }
    // The sum of the records the caches have merged (held units: those in the caches).
    ArPoolStatistics mergedStatistics() const
    {
        ScopedMutexLock guard(&m_lock);
        return m_mergedStatistics;
    }
    // The pool's own record (held units: those on the global list).
    ArPoolStatistics poolStatistics() const
    {
        ScopedMutexLock guard(&m_lock);
        return m_poolStatistics;
    }
    // For a unit kind's own recomputation, which runs with it held.
    IMutex* lock() const { return &m_lock; }

private:
    static int64_t accounted(const T& unit) { return static_cast<int64_t>(Traits::accountedSize(unit)); }

    static void cleanUpCache(void* value)
    {
        ArPoolThreadCache<T>* cache =
            static_cast<ArPoolThreadCache<T>*>(static_cast<ArPoolThreadCacheBase*>(value));
        cache->flush();
        delete cache;
    }

    void mergeLocked(ArPoolStatistics& record)
    {
        m_mergedStatistics.merge(record);
        record.clear();
        recomputeLimits();
    }

    const uint32_t m_type;
    const uint32_t m_maximumAge;
    const uint32_t m_maximumUnitSize;
    const uint32_t m_maximumCachedUnits;
    const uint32_t m_configuredByteLimit;
    uint32_t m_currentByteLimit; // guarded by m_lock
    const uint32_t m_freeRatio;
    const uint32_t m_globalRatio;
    const uint32_t m_updateInterval;
    const float m_freeMemoryRatio;
    std::atomic<int32_t> m_collecting{0};
    mutable ArThreadOnlyMutex m_lock;
    // Guarded by m_lock:
    ArPoolList<T> m_global;
    uint32_t m_globalCount = 0;
    uint32_t m_threadCacheCount = 0;
    ArPoolStatistics m_mergedStatistics;
    ArPoolStatistics m_poolStatistics;
    // Written under m_lock, read anywhere.
    std::atomic<uint32_t> m_averageUnitSize{arpool::kInitialAverageUnitSize};
    std::atomic<uint32_t> m_lowMark{arpool::kInitialLowMark};
    std::atomic<uint32_t> m_perThreadMaximum{arpool::kInitialPerThreadMaximum};
};
