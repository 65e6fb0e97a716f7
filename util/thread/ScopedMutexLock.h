// ScopedMutexLock: holds an IMutex for the guard's scope.
//
// Minimal form (lock on construction, unlock on destruction); adoption, reset and release come
// with the rest of the lock family.
#pragma once

#include "util/thread/IMutex.h"

class ScopedMutexLock {
public:
    explicit ScopedMutexLock(IMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex)
            m_mutex->lock();
    }
    ~ScopedMutexLock()
    {
        if (m_mutex)
            m_mutex->unlock();
    }
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

private:
    IMutex* m_mutex;
};
