// WaitFor: the wait of the recording fakes. A fake notifies its condition on every record; a
// test waits on a condition over those records, not on time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace netfakes {

// Waits until `done()` holds, at most `ms`. `done` runs without `mutex` held (it may call the
// fake's own locked accessors); it is checked again after every notification of `changed` and
// every 20 ms, as some conditions (thread counts) change without a record.
inline bool waitFor(std::mutex& mutex, std::condition_variable& changed, const std::function<bool()>& done,
                    int ms)
{
    std::unique_lock<std::mutex> g(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        g.unlock();
        const bool ok = done();
        g.lock();
        if (ok)
            return true;
        const auto next =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        if (changed.wait_until(g, next) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            g.unlock();
            return done();
        }
    }
}

} // namespace netfakes
