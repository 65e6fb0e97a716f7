/*
 * Makes the lock through callOnce and publishes it with a release store to m_ready. The acquire
 * load in get pairs with that store, so a caller that sees true also sees m_lock set and can skip
 * callOnce.
 */
#include "util/log/OnceMadeLock.h"

#include "util/thread/ArThreadOnlyMutex.h"

#include <sched.h>

ArThreadOnlyMutex* OnceMadeLock::get()
{
    class Make : public wdx::util::hidden::IOnce {
    public:
        explicit Make(OnceMadeLock& owner) : m_owner(owner) {}
        void run() override
        {
            if (m_owner.m_lock == nullptr)
                m_owner.m_lock = new ArThreadOnlyMutex(true);
            m_owner.m_ready.store(true, std::memory_order_release);
        }

    private:
        OnceMadeLock& m_owner;
    };

    if (!m_ready.load(std::memory_order_acquire)) {
        Make make(*this);
        wdx::util::callOnce(&m_once, make);
        // Holds back a caller until the lock has been published, giving up the processor between
        // checks.
        while (!m_ready.load(std::memory_order_acquire))
            sched_yield();
    }
    return m_lock;
}
