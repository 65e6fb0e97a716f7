/*
 * Wraps a recursive, robust pthread mutex and keeps an owner id and depth beside it. The
 * constructor settles once whether the mutex is usable. After that, lock updates the owner and
 * depth once the kernel has granted the mutex, and unlock checks and lowers them before giving it
 * back, so both change only while the mutex is held.
 */
#include "util/thread/KernelMutex.h"

#include "util/core/ArReport.h"
#include "util/platform/ArThreadId.h"

#include <cerrno>

KernelMutex::KernelMutex() : m_mutex(), m_owner(0), m_depth(0), m_valid(false)
{
    pthread_mutexattr_t attr;
    if (!AR_CHECK(pthread_mutexattr_init(&attr) == 0))
        return;
    const bool configured = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                            pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE) == 0;
    m_valid = AR_CHECK(configured && pthread_mutex_init(&m_mutex, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
}

KernelMutex::~KernelMutex()
{
    if (m_valid)
        pthread_mutex_destroy(&m_mutex);
}

bool KernelMutex::lock()
{
    if (!m_valid)
        return false;
    const int rc = pthread_mutex_lock(&m_mutex);
    if (rc == EOWNERDEAD) {
        // The owner ended while holding it; what it guarded is the new owner's problem, the
        // mutex itself stays usable. The dead owner's levels are gone with it.
        pthread_mutex_consistent(&m_mutex);
        m_depth = 0;
    } else if (rc != 0) {
        return false;
    }
    // Only the step from depth 0 records the owner: two locks by one thread give depth 1, then 2,
    // and the second unlock brings it back to 0.
    if (m_depth++ == 0)
        m_owner.store(arCurrentThreadId(), std::memory_order_relaxed);
    return true;
}

bool KernelMutex::unlock()
{
    if (!m_valid)
        return false;
    if (m_owner.load(std::memory_order_relaxed) != arCurrentThreadId()) {
        AR_CHECK_FAILED();
        return false;
    }
    // The owner is cleared before the kernel unlock, because afterwards another thread may already
    // have stored its own id.
    if (--m_depth == 0)
        m_owner.store(0, std::memory_order_relaxed);
    return pthread_mutex_unlock(&m_mutex) == 0;
}

void KernelMutex::setSpinCount(int) {}
