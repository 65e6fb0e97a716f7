/*
 * Keeps I/O totals that change in pairs under a mutex, next to counters that are atomics of their
 * own. Each read or write adds its bytes and its count in one locked step, while the getters lock
 * separately, so two getter calls may straddle an update. Copying and merging never hold the locks
 * of two records at once.
 */
#include "util/net/ArIOStats.h"

#include "util/thread/ScopedMutexLock.h"

ArIOStats::ArIOStats(const ArIOStats& other)
{
    *this = other;
}

ArIOStats& ArIOStats::operator=(const ArIOStats& other)
{
    if (this == &other)
        return *this;
    // The totals pass through locals so that one lock is released before the other is taken. Two
    // threads assigning a pair of records to each other therefore can't deadlock.
    uint64_t bytesRead, bytesWritten;
    uint32_t reads, writes;
    {
        ScopedMutexLock guard(&other.m_lock);
        bytesRead = other.m_bytesRead;
        bytesWritten = other.m_bytesWritten;
        reads = other.m_reads;
        writes = other.m_writes;
    }
    {
        ScopedMutexLock guard(&m_lock);
        m_bytesRead = bytesRead;
        m_bytesWritten = bytesWritten;
        m_reads = reads;
        m_writes = writes;
    }
    // These are copied one at a time outside the locks, so they may not match the totals or each
    // other while other threads count.
    busyThreads.store(other.busyThreads.load());
    liveThreads.store(other.liveThreads.load());
    activeFibers.store(other.activeFibers.load());
    plainOpened.store(other.plainOpened.load());
    plainClosed.store(other.plainClosed.load());
    secureOpened.store(other.secureOpened.load());
    secureClosed.store(other.secureClosed.load());
    return *this;
}

void ArIOStats::addRead(uint64_t bytes)
{
    ScopedMutexLock guard(&m_lock);
    m_bytesRead += bytes;
    ++m_reads;
}

void ArIOStats::addWrite(uint64_t bytes)
{
    ScopedMutexLock guard(&m_lock);
    m_bytesWritten += bytes;
    ++m_writes;
}

void ArIOStats::merge(const ArIOStats& other)
{
    // The private copy releases the other record's lock before this one's is taken. It also lets a
    // record be merged with itself: 100 bytes read become 200.
    const ArIOStats copy(other);
    {
        ScopedMutexLock guard(&m_lock);
        m_bytesRead += copy.m_bytesRead;
        m_bytesWritten += copy.m_bytesWritten;
        m_reads += copy.m_reads;
        m_writes += copy.m_writes;
    }
    busyThreads += copy.busyThreads.load();
    liveThreads += copy.liveThreads.load();
    activeFibers += copy.activeFibers.load();
    plainOpened += copy.plainOpened.load();
    plainClosed += copy.plainClosed.load();
    secureOpened += copy.secureOpened.load();
    secureClosed += copy.secureClosed.load();
}

uint64_t ArIOStats::getBytesRead() const
{
    ScopedMutexLock guard(&m_lock);
    return m_bytesRead;
}

uint64_t ArIOStats::getBytesWritten() const
{
    ScopedMutexLock guard(&m_lock);
    return m_bytesWritten;
}

uint32_t ArIOStats::getReads() const
{
    ScopedMutexLock guard(&m_lock);
    return m_reads;
}

uint32_t ArIOStats::getWrites() const
{
    ScopedMutexLock guard(&m_lock);
    return m_writes;
}
