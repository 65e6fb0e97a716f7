// FiberThread: runs a test's code on a thread of its own that frees its fiber context before it
// ends (as the common thread entry does), and tells the thread's id.
#pragma once

#include "util/thread/WdxFiber.h"

#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <utility>

class FiberThread {
public:
    template <class F>
    explicit FiberThread(F body)
        : m_thread([this, body = std::move(body)]() mutable {
              m_id = ::gettid();
              body();
              convertFiberToThread();
          })
    {
    }
    FiberThread(const FiberThread&) = delete;
    FiberThread& operator=(const FiberThread&) = delete;
    ~FiberThread()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Waits for the thread; returns its id.
    pid_t join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_id;
    }

private:
    pid_t m_id = 0;
    std::thread m_thread;
};

// Runs `body` on a FiberThread and waits for it; returns that thread's id.
template <class F> pid_t onFiberThread(F body)
{
    FiberThread thread(std::move(body));
    return thread.join();
}
