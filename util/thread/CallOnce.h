// CallOnce: runs an action exactly once per process, also when its first use races on threads.
//
// Each user keeps an OnceFlag (a static; constant-initialised, so it works during static
// initialisation and is never destroyed) and passes it with a small action object. Callers
// that find the flag unset queue on the flag's own mutex; the first runs the action, the
// others find it done and return. The flag turns done only when the action returned, so an
// action that throws is tried again by the next caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace wdx::util {

namespace hidden {

// The action of one once-only set-up. Not copied.
class IOnce {
public:
    IOnce() = default;
    IOnce(const IOnce&) = delete;
    IOnce& operator=(const IOnce&) = delete;
    virtual ~IOnce() = default;

    // The set-up itself. May throw: the flag then stays unset. Must not call callOnce on the
    // flag it runs for (that would wait on itself).
    virtual void run() = 0;
};

} // namespace hidden

class OnceFlag {
public:
    // Value of a flag whose action has run.
    static constexpr uint32_t kDone = 0xC15730E2;

    constexpr OnceFlag() noexcept = default;
    OnceFlag(const OnceFlag&) = delete;
    OnceFlag& operator=(const OnceFlag&) = delete;

    // True once an action has completed on this flag (acquire: its effects are visible).
    bool isDone() const noexcept { return m_state.load(std::memory_order_acquire) == kDone; }

private:
    friend void callOnce(OnceFlag* flag, hidden::IOnce& action);

    std::atomic<uint32_t> m_state{0};
    std::mutex m_mutex;
};

// Exit-time destruction would pull a flag from under threads still running at exit.
static_assert(std::is_trivially_destructible_v<OnceFlag>);

// Returns once an action has run to completion on `flag`, by this call or an earlier one.
// Runs `action` when none has yet; concurrent callers wait until it is done. An exception of
// `action` leaves the flag unset and propagates to this caller. A null flag is a failed check
// and nothing runs.
void callOnce(OnceFlag* flag, hidden::IOnce& action);

} // namespace wdx::util
