// Costs of a default message: ArMessagePtr() (a 256-byte message with a fresh body) and its
// release, through the process message pool's thread caches against unpooled objects, on 1
// and 8 threads. The body is plain heap either way; the pool saves the message object.
#include "shared_arserver/ArMessage.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "util/core/ArPool.h"

#include <benchmark/benchmark.h>

namespace {

// The server's message pool with the default settings; never destroyed.
ArMessagePool* messagePool()
{
    static ArMessagePool* pool = new ArMessagePool(arpool::kMessageCache, 16 * 1024, 10 * 1024000, 16384,
                                                   0.125f, 0.4f, 4096, 1024, 0.5f);
    return pool;
}

// Installed before any benchmark runs, so ArMessagePtr() takes its messages from it.
const bool g_installed = ArProcessMessagePool::install(messagePool());

void BM_MessagePooled(benchmark::State& state)
{
    for (auto _ : state) {
        ArMessagePtr m;
        m->writeU32(1);
        benchmark::DoNotOptimize(m.get());
    }
    if (!g_installed)
        state.SkipWithError("no process message pool");
}

// What ArMessagePtr() does without a process pool.
void BM_MessageUnpooled(benchmark::State& state)
{
    for (auto _ : state) {
        ArMessagePtr m(ArMessage::allocMessage(nullptr, armessage::kDefaultSize));
        m->writeU32(1);
        benchmark::DoNotOptimize(m.get());
    }
}

} // namespace

BENCHMARK(BM_MessagePooled)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MessageUnpooled)->Threads(1)->Threads(8)->UseRealTime();
