// Eventually: bounded polling for tests that wait on another thread's observable state.
//
// The limit is generous on purpose: on a loaded machine a thread may need long to get going,
// and a correct test only ever waits for as long as that takes.
#pragma once

#include <chrono>
#include <thread>

// Polls `done` every millisecond until it holds (true) or `limit` has passed (false).
template <class Pred> bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
