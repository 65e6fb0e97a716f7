// ArProcessMutexLock: holds an ArProcessMutex for the guard's scope. Not copyable.
#pragma once

class ArProcessMutex;

class ArProcessMutexLock {
public:
    // Locks `mutex` (see ArProcessMutex::lock).
    explicit ArProcessMutexLock(ArProcessMutex& mutex);
    // Unlocks it.
    ~ArProcessMutexLock();
    ArProcessMutexLock(const ArProcessMutexLock&) = delete;
    ArProcessMutexLock& operator=(const ArProcessMutexLock&) = delete;

private:
    ArProcessMutex* m_mutex;
};
