#include "util/thread/ArThreadOnlyMutex.h"

#include "util/core/ArReport.h"
#include "util/platform/ArThreadId.h"

ArThreadOnlyMutex::ArThreadOnlyMutex(bool tracked)
    : m_owner(0), m_depth(0), m_spinCount(0), m_tracked(tracked)
{
}

ArThreadOnlyMutex::~ArThreadOnlyMutex() = default;

bool ArThreadOnlyMutex::lock()
{
    m_mutex.lock();
    if (m_depth++ == 0)
        m_owner.store(arCurrentThreadId(), std::memory_order_relaxed);
    noteLocked();
    return true;
}

bool ArThreadOnlyMutex::unlock()
{
    // Releasing a std::recursive_mutex that the caller does not own is undefined, so the owner
    // check comes first and refuses.
    if (m_owner.load(std::memory_order_relaxed) != arCurrentThreadId()) {
        AR_CHECK_FAILED();
        return false;
    }
    noteUnlocked();
    if (--m_depth == 0)
        m_owner.store(0, std::memory_order_relaxed);
    // Last touch of this object: a thread woken by the release may destroy it at once.
    m_mutex.unlock();
    return true;
}

void ArThreadOnlyMutex::setSpinCount(int count)
{
    m_spinCount.store(count, std::memory_order_relaxed);
}

int ArThreadOnlyMutex::getSpinCount() const
{
    return m_spinCount.load(std::memory_order_relaxed);
}

bool ArThreadOnlyMutex::isTracked() const
{
    return m_tracked;
}

int32_t ArThreadOnlyMutex::getOwnerThreadId() const
{
    return m_owner.load(std::memory_order_relaxed);
}

bool ArThreadOnlyMutex::isLockedByCurrentThread() const
{
    return m_owner.load(std::memory_order_relaxed) == arCurrentThreadId();
}

void ArThreadOnlyMutex::noteLocked() {}

void ArThreadOnlyMutex::noteUnlocked() {}
