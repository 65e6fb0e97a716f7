// ArPoolStatistics: the counters one pool or one thread cache keeps.
//
// A thread cache's record holds the changes since its last merge into the pool (so the held
// counters may be negative); the pool adds those records into its merged record and keeps a
// second record of its own for the global list and the moves between the two levels.
// Not synchronised: each record belongs to its thread cache, or is guarded by its pool's lock.
#pragma once

#include <cstdint>

struct ArPoolStatistics {
    enum Counter : int {
        kHandedOut = 0,           // units handed out from a cache list
        kHandedOutBytes,          // bytes handed out (requested size + the unit overhead)
        kHeldUnits,               // units held: a cache's own list, or (pool record) the global list
        kHeldBytes,               //   and their accounted bytes
        kCreated,                 // units created
        kCreatedBytes,            //   and their accounted bytes
        kDestroyed,               // units destroyed
        kDestroyedBytes,          //   and their accounted bytes
        kReserved8,               // kept at 0
        kReserved9,               // kept at 0
        kMovedToThreads,          // units moved from the global list to thread caches
        kMovedToThreadsBytes,     //   and their accounted bytes
        kMovedToGlobal,           // units moved from thread caches to the global list
        kMovedToGlobalBytes,      //   and their accounted bytes
        kOversizedCreated,        // oversized units created
        kOversizedCreatedBytes,   //   and their accounted bytes
        kOversizedDestroyed,      // oversized units destroyed
        kOversizedDestroyedBytes, //   and their accounted bytes
        kCounterCount
    };

    int64_t counters[kCounterCount] = {};
    uint32_t reserved = 0; // kept at 0

    int64_t operator[](Counter c) const { return counters[c]; }
    int64_t& operator[](Counter c) { return counters[c]; }

    // Adds `n` to the unit counter `units` and `bytes` to the byte counter that follows it.
    void add(Counter units, int64_t n, int64_t bytes)
    {
        counters[units] += n;
        counters[units + 1] += bytes;
    }

    // Adds the counters of `other` (not the reserved word).
    void merge(const ArPoolStatistics& other)
    {
        for (int i = 0; i < kCounterCount; ++i)
            counters[i] += other.counters[i];
    }

    void clear() { *this = ArPoolStatistics{}; }
};
