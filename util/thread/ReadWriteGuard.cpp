/*
 * Acquires by mode and releases by the same stored mode, so lock and unlock pair up; the lock must
 * outlive the guard.
 */
#include "util/thread/ReadWriteGuard.h"

namespace wdx::util {

ReadWriteGuard::ReadWriteGuard(ReadWriteLock& lock, int mode) : m_lock(&lock), m_mode(mode)
{
    if (m_mode == Read)
        m_lock->readLock();
    else if (m_mode == Write)
        m_lock->writeLock();
}

ReadWriteGuard::~ReadWriteGuard()
{
    if (m_mode == Read)
        m_lock->readUnlock();
    else if (m_mode == Write)
        m_lock->writeUnlock();
}

} // namespace wdx::util
