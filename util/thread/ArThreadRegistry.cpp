/*
 * Keeps two maps under one lock, one from thread to owner and one from owner to thread id to
 * thread, so that removal can start from the thread and listing from the owner. The free functions
 * at the end pass their calls to a single shared instance. Registering first takes out the
 * thread's old entry, then writes both maps; unregistering uses the same removal step.
 */
#include "util/thread/ArThreadRegistry.h"

#include "util/core/ArReport.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <map>
#include <vector>

namespace {

// Between calls, a thread in one map is also in the other, and no owner is left with an empty
// inner map.
class Registry {
public:
    Registry() : m_lock(true) {}

    void add(const ArThreadPtr& thread, void* owner)
    {
        // References that leave the registry are dropped after the lock is given back.
        std::vector<ArThreadPtr> dropped;
        ScopedMutexLock guard(&m_lock);
        // Must come before `slot` is taken: removing the owner's last thread erases its inner map,
        // which would leave that reference dangling.
        removeLocked(thread, dropped);
        ArThreadPtr& slot = m_owners[owner][thread->getThreadId()];
        // With the thread's own entry gone, a filled slot is another thread with the same id: if A
        // has id 7 under X, adding B with id 7 under X pushes A out.
        if (!slot.isNull()) {
            // The two maps mirror each other: a replaced thread leaves the thread map too.
            dropped.push_back(slot);
            m_threads.erase(slot);
        }
        slot = thread;
        m_threads[thread] = owner;
    }

    void remove(const ArThreadPtr& thread)
    {
        std::vector<ArThreadPtr> dropped;
        // Declared after `dropped`, so it is destroyed first and the lock is free before the
        // references go.
        ScopedMutexLock guard(&m_lock);
        removeLocked(thread, dropped);
    }

    void setValue(uint32_t threadId, uint64_t value)
    {
        ScopedMutexLock guard(&m_lock);
        for (auto& [owner, threads] : m_owners) {
            auto found = threads.find(threadId);
            if (found != threads.end()) {
                found->second->setValue(value);
                return;
            }
        }
    }

    void collect(ArThreadSet& out, void* owner)
    {
        ScopedMutexLock guard(&m_lock);
        // Null selects everything, so threads registered under a null owner cannot be listed
        // separately.
        if (owner == nullptr) {
            for (const auto& [thread, itsOwner] : m_threads)
                out.insert(thread);
            return;
        }
        auto found = m_owners.find(owner);
        if (found == m_owners.end())
            return;
        for (const auto& [id, thread] : found->second)
            out.insert(thread);
    }

    bool hasOwner(void* owner)
    {
        ScopedMutexLock guard(&m_lock);
        return m_owners.count(owner) != 0;
    }

private:
    // The caller holds m_lock and destroys `dropped` after releasing it.
    void removeLocked(const ArThreadPtr& thread, std::vector<ArThreadPtr>& dropped)
    {
        auto found = m_threads.find(thread);
        if (found == m_threads.end())
            return;
        auto owner = m_owners.find(found->second);
        if (AR_CHECK(owner != m_owners.end())) {
            // Relies on the thread still reporting the id it was registered with.
            auto entry = owner->second.find(thread->getThreadId());
            if (AR_CHECK(entry != owner->second.end() && entry->second == thread)) {
                dropped.push_back(entry->second);
                owner->second.erase(entry);
            }
            if (owner->second.empty())
                m_owners.erase(owner);
        }
        dropped.push_back(found->first);
        m_threads.erase(found);
    }

    ArThreadOnlyMutex m_lock;
    std::map<ArThreadPtr, void*, ArThreadPtrLess> m_threads;   // guarded by m_lock
    std::map<void*, std::map<uint32_t, ArThreadPtr>> m_owners; // guarded by m_lock
};

Registry& registry()
{
    static Registry* r = new Registry();
    return *r;
}

} // namespace

void arRegisterThread(const ArThreadPtr& thread, void* owner)
{
    if (!AR_CHECK(!thread.isNull()))
        return;
    registry().add(thread, owner);
}

void arUnregisterThread(const ArThreadPtr& thread)
{
    if (thread.isNull())
        return;
    registry().remove(thread);
}

void arSetThreadValue(uint32_t threadId, uint64_t value)
{
    registry().setValue(threadId, value);
}

void arGetThreads(ArThreadSet& out, void* owner)
{
    registry().collect(out, owner);
}

bool arIsThreadOwner(void* owner)
{
    return registry().hasOwner(owner);
}
