// OnceMadeLock: a tracked ArThreadOnlyMutex made exactly once, on first use, through callOnce.
//
// Declared constinit at namespace scope, it works during static initialisation, and it is never
// destroyed (threads still running at exit lock it).
#pragma once

#include "util/thread/CallOnce.h"

#include <atomic>
#include <type_traits>

class ArThreadOnlyMutex;

class OnceMadeLock {
public:
    constexpr OnceMadeLock() noexcept = default;
    OnceMadeLock(const OnceMadeLock&) = delete;
    OnceMadeLock& operator=(const OnceMadeLock&) = delete;

    // The lock, made by the first caller; racing callers wait until it exists.
    ArThreadOnlyMutex* get();

private:
    wdx::util::OnceFlag m_once;
    ArThreadOnlyMutex* m_lock = nullptr; // written once, before m_ready
    std::atomic<bool> m_ready{false};
};

static_assert(std::is_trivially_destructible_v<OnceMadeLock>);
