// ArIOStats: the I/O statistics of one socket engine.
//
// Thread, fiber and connection counters change atomically; the two byte totals and the read
// and write counts change together under the record's lock (addRead, addWrite). A copy reads
// the totals under the source's lock; merge adds every field of another record.
#pragma once

#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

class ArIOStats {
public:
    ArIOStats() = default;
    ArIOStats(const ArIOStats& other);
    ArIOStats& operator=(const ArIOStats& other);

    // One completed read, resp. write, of `bytes` bytes (under the lock).
    void addRead(uint64_t bytes);
    void addWrite(uint64_t bytes);
    // Adds every field of `other` (its totals read under its lock).
    void merge(const ArIOStats& other);

    std::atomic<int32_t> busyThreads{0};
    std::atomic<int32_t> liveThreads{0};
    std::atomic<int32_t> activeFibers{0};
    std::atomic<uint32_t> plainOpened{0};
    std::atomic<uint32_t> plainClosed{0};
    std::atomic<uint32_t> secureOpened{0};
    std::atomic<uint32_t> secureClosed{0};

    uint64_t getBytesRead() const;
    uint64_t getBytesWritten() const;
    uint32_t getReads() const;
    uint32_t getWrites() const;

private:
    mutable ArThreadOnlyMutex m_lock;
    uint64_t m_bytesRead = 0;    // guarded by m_lock
    uint64_t m_bytesWritten = 0; // guarded by m_lock
    uint32_t m_reads = 0;        // guarded by m_lock
    uint32_t m_writes = 0;       // guarded by m_lock
};
