/*
 * The constructor, move assignment and destructor all work through reset, which unlocks the old
 * mutex, while release hands the pointer on still locked.
 */
#include "util/thread/ScopedMutexLock.h"

#include <utility>

ScopedMutexLock::ScopedMutexLock() : m_mutex(nullptr) {}

ScopedMutexLock::ScopedMutexLock(IMutex* mutex, bool adopt) : m_mutex(nullptr)
{
    reset(mutex, adopt);
}

ScopedMutexLock::ScopedMutexLock(ScopedMutexLock&& other) noexcept : m_mutex(other.release()) {}

ScopedMutexLock& ScopedMutexLock::operator=(ScopedMutexLock&& other)
{
    // Self-move: release empties this guard first, so the mutex is adopted back unchanged.
    reset(other.release(), true);
    return *this;
}

ScopedMutexLock::~ScopedMutexLock()
{
    reset(nullptr);
}

bool ScopedMutexLock::reset(IMutex* mutex, bool adopt)
{
    if (mutex == m_mutex)
        return false;
    // The old mutex is let go before the new one is locked, so reset never holds both, and the
    // member is already null if that lock fails.
    IMutex* const old = std::exchange(m_mutex, nullptr);
    bool result = old != nullptr && old->unlock();
    if (mutex != nullptr && !adopt) {
        result = mutex->lock();
        if (result)
            m_mutex = mutex;
    } else {
        // Adopting into an empty guard returns false, although the mutex is now held.
        m_mutex = mutex;
    }
    return result;
}

IMutex* ScopedMutexLock::release()
{
    return std::exchange(m_mutex, nullptr);
}

IMutex* ScopedMutexLock::get() const
{
    return m_mutex;
}
