/*
 * Each allocation first passes shouldFail, which lowers a shared atomic countdown and turns the
 * armed allocation into null; otherwise the nothrow heap result is returned.
 */
#include "shared_arserver/ArAllocationFailure.h"

#include <atomic>
#include <new>

namespace {

std::atomic<uint32_t> g_countdown{0};

} // namespace

uint8_t* ArAllocationFailure::allocate(size_t count)
{
    if (shouldFail())
        return nullptr;
    return new (std::nothrow) uint8_t[count];
}

void ArAllocationFailure::failNthForTest(uint32_t n)
{
    g_countdown.store(n, std::memory_order_relaxed);
}

uint32_t ArAllocationFailure::pendingForTest()
{
    return g_countdown.load(std::memory_order_relaxed);
}

bool ArAllocationFailure::shouldFail()
{
    uint32_t left = g_countdown.load(std::memory_order_relaxed);
    // A lost exchange reloads left and retries, so only the thread taking 1 to 0 gets true.
    while (left != 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}
