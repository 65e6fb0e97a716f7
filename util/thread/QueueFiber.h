// QueueFiber: the work item that continues a resumed fiber on a thread of the resume pool.
//
// It holds a plain pointer: the reference that WdxFiber::resume took over travels with it and
// is released after the run, or by the destructor when the pool deletes the item unrun.
#pragma once

#include "util/thread/ArThreadPoolHandler.h"

class WdxFiber;

class QueueFiber : public ArThreadPoolHandler {
public:
    explicit QueueFiber(WdxFiber* fiber);
    // Releases the reference when the item never ran.
    ~QueueFiber() override;

    // Runs the fiber until it suspends again, then releases the reference handed over. Nothing
    // for a null fiber.
    void run() override;

    // Gives the reference back to the caller (after a pool refused the item); the item then
    // holds nothing.
    WdxFiber* detach();

private:
    WdxFiber* m_fiber;
};
