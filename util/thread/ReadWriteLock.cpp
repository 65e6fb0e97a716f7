/*
 * Keeps the reader and writer counts under one inner mutex, which is held only while the counts
 * change and not while a caller reads or writes. Callers that must wait do so on one of two
 * signals and check the counts again on waking. The unlock calls choose whom to wake, writers
 * before readers.
 */
#include "util/thread/ReadWriteLock.h"

#include "util/thread/ScopedMutexLock.h"

namespace wdx::util {

ReadWriteLock::ReadWriteLock()
    : m_lock(true), m_activeReaders(0), m_waitingReaders(0), m_waitingWriters(0), m_writerActive(false)
{
}

ReadWriteLock::~ReadWriteLock() = default;

void ReadWriteLock::readLock()
{
    ScopedMutexLock guard(&m_lock);
    while (m_writerActive || m_waitingWriters > 0) {
        ++m_waitingReaders;
        m_readersSignal.wait(m_lock);
        --m_waitingReaders;
    }
    ++m_activeReaders;
    // The signal lets one reader through; pass it on while readers still wait and nothing
    // holds them back, so all of them get in.
    if (m_waitingReaders > 0)
        m_readersSignal.signal();
}

void ReadWriteLock::readUnlock()
{
    ScopedMutexLock guard(&m_lock);
    if (--m_activeReaders == 0 && m_waitingWriters > 0)
        m_writersSignal.signal();
}

void ReadWriteLock::writeLock()
{
    ScopedMutexLock guard(&m_lock);
    // Counted before the wait, so new readers hold back at once; with two readers active, the
    // second readUnlock reaches 0 and signals a waiting writer.
    ++m_waitingWriters;
    while (m_activeReaders > 0 || m_writerActive)
        m_writersSignal.wait(m_lock);
    --m_waitingWriters;
    m_writerActive = true;
}

void ReadWriteLock::writeUnlock()
{
    ScopedMutexLock guard(&m_lock);
    m_writerActive = false;
    // A signalled writer still counts as waiting until it gets in, so readers arriving in between
    // stay out.
    if (m_waitingWriters > 0)
        m_writersSignal.signal();
    else if (m_waitingReaders > 0)
        m_readersSignal.signal();
}

int32_t ReadWriteLock::getActiveReaders() const
{
    ScopedMutexLock guard(&m_lock);
    return m_activeReaders;
}

int32_t ReadWriteLock::getWaitingReaders() const
{
    ScopedMutexLock guard(&m_lock);
    return m_waitingReaders;
}

int32_t ReadWriteLock::getWaitingWriters() const
{
    ScopedMutexLock guard(&m_lock);
    return m_waitingWriters;
}

bool ReadWriteLock::isWriterActive() const
{
    ScopedMutexLock guard(&m_lock);
    return m_writerActive;
}

} // namespace wdx::util
