#include "util/thread/WdxFiberPool.h"

#include "util/core/ArTime.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/thread/WdxFiberGlobals.h"

namespace {

constexpr int kStopWaitMs = 10000;
constexpr int kStopCheckMs = 20;

} // namespace

WdxFiberPool::WdxFiberPool(int maximum)
    : m_stop(false), m_lock(false), m_idleCount(0), m_busyCount(0), m_maximum(maximum),
      m_stopWaitMs(kStopWaitMs)
{
}

WdxFiberPool::~WdxFiberPool()
{
    stop();
    ScopedMutexLock guard(&m_lock);
    while (!m_idle.empty()) {
        WdxFiberPtr fiber = std::move(m_idle.front());
        m_idle.pop_front();
        m_idleCount.fetch_sub(1, std::memory_order_acq_rel);
        fiber.reset(); // parked at the top of its loop: its stack is freed as it is
    }
}

WdxFiberPtr WdxFiberPool::acquire()
{
    ScopedMutexLock guard(&m_lock);
    WdxFiberPtr result;
    if (m_stop.load(std::memory_order_acquire))
        return result;
    if (!m_idle.empty()) {
        result = std::move(m_idle.front());
        m_idle.pop_front();
        m_idleCount.fetch_sub(1, std::memory_order_acq_rel);
        m_busyCount.fetch_add(1, std::memory_order_acq_rel);
        return result;
    }
    if (static_cast<uint32_t>(liveFiberCount.load(std::memory_order_acquire)) >=
        static_cast<uint32_t>(m_maximum))
        return result;
    WdxFiberPtr fiber(new WdxFiber());
    // Runs here, under the pool lock, until the loop's first suspend.
    if (fiber->start(&pooledFiberMain, this)) {
        m_busyCount.fetch_add(1, std::memory_order_acq_rel);
        result = std::move(fiber);
    }
    return result;
}

void WdxFiberPool::giveBack(WdxFiber* fiber)
{
    takeBack(fiber);
}

bool WdxFiberPool::takeBack(WdxFiber* fiber)
{
    if (fiber == nullptr)
        return m_stop.load(std::memory_order_acquire);
    ScopedMutexLock guard(&m_lock);
    fiber->reset();
    m_idle.emplace_back(fiber);
    m_busyCount.fetch_sub(1, std::memory_order_acq_rel);
    m_idleCount.fetch_add(1, std::memory_order_acq_rel);
    const bool stopped = m_stop.load(std::memory_order_acquire);
    if (stopped)
        m_cameBack.signal();
    return stopped;
}

void WdxFiberPool::trimIdle()
{
    ScopedMutexLock guard(&m_lock);
    const int32_t idle = m_idleCount.load(std::memory_order_acquire);
    const int32_t busy = m_busyCount.load(std::memory_order_acquire);
    const int64_t keep = 4 * static_cast<int64_t>(busy);
    if (idle <= 10 || idle <= busy || idle <= keep)
        return;
    for (int64_t n = idle - keep; n > 0 && !m_idle.empty(); --n) {
        WdxFiberPtr fiber = std::move(m_idle.front());
        m_idle.pop_front();
        m_idleCount.fetch_sub(1, std::memory_order_acq_rel);
        fiber.reset();
    }
}

void WdxFiberPool::stop()
{
    ScopedMutexLock guard(&m_lock);
    if (m_stop.load(std::memory_order_acquire))
        return;
    m_stop.store(true, std::memory_order_release);
    const int64_t total = m_stopWaitMs.load(std::memory_order_relaxed);
    const int64_t begin = arGetTickMs();
    // Each wait gives the pool lock up, so busy fibers can come back meanwhile.
    while (m_busyCount.load(std::memory_order_acquire) > 0 && arGetTickMs() - begin < total)
        m_cameBack.wait(m_lock, kStopCheckMs);
}

__attribute__((noinline)) void WdxFiberPool::pooledFiberMain(void* argument)
{
    WdxFiberPool* pool = static_cast<WdxFiberPool*>(argument);
    WdxFiber* fiber = WdxFiber::current();
    if (fiber == nullptr)
        return;
    // acquire starts the fiber only while the pool runs; every later stop check is made when
    // the fiber goes back into the list.
    for (;;) {
        fiber->suspend();
        if (WdxFiber::Callback callback = fiber->getCallback())
            callback(fiber->getCallbackData());
        if (pool->takeBack(fiber))
            break;
    }
    // Parked for good: nothing hands this fiber out again.
    fiber->suspend();
}

int32_t WdxFiberPool::getIdleCount() const
{
    return m_idleCount.load(std::memory_order_acquire);
}

int32_t WdxFiberPool::getBusyCount() const
{
    return m_busyCount.load(std::memory_order_acquire);
}

int32_t WdxFiberPool::getMaximum() const
{
    return m_maximum;
}

bool WdxFiberPool::isStopped() const
{
    return m_stop.load(std::memory_order_acquire);
}

void WdxFiberPool::setStopWaitForTest(int milliseconds)
{
    m_stopWaitMs.store(milliseconds, std::memory_order_relaxed);
}
