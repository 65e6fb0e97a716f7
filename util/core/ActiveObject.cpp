/*
 * Nested activate and deactivate calls share one count, so a hook runs just at the outermost
 * pair's edges.
 */
#include "util/core/ActiveObject.h"

#include "util/core/ArReport.h"
#include "util/thread/ScopedMutexLock.h"

ActiveObject::ActiveObject(IMutex* mutex) : m_activity(0), m_mutex(mutex)
{
    if (!m_mutex)
        AR_CHECK_FAILED();
}

ActiveObject::~ActiveObject() = default;

void ActiveObject::activate()
{
    if (!AR_CHECK(m_mutex != nullptr))
        return;
    ScopedMutexLock lock(m_mutex);
    if (++m_activity == 1)
        onFirstActivation();
}

void ActiveObject::deactivate()
{
    if (!AR_CHECK(m_mutex != nullptr))
        return;
    ScopedMutexLock lock(m_mutex);
    // Tested before the decrement: a surplus call would otherwise leave -1, and the next activate
    // would reach 0 and skip onFirstActivation.
    if (!AR_CHECK(m_activity > 0))
        return;
    if (--m_activity == 0)
        onLastDeactivation();
}

bool ActiveObject::isActive() const
{
    if (!AR_CHECK(m_mutex != nullptr))
        return false;
    ScopedMutexLock lock(m_mutex);
    return m_activity > 0;
}
