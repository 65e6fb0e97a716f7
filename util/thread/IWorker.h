// IWorker: something that can wait and be woken, a fiber or a plain thread.
//
// ArFiberMutex parks its waiters through this interface: it links the worker into its waiting
// list through the worker's own wait-list link (so waiting allocates nothing), calls `suspend`
// on the waiting worker and `resume` on the one it hands the mutex to.
#pragma once

#include "util/core/ArObject.h"

class IWorker : public ArObject {
public:
    // getKind results.
    static constexpr int KindThread = 0;
    static constexpr int KindFiber = 1;
    static constexpr int KindThreadDelegate = 2;

    // setState code of a worker that waits for an ArFiberMutex.
    static constexpr int StateWaitingForFiberMutex = 3;

    // The wait-list link: used only by the ArFiberMutex the worker waits for, under that
    // mutex's inner lock. `worker` is the worker itself while linked.
    struct WaitLink {
        IWorker* worker;
        WaitLink* next;
        WaitLink* prev;
    };

    // The link starts empty; a copy gets an empty link of its own.
    IWorker();
    IWorker(const IWorker& other);
    IWorker& operator=(const IWorker& other);
    ~IWorker() override;

    // KindThread, KindFiber or KindThreadDelegate.
    virtual int getKind() const = 0;
    // The calling worker waits until it is resumed; a resume that came first is not lost.
    virtual bool suspend() = 0;
    // Wakes the worker; false when it cannot be resumed.
    virtual bool resume() = 0;
    // Runs the worker (a thread worker: the same as resume).
    virtual void run() = 0;
    // Records a state code (inspection only).
    virtual void setState(int state) = 0;
    // Records what the worker waits for, or null (inspection only).
    virtual void setWaitTarget(void* target) = 0;

    WaitLink& waitLink();

private:
    WaitLink m_waitLink;
};
