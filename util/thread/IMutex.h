// IMutex: the lock interface of the process's mutex family.
//
// ArThreadOnlyMutex (recursive, per thread) is the lock everything uses; KernelMutex is a
// robust kernel-backed one; ArFiberMutex is owned by a worker (fiber or thread) instead of a
// thread. Hold them through ScopedMutexLock.
#pragma once

class IMutex {
public:
    virtual ~IMutex() = default;

    // Blocks until the caller owns the mutex; true on success.
    virtual bool lock() = 0;
    // Gives one level of ownership up; true on success, false when the caller did not own it.
    virtual bool unlock() = 0;
    // Tuning hint; may do nothing.
    virtual void setSpinCount(int count) = 0;
};
