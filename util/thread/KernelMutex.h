// KernelMutex: an unnamed, robust, recursive kernel mutex of this process.
//
// Like ArThreadOnlyMutex it is recursive per thread, but it survives its owner: when the
// owning thread ends without unlocking, the next lock repairs the mutex and counts as
// acquired. Non-copyable.
#pragma once

#include "util/thread/IMutex.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>

class KernelMutex : public IMutex {
public:
    // A mutex that cannot be created is reported as a failed check; every lock and unlock on
    // it then returns false.
    KernelMutex();
    ~KernelMutex() override;
    KernelMutex(const KernelMutex&) = delete;
    KernelMutex& operator=(const KernelMutex&) = delete;

    // Blocks until the calling thread owns the mutex; true, also when the previous owner ended
    // while holding it (the mutex is made consistent again). False when it cannot be acquired.
    bool lock() override;

    // Gives one level up. When the calling thread does not own the mutex: a failed check is
    // reported, nothing changes and the result is false.
    bool unlock() override;

    // Does nothing.
    void setSpinCount(int count) override;

private:
    pthread_mutex_t m_mutex;
    // Owner thread id (0 while free) and depth, kept beside the kernel's own so a wrong unlock
    // is refused before it reaches the mutex. Written only by the owner under the mutex.
    std::atomic<int32_t> m_owner;
    int32_t m_depth;
    bool m_valid;
};
