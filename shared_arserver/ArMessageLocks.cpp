/*
 * Hands out mutexes from one fixed table, with an atomic counter choosing the next slot.
 */
#include "shared_arserver/ArMessageLocks.h"

#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <new>

namespace {

ArThreadOnlyMutex* table()
{
    // Built in place and never destroyed, so a message released during exit still finds it.
    alignas(
        ArThreadOnlyMutex) static unsigned char storage[sizeof(ArThreadOnlyMutex) * ArMessageLocks::kCount];
    // Initialisation of a function-local static runs once, so threads racing on the first call all
    // get the finished table.
    static ArThreadOnlyMutex* const locks = [] {
        ArThreadOnlyMutex* first = reinterpret_cast<ArThreadOnlyMutex*>(storage);
        for (uint32_t i = 0; i < ArMessageLocks::kCount; ++i)
            new (first + i) ArThreadOnlyMutex(true);
        return first;
    }();
    return locks;
}

std::atomic<uint32_t> g_nextLock{0};

} // namespace

IMutex* ArMessageLocks::next()
{
    // The counter may wrap: 4294967295 gives lock 45, then 0 gives lock 0, still in range.
    return at(g_nextLock.fetch_add(1, std::memory_order_relaxed));
}

IMutex* ArMessageLocks::at(uint32_t index)
{
    return table() + index % kCount;
}
