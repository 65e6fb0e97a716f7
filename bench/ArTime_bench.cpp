// The date work on the cache's request path: reading the three HTTP date forms, writing the
// "Date:" text, and the millisecond clock behind every time-out.
#include "util/core/ArTime.h"

#include <benchmark/benchmark.h>

namespace {

void parseHttpDate(benchmark::State& state, const char* text)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        double v = ArTime::parseHttpDate(text);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK_CAPTURE(parseHttpDate, rfc1123, "Sun, 06 Nov 1994 08:49:37 GMT");
BENCHMARK_CAPTURE(parseHttpDate, rfc850, "Sunday, 06-Nov-1994 08:49:37 GMT");
BENCHMARK_CAPTURE(parseHttpDate, monthFirst, "Nov  6 08:49:37 1994 GMT");

void formatHttpDate(benchmark::State& state)
{
    const ArTime t(784111777);
    for (auto _ : state) {
        ArString s = t.format(u"%a, %d %b %Y %H:%M:%S GMT", true);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(formatHttpDate);

void tickMs(benchmark::State& state)
{
    for (auto _ : state) {
        int64_t t = arGetTickMs();
        benchmark::DoNotOptimize(t);
    }
}
BENCHMARK(tickMs);

} // namespace
