/*
 * Wraps a pthread mutex that lives inside a named object: open acquires the object, the destructor
 * releases it, and lock and unlock add cross-process ordering around the pthread calls.
 */
#include "util/platform/ArSharedMutex.h"

#include "util/platform/ArCrossProcessOrder.h"
#include "util/platform/ArNamedObjectTable.h"

#include <cerrno>

namespace arplatform {

ArSharedMutex::~ArSharedMutex()
{
    releaseNamedObject(reinterpret_cast<uint8_t*>(m_mutex));
}

bool ArSharedMutex::open(const std::string& name)
{
    if (m_mutex != nullptr)
        return true;
    m_mutex = reinterpret_cast<pthread_mutex_t*>(acquireNamedObject(NamedKind::Mutex, name, nullptr));
    return m_mutex != nullptr;
}

ArSharedMutex::LockResult ArSharedMutex::lock(int* error)
{
    int rc = m_mutex ? pthread_mutex_lock(m_mutex) : EBADF;
    if (rc == EOWNERDEAD) {
        // The caller already owns the mutex here; unlocking it without this call would make every
        // later lock fail with ENOTRECOVERABLE.
        rc = pthread_mutex_consistent(m_mutex);
        if (rc == 0) {
            crossProcessAcquire();
            return LockResult::Abandoned;
        }
    }
    if (rc == 0) {
        crossProcessAcquire();
        return LockResult::Acquired;
    }
    if (error)
        *error = rc;
    return LockResult::Failed;
}

int ArSharedMutex::unlock()
{
    if (m_mutex == nullptr)
        return EBADF;
    // Must precede the unlock, because another process may own the mutex the moment it is free.
    crossProcessRelease();
    return pthread_mutex_unlock(m_mutex);
}

} // namespace arplatform
