#include "util/thread/QueueFiber.h"

#include "util/thread/WdxFiber.h"

QueueFiber::QueueFiber(WdxFiber* fiber) : m_fiber(fiber) {}

QueueFiber::~QueueFiber()
{
    // A pool that stops deletes queued items unrun; the fiber stays parked, but is not leaked.
    if (m_fiber != nullptr)
        m_fiber->release();
}

void QueueFiber::run()
{
    if (m_fiber == nullptr)
        return;
    WdxFiber* fiber = m_fiber;
    m_fiber = nullptr;
    fiber->run();
    fiber->release();
}

WdxFiber* QueueFiber::detach()
{
    WdxFiber* fiber = m_fiber;
    m_fiber = nullptr;
    return fiber;
}
