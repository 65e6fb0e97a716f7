// Costs under strings and locks: uncontended ArThreadOnlyMutex lock + unlock against the bare
// std::recursive_mutex under it (the owner bookkeeping and check), the UTF-8 coder over 1 KiB,
// and interning + release in the string pool at a pooled length of 16 from 1 and 8 threads.
#include "util/core/ArString.h"
#include "util/core/ArStringPool.h"
#include "util/core/ArUtf8.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ScopedMutexLock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// The pool reads its length once, at its first use, which comes after static initialisation.
const bool g_poolOn = (setenv("PYL_STRING_POOL", "16", 1), true);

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

// 1 KiB of UTF-8 mixing one-, two- and three-byte sequences.
std::string sampleUtf8()
{
    std::string s;
    while (s.size() < 1024 - 6)
        s += "ab\xc3\xa9\xe2\x82\xac";
    return s;
}

void BM_Utf8Decode1KiB(benchmark::State& state)
{
    const std::string bytes = sampleUtf8();
    char16_t out[1100];
    for (auto _ : state)
        benchmark::DoNotOptimize(ArUtf8::decode(bytes.data(), static_cast<int64_t>(bytes.size()), out, 1100));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Utf8Decode1KiB);

void BM_Utf8Encode1KiB(benchmark::State& state)
{
    const std::string bytes = sampleUtf8();
    char16_t units[1100];
    const int n = ArUtf8::decode(bytes.data(), static_cast<int64_t>(bytes.size()), units, 1100);
    char out[1100 * 6];
    for (auto _ : state)
        benchmark::DoNotOptimize(ArUtf8::encode(units, out, static_cast<int>(sizeof out)));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_Utf8Encode1KiB);

// Each thread interns its own few short texts, as request handlers do with header names.
void BM_PoolInternRelease(benchmark::State& state)
{
    static const char16_t* const kTexts[] = {u"Host", u"Accept", u"Range", u"If-Modified-Since", u"Connection"};
    if (ArStringPool::pooledLength() != 16 || !g_poolOn)
        state.SkipWithError("pooling is off");
    int i = state.thread_index();
    for (auto _ : state) {
        char16_t* b = ArStringPool::intern(kTexts[i++ % 5]);
        benchmark::DoNotOptimize(b);
        ArStringPool::release(b);
    }
}
BENCHMARK(BM_PoolInternRelease)->Threads(1)->Threads(8);

} // namespace
