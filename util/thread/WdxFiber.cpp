#include "util/thread/WdxFiber.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArFiberContext.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ArThreadSlots.h"
#include "util/thread/QueueFiber.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/thread/WdxFiberGlobals.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>

namespace {

constexpr int kFiberCategory = 258;

void releaseWorker(void* value)
{
    static_cast<IWorker*>(value)->release();
}

// The procedure of a thread started only to run a resumed fiber once.
int32_t runResumed(void* argument)
{
    WdxFiber* fiber = static_cast<WdxFiber*>(argument);
    fiber->run();
    fiber->release();
    return 0;
}

// Tracked locks the calling thread holds (slot 8); 0 while tracking is off.
intptr_t trackedLockCount()
{
    return reinterpret_cast<intptr_t>(threadSlotGet(arslot::kLockCount));
}

} // namespace

bool convertThreadToFiber()
{
    if (threadSlotGet(arslot::kThreadFiber) != nullptr)
        return true;
    // The thread entry frees the context at thread exit; installed before any context exists.
    arSetFiberToThreadHook(&convertFiberToThread);
    arplatform::FiberContext* own = arplatform::newThreadContext();
    if (own == nullptr || !threadSlotSet(arslot::kThreadFiber, own, nullptr)) {
        arplatform::deleteContext(own);
        return false;
    }
    arplatform::setCurrentContext(own);
    return true;
}

bool convertFiberToThread()
{
    auto* own = static_cast<arplatform::FiberContext*>(threadSlotGet(arslot::kThreadFiber));
    if (own == nullptr)
        return true;
    // Already converted back (the slot keeps its old value), or called while a fiber runs on
    // this thread and still needs the thread's context to return to.
    if (arplatform::currentContext() != own)
        return false;
    arplatform::setCurrentContext(nullptr);
    arplatform::deleteContext(own);
    return true;
}

WdxFiber::WdxFiber()
    : m_lock(false), m_host(nullptr), m_context(nullptr), m_routine(nullptr), m_arg(nullptr),
      m_callback(nullptr), m_callbackData(nullptr), m_finished(false), m_inTurn(false), m_state(0),
      m_waitTarget(nullptr)
{
    reset();
    liveFiberCount.fetch_add(1, std::memory_order_acq_rel);
}

WdxFiber::~WdxFiber()
{
    liveFiberCount.fetch_sub(1, std::memory_order_acq_rel);
    if (m_inTurn.load(std::memory_order_acquire)) {
        // The stack is in use right now; freeing it would pull it from under the running code.
        AR_CHECK_FAILED();
        return;
    }
    arplatform::deleteContext(m_context);
}

void WdxFiber::reset()
{
    m_state.store(0, std::memory_order_relaxed);
    m_waitTarget.store(nullptr, std::memory_order_relaxed);
}

bool WdxFiber::start(int commitSize, int reserveSize, Routine routine, void* arg)
{
    (void)commitSize;       // the kernel commits stack pages as they are touched
    WdxFiberPtr self(this); // the turn's unbind may drop the caller's last other reference
    ScopedMutexLock guard(&m_lock);
    if (m_context != nullptr) {
        AR_CHECK_FAILED();
        return false;
    }
    if (!convertThreadToFiber())
        return false;
    m_routine = routine;
    m_arg = arg;
    m_context = arplatform::newFiberContext(reserveSize > 0 ? static_cast<size_t>(reserveSize) : 0, &entry);
    if (m_context == nullptr)
        return false;
    takeTurn();
    return true;
}

bool WdxFiber::start(Routine routine, void* arg)
{
    return start(fiberStackCommitSize, fiberStackReserveSize, routine, arg);
}

void WdxFiber::execute(Callback callback, void* data)
{
    WdxFiberPtr self(this);
    ScopedMutexLock guard(&m_lock);
    m_callback = callback;
    m_callbackData = data;
    takeTurn();
}

void WdxFiber::run()
{
    WdxFiberPtr self(this);
    ScopedMutexLock guard(&m_lock);
    takeTurn();
}

void WdxFiber::takeTurn()
{
    if (!convertThreadToFiber())
        return;
    arplatform::FiberContext* host = arplatform::currentContext();
    if (host == nullptr || m_context == nullptr || m_finished)
        return;
    IWorker* previous = nullptr;
    if (!bind(&previous))
        return;
    m_host = host;
    m_state.store(1, std::memory_order_relaxed);
    m_inTurn.store(true, std::memory_order_release);
    arplatform::switchTo(m_context);
    // Back on the host, on the same thread: the fiber suspended (or finished) and its context
    // is fully saved.
    m_inTurn.store(false, std::memory_order_release);
    unbind(previous);
}

bool WdxFiber::bind(IWorker** previous)
{
    IWorker* outer = static_cast<IWorker*>(threadSlotGet(arslot::kCurrentFiber));
    // Kept through the turn: storing this fiber runs the slot's clean-up on the outer one.
    if (outer != nullptr)
        outer->addRef();
    if (!threadSlotSet(arslot::kCurrentFiber, static_cast<IWorker*>(this), &releaseWorker)) {
        if (outer != nullptr)
            outer->release();
        return false;
    }
    addRef(); // the slot's reference
    *previous = outer;
    return true;
}

void WdxFiber::unbind(IWorker* previous)
{
    // Releases this fiber's slot reference; the outer fiber gets its slot back with the
    // reference bind kept for it.
    threadSlotSet(arslot::kCurrentFiber, previous, previous != nullptr ? &releaseWorker : nullptr);
}

void WdxFiber::entry()
{
    arplatform::enteredFiber();
    WdxFiber* self = current();
    if (self == nullptr) {
        // Only a switch made outside takeTurn gets here; there is no host to go back to.
        AR_CHECK_FAILED();
        std::abort();
    }
    self->runRoutine();
    // A context function that returns would end the thread; the fiber parks for good instead.
    self->m_finished = true;
    for (;;)
        arplatform::switchTo(self->m_host);
}

void WdxFiber::runRoutine()
{
    bool escaped = false;
    try {
        m_routine(m_arg);
    } catch (const ArThrowable&) {
        escaped = true;
    } catch (const std::exception&) {
        escaped = true;
    }
    if (escaped) {
        const char16_t* const params[] = {u"WdxFiber"};
        arreport::event(arreport::EventKind::Error, kFiberCategory, msgid::kUncaughtException,
                        arreport::kReport, params, 1);
    }
}

int WdxFiber::getKind() const
{
    return KindFiber;
}

__attribute__((noinline)) bool WdxFiber::suspend()
{
    if (trackedLockCount() != 0)
        AR_CHECK_FAILED();
    arplatform::FiberContext* running = arplatform::currentContext();
    if (m_host == nullptr || running == nullptr)
        return true;
    if (running != m_context) {
        // Switching "back" from some other context would overwrite this fiber's saved state.
        AR_CHECK_FAILED();
        return false;
    }
    arplatform::switchTo(m_host);
    return true;
}

bool WdxFiber::resume()
{
    std::atomic<int32_t>* running = fiberResumeSwitch.load(std::memory_order_acquire);
    if (running != nullptr && running->load(std::memory_order_acquire) != 0) {
        if (ArThreadPool* pool = fiberResumePool.load(std::memory_order_acquire)) {
            QueueFiber* item = new (std::nothrow) QueueFiber(this);
            if (item != nullptr && pool->post(item))
                return true;
            // The reference stays with this call for the thread below.
            if (item != nullptr)
                item->detach();
            delete item;
        }
    }
    if (arCreateThread(nullptr, &runResumed, this, 0) != 0)
        return true;
    const char16_t* const params[] = {u"fiber resume failed"};
    arreport::event(arreport::EventKind::Error, kFiberCategory, msgid::kText, arreport::kReport, params, 1);
    release();
    return false;
}

void WdxFiber::setState(int state)
{
    m_state.store(state, std::memory_order_relaxed);
}

void WdxFiber::setWaitTarget(void* target)
{
    m_waitTarget.store(target, std::memory_order_relaxed);
}

int WdxFiber::getState() const
{
    return m_state.load(std::memory_order_relaxed);
}

void* WdxFiber::getWaitTarget() const
{
    return m_waitTarget.load(std::memory_order_relaxed);
}

WdxFiber::Routine WdxFiber::getRoutine() const
{
    return m_routine;
}

WdxFiber::Callback WdxFiber::getCallback() const
{
    return m_callback;
}

void* WdxFiber::getCallbackData() const
{
    return m_callbackData;
}

bool WdxFiber::isFinished() const
{
    ScopedMutexLock guard(&m_lock);
    return m_finished;
}

WdxFiber* WdxFiber::current()
{
    return static_cast<WdxFiber*>(static_cast<IWorker*>(threadSlotGet(arslot::kCurrentFiber)));
}
