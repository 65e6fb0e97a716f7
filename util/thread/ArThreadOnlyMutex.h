// ArThreadOnlyMutex: the recursive in-process mutex that the rest of the system uses.
//
// Minimal form over std::recursive_mutex; the owner check on unlock and the tracking hooks
// come with the rest of the lock family.
#pragma once

#include "util/thread/IMutex.h"

#include <mutex>

class ArThreadOnlyMutex : public IMutex {
public:
    explicit ArThreadOnlyMutex(bool tracked = false) : m_tracked(tracked) {}
    ArThreadOnlyMutex(const ArThreadOnlyMutex&) = delete;
    ArThreadOnlyMutex& operator=(const ArThreadOnlyMutex&) = delete;

    bool lock() override
    {
        m_mutex.lock();
        return true;
    }
    bool unlock() override
    {
        m_mutex.unlock();
        return true;
    }
    void setSpinCount(int) override {}
    bool isTracked() const { return m_tracked; }

private:
    std::recursive_mutex m_mutex;
    bool m_tracked;
};
