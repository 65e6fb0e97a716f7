/*
 * Ties a process mutex's lock to a scope; the mutex must outlive the guard.
 */
#include "util/thread/ArProcessMutexLock.h"

#include "util/thread/ArProcessMutex.h"

ArProcessMutexLock::ArProcessMutexLock(ArProcessMutex& mutex) : m_mutex(&mutex)
{
    m_mutex->lock();
}

ArProcessMutexLock::~ArProcessMutexLock()
{
    m_mutex->unlock();
}
