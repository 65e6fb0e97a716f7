#include "util/thread/CallOnce.h"

#include "util/core/ArReport.h"

namespace wdx::util {

void callOnce(OnceFlag* flag, hidden::IOnce& action)
{
    if (!AR_CHECK(flag != nullptr))
        return;
    if (flag->m_state.load(std::memory_order_acquire) == OnceFlag::kDone)
        return;
    std::lock_guard<std::mutex> guard(flag->m_mutex);
    // Another caller may have run it while this one waited for the mutex.
    if (flag->m_state.load(std::memory_order_relaxed) != OnceFlag::kDone) {
        action.run();
        flag->m_state.store(OnceFlag::kDone, std::memory_order_release);
    }
}

} // namespace wdx::util
