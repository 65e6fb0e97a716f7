// ArProcessMutex: a named mutex that excludes the threads of all processes of the family.
//
// Two levels: a thread mutex (ArThreadOnlyMutex), then the named kernel mutex (a robust,
// recursive, process-shared mutex, ArSharedMutex). Objects of one name, in this process or in
// others, share the kernel mutex; within one process they also share one thread mutex, so the
// two levels are always taken in the same order and one thread may hold two objects of one
// name while other threads wait for either without a deadlock. Both levels are recursive for
// the owning thread: lock as often as you like, unlock as often. The kernel level is given up
// first, the thread level second.
//
// A process that dies holding the mutex leaves it abandoned: the next lock gets it all the
// same, reports the warning "process mutex <name> was abandoned" and raises the abandoned
// flag, which the new holder reads (takeAbandoned) to repair what the mutex guards before
// using it. A mutex that cannot be created or locked at all ends the process with exit code
// 100: a process of the family does not run on without its locks. Not an IMutex (it cannot
// fail), non-copyable.
#pragma once

#include "util/core/ArString.h"
#include "util/platform/ArSharedMutex.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <string>

class ArProcessMutex {
public:
    // Creates or opens the kernel mutex of `name`. The int is accepted for the callers' sake
    // and not used (they pass -1). When the mutex cannot be made: a failed check, the error
    // report msgid::kProcessMutexNotCreated, exit code 100.
    ArProcessMutex(const ArString& name, int unused = -1);
    virtual ~ArProcessMutex();
    ArProcessMutex(const ArProcessMutex&) = delete;
    ArProcessMutex& operator=(const ArProcessMutex&) = delete;

    // Blocks until the calling thread holds both levels. A kernel mutex that refuses the lock
    // (not recoverable, invalid) is a failed check and ends the process with exit code 100.
    void lock();

    // Gives one level of each up, the kernel one first. False, with a failed check and nothing
    // changed, when the calling thread does not hold the mutex; false with a failed check when
    // the kernel refused (the thread level is given up all the same).
    bool unlock();

    // Call while holding the mutex: true once after the lock that found the previous owner
    // dead, then false again.
    bool takeAbandoned();

    const ArString& name() const { return m_name; }

private:
    ArString m_name;
    arplatform::ArSharedMutex m_kernel;
    std::string m_key;           // the name's entry in the process's table of thread levels
    ArThreadOnlyMutex* m_thread; // shared by this process's objects of the name
    bool m_abandoned;            // guarded by the mutex
};
