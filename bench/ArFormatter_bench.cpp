// A typical log line through the wide formatter into a stack buffer.
#include "util/core/ArStrUtil.h"

#include <benchmark/benchmark.h>

namespace {

// Times ArStrUtil::snwprintf on two formats, one mixing text with an integer and a double, the
// other text alone.
void logLine(benchmark::State& state)
{
    const char16_t* host = u"origin.example.net";
    const char* path = "/media/stream/chunk_00042.ts";
    int status = 200;
    double ms = 12.3456;
    for (auto _ : state) {
        char16_t buf[2048];
        // The host pointer and the status become opaque to the compiler here, so it can't format
        // known values ahead of the loop.
        benchmark::DoNotOptimize(host);
        benchmark::DoNotOptimize(status);
        const int n = ArStrUtil::snwprintf(buf, 2048, u"GET host=%S status=%d path=%s took=%.3f ms", host,
                                           status, path, ms);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(logLine);

void textOnly(benchmark::State& state)
{
    for (auto _ : state) {
        char16_t buf[2048];
        // %S goes with char16_t text here and %s with char text, so both widths are covered.
        const int n = ArStrUtil::snwprintf(buf, 2048, u"[%S] %s: %S", u"thread-7", "connection closed",
                                           u"peer reset the connection");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(textOnly);

} // namespace
