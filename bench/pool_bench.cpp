// Costs of the pooled hot paths: allocate + release of a 4096-byte block through the calling
// thread's cache against the general heap, on 1 and 8 threads, and a gathered send's book-keeping:
// 64 referenced 4096-byte appends, then one consume of the whole total.
#include "util/core/ArMemory.h"
#include "util/core/ArPool.h"
#include "util/core/ArSegments.h"
#include "util/net/ArGatherBuffer.h"
#include "util/thread/ArThreadSlots.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint32_t kBlock = 4096;

// The server's large-block and segment pools with the default settings; never destroyed.
ArMemoryPool& largePool()
{
    static ArMemoryPool* pool = new ArMemoryPool(arpool::kLargeMemPool, 16 * 1024, 10 * 1024000, 16384,
                                                 0.125f, 0.4f, 4096, 1024, 0.5f);
    return *pool;
}

ArSegmentsPool& segmentsPool()
{
    static ArSegmentsPool* pool = new ArSegmentsPool(arpool::kSegmentsPool, 16 * 1024, 10 * 1024000, 16384,
                                                     0.125f, 0.4f, 4096, 1024, 0.5f);
    return *pool;
}

// Benchmark threads other than the first are plain threads made for one run: flush their
// caches as the common thread entry would, or dead caches would pile up in the pool's count.
void leaveThread(const benchmark::State& state)
{
    if (state.thread_index() != 0)
        threadSlotsCleanup();
}

void BM_PooledBlockAllocateRelease(benchmark::State& state)
{
    ArMemoryPool* pool = &largePool();
    for (auto _ : state) {
        ArMemoryPtr block(kBlock, pool);
        benchmark::DoNotOptimize(block->data());
    }
    leaveThread(state);
}
BENCHMARK(BM_PooledBlockAllocateRelease)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnpooledBlockAllocateRelease(benchmark::State& state)
{
    for (auto _ : state) {
        ArMemoryPtr block(kBlock, nullptr);
        benchmark::DoNotOptimize(block->data());
    }
}
BENCHMARK(BM_UnpooledBlockAllocateRelease)->Threads(1)->Threads(8)->UseRealTime();

// A burst: several blocks out at once before they come back, as a connection's reads do.
void BM_PooledBlockBurst64(benchmark::State& state)
{
    ArMemoryPool* pool = &largePool();
    std::vector<ArMemoryPtr> held(64);
    for (auto _ : state) {
        for (ArMemoryPtr& p : held)
            p = ArMemoryPtr(kBlock, pool);
        for (ArMemoryPtr& p : held)
            p.reset();
    }
    state.SetItemsProcessed(state.iterations() * 64);
    leaveThread(state);
}
BENCHMARK(BM_PooledBlockBurst64)->Threads(1)->Threads(8)->UseRealTime();

void BM_UnpooledBlockBurst64(benchmark::State& state)
{
    std::vector<ArMemoryPtr> held(64);
    for (auto _ : state) {
        for (ArMemoryPtr& p : held)
            p = ArMemoryPtr(kBlock, nullptr);
        for (ArMemoryPtr& p : held)
            p.reset();
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_UnpooledBlockBurst64)->Threads(1)->Threads(8)->UseRealTime();

void BM_GatherReferencedAppendsThenConsume(benchmark::State& state)
{
    std::vector<ArMemoryPtr> blocks;
    for (int i = 0; i < 64; ++i)
        blocks.emplace_back(kBlock, &largePool());
    ArGatherBuffer gather(ArSegmentsPtr(128, &segmentsPool()));
    for (auto _ : state) {
        for (const ArMemoryPtr& b : blocks)
            gather.append(b->data(), kBlock, b.get(), 0);
        benchmark::DoNotOptimize(gather.segments());
        gather.consume(gather.total());
    }
    state.SetBytesProcessed(state.iterations() * 64 * int64_t{kBlock});
}
BENCHMARK(BM_GatherReferencedAppendsThenConsume);

} // namespace
