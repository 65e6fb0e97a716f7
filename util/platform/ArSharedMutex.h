// ArSharedMutex: a named mutex shared by the processes of the family.
//
// A robust, recursive, process-shared pthread mutex in its object file (ArNamedObjectTable).
// Ownership is per thread and recursive; when the owner dies holding it (its thread ends, or
// its process is killed) the kernel releases it and the next lock is told so. Non-copyable.
#pragma once

#include <pthread.h>
#include <string>

namespace arplatform {

class ArSharedMutex {
public:
    enum class LockResult {
        Acquired,
        // Acquired from an owner that died holding it; the mutex is made consistent again, but
        // what it guarded may be half changed.
        Abandoned,
        Failed // errno-style code in *error
    };

    ArSharedMutex() = default;
    ~ArSharedMutex();
    ArSharedMutex(const ArSharedMutex&) = delete;
    ArSharedMutex& operator=(const ArSharedMutex&) = delete;

    // Opens or creates the mutex of `name`. False with errno set (see ArIpcNames). Once only.
    bool open(const std::string& name);
    bool isOpen() const { return m_mutex != nullptr; }

    // Blocks until the calling thread owns the mutex. Failed (with the code in *error) when it
    // is not open, or the kernel refuses it (ENOTRECOVERABLE, EINVAL).
    LockResult lock(int* error);

    // Gives one level up: 0, or the error code (EPERM when the caller does not own it).
    int unlock();

private:
    pthread_mutex_t* m_mutex = nullptr;
};

} // namespace arplatform
