// IMutex: the lock interface of the process's mutex family.
#pragma once

class IMutex {
public:
    virtual ~IMutex() = default;
    // Blocks until the caller owns the mutex; true on success.
    virtual bool lock() = 0;
    // Gives one level of ownership up; true on success.
    virtual bool unlock() = 0;
    // Tuning hint; may do nothing.
    virtual void setSpinCount(int count) = 0;
};
