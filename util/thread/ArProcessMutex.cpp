/*
 * Takes a thread mutex and then a kernel mutex, and gives them back in reverse order. The thread
 * mutex comes from a process-wide counted table keyed by the mutex's IPC file path, which is how
 * objects of one name meet at the same one; constructor and destructor keep the count. Failing to
 * open or lock the kernel mutex ends the process, while a failed unlock is returned to the caller.
 * An abandoned kernel lock raises a flag that stays up until takeAbandoned reads it.
 */
#include "util/thread/ArProcessMutex.h"

#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArIpcNames.h"
#include "util/platform/ArProcessExit.h"

#include <map>
#include <mutex>

namespace {

// The thread levels of this process's named mutexes, one per file, counted. Never destroyed:
// threads that run during exit may still give a mutex back.
struct ThreadLevels {
    struct Entry {
        ArThreadOnlyMutex mutex{true};
        int users = 0;
    };
    std::mutex lock;
    std::map<std::string, Entry*> byKey;
};

ThreadLevels& threadLevels()
{
    static ThreadLevels* const levels = new ThreadLevels();
    return *levels;
}

ArThreadOnlyMutex* acquireThreadLevel(const std::string& key)
{
    ThreadLevels& levels = threadLevels();
    std::lock_guard<std::mutex> guard(levels.lock);
    // operator[] inserts a null pointer for a new key, which is how a name's first user is
    // recognised.
    ThreadLevels::Entry*& entry = levels.byKey[key];
    if (entry == nullptr)
        entry = new ThreadLevels::Entry();
    // Counted under the table lock: two objects of one key make 2, and the release that brings it
    // to 0 deletes the mutex both pointed to.
    ++entry->users;
    return &entry->mutex;
}

void releaseThreadLevel(const std::string& key)
{
    ThreadLevels& levels = threadLevels();
    std::lock_guard<std::mutex> guard(levels.lock);
    auto found = levels.byKey.find(key);
    if (found != levels.byKey.end() && --found->second->users == 0) {
        delete found->second;
        levels.byKey.erase(found);
    }
}

} // namespace

ArProcessMutex::ArProcessMutex(const ArString& name, int)
    : m_name(name), m_thread(nullptr), m_abandoned(false)
{
    const std::string utf8 = m_name.toUTF8().c_str();
    if (!m_kernel.open(utf8)) {
        AR_CHECK_FAILED();
        arreport::event(arreport::EventKind::Error, 258, msgid::kProcessMutexNotCreated, arreport::kReport,
                        nullptr, 0);
        arplatform::exitProcess(100);
    }
    m_key = arplatform::ipcFilePath(utf8, ".mtx");
    m_thread = acquireThreadLevel(m_key);
}

ArProcessMutex::~ArProcessMutex()
{
    releaseThreadLevel(m_key);
}

void ArProcessMutex::lock()
{
    m_thread->lock();
    int error = 0;
    switch (m_kernel.lock(&error)) {
    case arplatform::ArSharedMutex::LockResult::Acquired:
        return;
    case arplatform::ArSharedMutex::LockResult::Abandoned: {
        // The flag belongs to this object; another object of the same name in the process does not
        // see it.
        m_abandoned = true;
        const ArString text = u"process mutex " + m_name + u" was abandoned";
        const char16_t* params[] = {text.c_str()};
        arreport::event(arreport::EventKind::Warning, 258, msgid::kText, arreport::kReport, params, 1);
        return;
    }
    case arplatform::ArSharedMutex::LockResult::Failed:
        break;
    }
    // Going on without the lock would let two processes change shared state at once.
    AR_CHECK_FAILED();
    arplatform::exitProcess(100);
}

bool ArProcessMutex::unlock()
{
    if (!m_thread->isLockedByCurrentThread()) {
        AR_CHECK_FAILED();
        return false;
    }
    const bool released = m_kernel.unlock() == 0;
    if (!released)
        AR_CHECK_FAILED();
    // Without this, a kernel failure would leave the process's other threads blocked at the thread
    // level.
    m_thread->unlock();
    return released;
}

bool ArProcessMutex::takeAbandoned()
{
    const bool abandoned = m_abandoned;
    m_abandoned = false;
    return abandoned;
}
