// PoolThreads: helpers for tests of pooled units and their thread caches.
#pragma once

#include "tests/util/thread/ThreadEnds.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadSlots.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

// Runs `body` on a thread started through the common entry and returns once that thread has
// left and its slots were cleaned up (so its pool caches are flushed).
inline void runOnEntryThread(const std::function<void()>& body)
{
    struct Run {
        const std::function<void()>* body;
        ThreadEnds ends;
    };
    Run run{&body, {}};
    const ArThreadProc procedure = [](void* argument) -> int32_t {
        Run* r = static_cast<Run*>(argument);
        r->ends.arm();
        (*r->body)();
        return 0;
    };
    ASSERT_NE(arCreateThread(nullptr, procedure, &run, 0), 0u);
    ASSERT_TRUE(run.ends.waitFor(1));
}

// Flushes and drops the calling thread's cache in the slot of pool type `type` (the main
// thread's caches are otherwise kept for the life of the process).
inline void dropThreadCache(uint32_t type)
{
    threadSlotSet(static_cast<int>(type), nullptr, nullptr);
}

// Drops the calling thread's caches of `type` on the way into and out of a test.
class ThreadCacheScope {
public:
    explicit ThreadCacheScope(uint32_t type) : m_type(type) { dropThreadCache(m_type); }
    ~ThreadCacheScope() { dropThreadCache(m_type); }
    ThreadCacheScope(const ThreadCacheScope&) = delete;
    ThreadCacheScope& operator=(const ThreadCacheScope&) = delete;

private:
    uint32_t m_type;
};
