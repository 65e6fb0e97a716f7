// Uncontended lock + unlock: ArThreadOnlyMutex against the bare std::recursive_mutex under it,
// so the difference is the cost of the owner bookkeeping and check.
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <benchmark/benchmark.h>

#include <mutex>

namespace {

void BM_RecursiveMutexLockUnlock(benchmark::State& state)
{
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(BM_RecursiveMutexLockUnlock);

void BM_ThreadOnlyMutexLockUnlock(benchmark::State& state)
{
    ArThreadOnlyMutex mutex;
    IMutex& m = mutex; // called through the interface, as the rest of the system does
    benchmark::DoNotOptimize(&m);
    for (auto _ : state) {
        m.lock();
        m.unlock();
    }
}
BENCHMARK(BM_ThreadOnlyMutexLockUnlock);

void BM_ThreadOnlyMutexScopedLock(benchmark::State& state)
{
    ArThreadOnlyMutex mutex;
    for (auto _ : state) {
        ScopedMutexLock lock(&mutex);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ThreadOnlyMutexScopedLock);

} // namespace
