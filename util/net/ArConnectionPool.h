// ArConnectionPool: a socket engine's table of live connections by id.
//
// Two kinds of ids. Fixed-slot ids have bit 31 set: bits 0-15 are the slot index, bits 16-31
// the slot's tag ((g | 0xFFFF8000) << 16 for the generation counter's new value g), so a stale
// id of a reused slot no longer finds it; the 15-bit tag may repeat after about 32,768 adds to
// slots. When every slot is taken, ids come from partitions and have bit 31 clear: partition
// p issues p, p + P, p + 2P, ... (P partitions; partition 0 starts at P, so 0 is never an id);
// an id's partition is id mod P. Before a partition's next id would pass 2^31 - 1 it starts
// over at its first id, skipping ids still in use.
//
// Locks (recursive): the slot lock guards the slots and the free list, each partition lock its
// map and next id. The sweep holds a table lock while it calls the owner's isIdle and the
// engine's close, which may look up or remove the same id on the same thread. Handle locks
// are taken under table locks, never the reverse.
#pragma once

#include "util/net/ArIOHandle.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class IAsyncIO;

class ArConnectionPool {
public:
    static constexpr uint32_t kSlotBit = 0x80000000u;
    static constexpr uint32_t kMaxPartitionId = 0x7FFFFFFFu;

    // `slots` fixed slots (none when ≤ 0, at most 65,536) and `partitions` overflow maps (0 is
    // a failed check and counts as 1). `engine` is called by the sweep (close).
    ArConnectionPool(IAsyncIO* engine, int slots, uint32_t partitions);
    ArConnectionPool(const ArConnectionPool&) = delete;
    ArConnectionPool& operator=(const ArConnectionPool&) = delete;
    // Lets go of every handle, map and lock.
    virtual ~ArConnectionPool();

    // Lists the handle under a new id, stores the id in it and answers it: a free slot when
    // there is one, else the handle's partition ((serial + start time) mod P). 0 when the
    // handle is null or its partition has no free id (both failed checks).
    uint32_t add(ArIOHandlePtr& handle);
    // The handle listed under `id` (counted), or empty.
    ArIOHandlePtr lookup(uint32_t id);
    // Takes `id` out of the table and finalizes its handle ("Finalize failed." at trace level
    // 4 when I/O is still pending); answers the removed handle, or empty. A slot index beyond
    // the slot count is a failed check and an error event.
    ArIOHandlePtr remove(uint32_t id);
    // Closes idle connections (engine close, not graceful) and answers how many connections
    // the table held. Not forced, a connection is kept while idle ≤ 5 × time-out; forced,
    // while idle ≤ time-out; in both cases also when its owner's isIdle answers false.
    // Forced with time-out -1 closes every connection without asking anybody.
    int sweep(int timeoutSeconds, bool forced);
    // Whether every partition map is empty (the slots are not looked at).
    bool isEmpty();
    // Closes every handle of the partition maps gracefully; answers their number.
    int closeAll();
    // Empties every partition map.
    void clearOverflow();

    int slotCount() const { return m_slotCount; }
    uint32_t partitionCount() const { return m_partitionCount; }

    // ---- test seams ----
    // The sweep's clock (null: time()); answers the previous one.
    using Clock = int64_t (*)();
    static Clock setClockForTest(Clock clock);
    // The next id partition `partition` hands out.
    void setNextIdForTest(uint32_t partition, uint32_t next);

private:
    struct Partition {
        ArThreadOnlyMutex lock{true};
        std::map<uint32_t, ArIOHandlePtr> handles; // guarded by lock
        uint32_t nextId = 0;                       // guarded by lock
    };

    // The partition's first id.
    uint32_t firstId(uint32_t partition) const;
    // The id after `id` in its partition, starting over before 2^31.
    uint32_t followingId(uint32_t partition, uint32_t id) const;
    // Takes a free slot under the slot lock; 0 when none is free.
    uint32_t addToSlot(ArIOHandlePtr& handle);
    // The idle test of one listed handle; closes it through the engine when it is idle.
    void idleTest(const ArIOHandlePtr& handle, int64_t now, int timeoutSeconds, bool forced);
    // finalize with its trace.
    static void finalizeRemoved(const ArIOHandlePtr& handle);
    static int64_t clockNow();

    IAsyncIO* const m_engine;
    const uint32_t m_partitionCount;
    std::vector<std::unique_ptr<Partition>> m_partitions;
    ArThreadOnlyMutex m_slotLock{true};
    int32_t m_freeHead = -1; // guarded by m_slotLock
    int32_t m_freeTail = -1; // guarded by m_slotLock
    const int32_t m_slotCount;
    std::vector<int32_t> m_nextOrTag;   // guarded by m_slotLock
    std::vector<ArIOHandlePtr> m_slots; // guarded by m_slotLock
    std::atomic<int32_t> m_generation{1};
};
