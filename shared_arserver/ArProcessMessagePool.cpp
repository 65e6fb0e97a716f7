/*
 * Publishes one pool pointer through two atomics: the flag decides who may install, the pointer is
 * what readers see.
 */
#include "shared_arserver/ArProcessMessagePool.h"

#include "util/core/ArPool.h"
#include "util/core/ArReport.h"

#include <atomic>

namespace {

std::atomic<ArMessagePool*> g_pool{nullptr};
std::atomic<bool> g_installed{false};

} // namespace

bool ArProcessMessagePool::install(ArMessagePool* pool)
{
    // Tested before the flag is claimed, so a null call leaves a later install possible.
    if (pool == nullptr)
        return false;
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        AR_CHECK_FAILED();
        return false;
    }
    // Release pairs with the acquire in get(), so readers see the pool's earlier initialisation.
    g_pool.store(pool, std::memory_order_release);
    return true;
}

ArMessagePool* ArProcessMessagePool::get()
{
    return g_pool.load(std::memory_order_acquire);
}

void ArProcessMessagePool::collect()
{
    if (ArMessagePool* pool = get())
        pool->collect();
}

ArMessagePool* ArProcessMessagePool::replaceForTest(ArMessagePool* pool)
{
    // Passing null also reopens install().
    g_installed.store(pool != nullptr, std::memory_order_release);
    return g_pool.exchange(pool, std::memory_order_acq_rel);
}
