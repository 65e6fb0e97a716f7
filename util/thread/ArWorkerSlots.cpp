#include "util/thread/ArWorkerSlots.h"

#include "util/core/ArPtr.h"
#include "util/thread/WdxThreadMutexDelegate.h"

namespace arworkers {
namespace {

// The delegate this thread made for itself; its reference goes when the thread ends.
thread_local ArPtr<IWorker> t_ownDelegate;
// A worker installed by the thread itself, held by whoever installed it.
thread_local IWorker* t_installed = nullptr;

} // namespace

IWorker* currentFiber()
{
    // fiber case: added with fibers (the fiber switched in on this thread).
    return nullptr;
}

IWorker* threadWorker()
{
    if (t_installed != nullptr)
        return t_installed;
    if (t_ownDelegate.isNull())
        t_ownDelegate.reset(new WdxThreadMutexDelegate());
    return t_ownDelegate.get();
}

IWorker* existingThreadWorker()
{
    return t_installed != nullptr ? t_installed : t_ownDelegate.get();
}

void setThreadWorker(IWorker* worker)
{
    t_installed = worker;
}

} // namespace arworkers
