#include "util/thread/ArFiberMutex.h"

#include "util/core/ArReport.h"
#include "util/thread/ArWorkerSlots.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/thread/WdxFiber.h"

ArFiberMutex::ArFiberMutex()
    : m_inner(true), m_owner(nullptr), m_head{nullptr, &m_tail, nullptr}, m_tail{nullptr, nullptr, &m_head},
      m_recursion(0), m_waiters(0)
{
}

ArFiberMutex::~ArFiberMutex() = default;

// Out of line, as every function a fiber may suspend in: the code after the wait may run on
// another thread and must compute its per-thread addresses afresh.
__attribute__((noinline)) bool ArFiberMutex::lock()
{
    ScopedMutexLock guard(&m_inner);
    IWorker* worker = arworkers::currentFiber();
    const bool isFiber = worker != nullptr;
    if (!isFiber)
        worker = arworkers::threadWorker();
    if (m_owner != nullptr && m_owner != worker)
        waitForHandOver(worker, isFiber);
    else if (m_owner == worker)
        ++m_recursion;
    else
        m_owner = worker;
    return true;
}

__attribute__((noinline)) void ArFiberMutex::waitForHandOver(IWorker* worker, bool isFiber)
{
    IWorker::WaitLink& link = worker->waitLink();
    link.worker = worker;
    link.prev = m_tail.prev;
    link.next = &m_tail;
    m_tail.prev->next = &link;
    m_tail.prev = &link;
    ++m_waiters;
    m_inner.unlock();

    if (isFiber) {
        // The fiber's resume path drops this reference.
        worker->addRef();
        worker->setWaitTarget(this);
        worker->setState(IWorker::StateWaitingForFiberMutex);
    }
    // Only a WdxFiber in slot 5 can give its thread back and be continued elsewhere; any other
    // worker of the fiber kind would be suspended on a thread it cannot give back.
    if (worker->getKind() == IWorker::KindFiber && (!isFiber || dynamic_cast<WdxFiber*>(worker) == nullptr))
        AR_CHECK_FAILED();
    // A resume that comes before this suspend is kept by the worker, so no hand-over is lost.
    worker->suspend();

    m_inner.lock();
    // The unlocker made us the owner before resuming us.
}

IWorker* ArFiberMutex::popFirstWaiter()
{
    IWorker::WaitLink* first = m_head.next;
    if (first == &m_tail)
        return nullptr;
    m_head.next = first->next;
    first->next->prev = &m_head;
    IWorker* worker = first->worker;
    *first = IWorker::WaitLink{nullptr, nullptr, nullptr};
    --m_waiters;
    return worker;
}

bool ArFiberMutex::unlock()
{
    ScopedMutexLock guard(&m_inner);
    IWorker* caller = arworkers::currentFiber();
    if (caller == nullptr)
        caller = arworkers::existingThreadWorker();
    // Handing over a mutex the caller does not hold would wake a waiter into a lock that is
    // still someone else's (or dereference a null owner), so it is refused.
    if (m_owner == nullptr || m_owner != caller) {
        AR_CHECK_FAILED();
        return false;
    }
    if (m_recursion > 0) {
        --m_recursion;
        return true;
    }
    m_owner->setWaitTarget(nullptr);
    m_owner = nullptr;
    // Ownership goes straight to the waiter, so the mutex is never free while anyone waits.
    while (IWorker* next = popFirstWaiter()) {
        m_owner = next;
        if (next->resume())
            break;
        m_owner = nullptr;
    }
    return true;
}

void ArFiberMutex::setSpinCount(int count)
{
    m_inner.setSpinCount(count);
}

IWorker* ArFiberMutex::getOwner() const
{
    ScopedMutexLock guard(&m_inner);
    return m_owner;
}

int32_t ArFiberMutex::getRecursion() const
{
    ScopedMutexLock guard(&m_inner);
    return m_recursion;
}

int32_t ArFiberMutex::getWaiterCount() const
{
    ScopedMutexLock guard(&m_inner);
    return m_waiters;
}
