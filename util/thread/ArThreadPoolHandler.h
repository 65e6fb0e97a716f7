// ArThreadPoolHandler: one work item of an ArThreadPool.
//
// Items are heap objects. The pool that accepts one runs it once on a worker thread and then
// deletes it, or deletes it unrun when the pool stops first; after that the pool never touches
// it again. An item the pool refuses stays the caller's.
#pragma once

class ArThreadPoolHandler {
public:
    ArThreadPoolHandler() = default;
    ArThreadPoolHandler(const ArThreadPoolHandler&) = delete;
    ArThreadPoolHandler& operator=(const ArThreadPoolHandler&) = delete;
    virtual ~ArThreadPoolHandler() = default;

    // The work, on a worker thread, outside the pool's lock. An ArThrowable or std::exception
    // that leaves it is reported by the pool, and the worker goes on with the next item.
    virtual void run() = 0;
};
