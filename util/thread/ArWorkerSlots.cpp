#include "util/thread/ArWorkerSlots.h"

#include "util/core/ArPtr.h"
#include "util/thread/ArThreadSlots.h"
#include "util/thread/WdxThreadMutexDelegate.h"

namespace arworkers {
namespace {

// The slots hold IWorker pointers converted to void*, so they are converted back the same way.
IWorker* workerIn(int slot)
{
    return static_cast<IWorker*>(threadSlotGet(slot));
}

void releaseWorker(void* value)
{
    static_cast<IWorker*>(value)->release();
}

// Only for a thread whose slots are unavailable, so that it still has one stable worker.
// Read and written only inside these out-of-line calls, none of which switches fibers, so the
// thread-local address is never used on another thread.
thread_local ArPtr<IWorker> t_fallbackDelegate;

} // namespace

IWorker* currentFiber()
{
    return workerIn(arslot::kCurrentFiber);
}

IWorker* threadWorker()
{
    if (IWorker* worker = existingThreadWorker())
        return worker;
    IWorker* delegate = new WdxThreadMutexDelegate();
    delegate->addRef(); // the slot's reference, dropped by its clean-up
    if (threadSlotSet(arslot::kWorker, delegate, &releaseWorker))
        return delegate;
    t_fallbackDelegate = delegate;
    delegate->release();
    return delegate;
}

IWorker* existingThreadWorker()
{
    if (IWorker* worker = workerIn(arslot::kWorker))
        return worker;
    return t_fallbackDelegate.get();
}

void setThreadWorker(IWorker* worker)
{
    threadSlotSet(arslot::kWorker, worker, nullptr);
}

} // namespace arworkers
