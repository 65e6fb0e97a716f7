// Fibers: one suspend/run round trip, and one pooled fiber's acquire/execute/give-back cycle.
#include "util/thread/WdxFiber.h"
#include "util/thread/WdxFiberPool.h"

#include <benchmark/benchmark.h>

namespace {

void suspendForever(void*)
{
    for (;;)
        WdxFiber::current()->suspend();
}

void noJob(void*) {}

void BM_FiberSuspendRunRoundTrip(benchmark::State& state)
{
    WdxFiberPtr fiber(new WdxFiber());
    fiber->start(&suspendForever, nullptr);
    for (auto _ : state)
        fiber->run();
}
BENCHMARK(BM_FiberSuspendRunRoundTrip);

void BM_FiberPoolAcquireExecuteGiveBack(benchmark::State& state)
{
    WdxFiberPool pool(16);
    for (auto _ : state) {
        WdxFiberPtr fiber = pool.acquire();
        fiber->execute(&noJob, nullptr); // the job's end gives the fiber back
    }
}
BENCHMARK(BM_FiberPoolAcquireExecuteGiveBack);

} // namespace
