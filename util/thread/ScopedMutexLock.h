// ScopedMutexLock: holds an IMutex for the guard's scope.
//
// The guard unlocks what it holds on every scope exit, exceptions included. It can adopt a
// lock the caller already holds, switch to another mutex, give its mutex up without unlocking
// (release) and hand it to another guard (move). The guard never holds a mutex whose lock
// failed, so it never unlocks one it did not get.
#pragma once

#include "util/thread/IMutex.h"

class ScopedMutexLock {
public:
    // Holds nothing.
    ScopedMutexLock();

    // Holds `mutex` and locks it, unless it is null or `adopt` is true (the caller already holds
    // it and hands it over). A failed lock leaves the guard holding nothing.
    explicit ScopedMutexLock(IMutex* mutex, bool adopt = false);

    // Takes the other guard's mutex without a second lock; the other guard holds nothing.
    ScopedMutexLock(ScopedMutexLock&& other) noexcept;
    // Unlocks what this guard held, then takes the other guard's mutex without locking it.
    ScopedMutexLock& operator=(ScopedMutexLock&& other);

    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

    // Unlocks the held mutex, if any.
    ~ScopedMutexLock();

    // When `mutex` is the held mutex (both null included): nothing happens, false. Otherwise the
    // held mutex (if any) is unlocked and `mutex` is held and locked unless it is null or
    // `adopt` is true. Result: `mutex`'s lock result when it was locked, else the old mutex's
    // unlock result (false when nothing was held). A failed lock leaves the guard holding
    // nothing.
    bool reset(IMutex* mutex = nullptr, bool adopt = false);

    // Returns the held mutex and holds nothing; the mutex stays locked (the caller now owns it).
    IMutex* release();

    // The held mutex, or null.
    IMutex* get() const;

private:
    IMutex* m_mutex;
};
