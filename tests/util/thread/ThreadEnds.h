// ThreadEnds: lets a test wait for threads started through the common entry to have left.
//
// Each such thread calls arm() in its procedure. The entry runs slot clean-ups only after the
// thread has left the registry and the running count, so once a thread is counted here those
// are final for it (only the release of its thread object may still be under way).
#pragma once

#include "util/thread/ArThreadSlots.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

class ThreadEnds {
public:
    // The slot no part of the system uses.
    static constexpr int kSlot = 9;

    ThreadEnds() = default;
    ThreadEnds(const ThreadEnds&) = delete;
    ThreadEnds& operator=(const ThreadEnds&) = delete;

    // On the started thread: counts it when its slots are cleaned up. False when refused.
    bool arm() { return threadSlotSet(kSlot, this, &onEnd); }

    // Waits until `count` armed threads have ended; false after 30 s.
    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_endedSignal.wait_for(lock, std::chrono::seconds(30), [&] { return m_ended >= count; });
    }

    int ended()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }

private:
    static void onEnd(void* value)
    {
        ThreadEnds* self = static_cast<ThreadEnds*>(value);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        ++self->m_ended;
        self->m_endedSignal.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_endedSignal;
    int m_ended = 0; // guarded by m_mutex
};
