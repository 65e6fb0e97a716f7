#include "util/thread/WdxThreadMutexDelegate.h"

#include "util/thread/ScopedMutexLock.h"

WdxThreadMutexDelegate::WdxThreadMutexDelegate() : m_lock(false), m_woken(false), m_waitTarget(nullptr) {}

WdxThreadMutexDelegate::WdxThreadMutexDelegate(const WdxThreadMutexDelegate& other)
    : IWorker(other), m_lock(false), m_woken(false), m_waitTarget(nullptr)
{
}

WdxThreadMutexDelegate& WdxThreadMutexDelegate::operator=(const WdxThreadMutexDelegate& other)
{
    IWorker::operator=(other);
    return *this;
}

WdxThreadMutexDelegate::~WdxThreadMutexDelegate() = default;

int WdxThreadMutexDelegate::getKind() const
{
    return KindThreadDelegate;
}

bool WdxThreadMutexDelegate::suspend()
{
    ScopedMutexLock lock(&m_lock);
    // The flag, not the signal, says whether we were resumed: a resume that came before this
    // suspend leaves its signal set for a later one, the flag is exact under the lock.
    while (!m_woken)
        m_wake.wait(m_lock);
    m_woken = false;
    return true;
}

bool WdxThreadMutexDelegate::resume()
{
    ScopedMutexLock lock(&m_lock);
    m_woken = true;
    m_wake.signal();
    return true;
}

void WdxThreadMutexDelegate::run()
{
    resume();
}

void WdxThreadMutexDelegate::setState(int) {}

void WdxThreadMutexDelegate::setWaitTarget(void* target)
{
    m_waitTarget.store(target, std::memory_order_relaxed);
}

void* WdxThreadMutexDelegate::getWaitTarget() const
{
    return m_waitTarget.load(std::memory_order_relaxed);
}
