// Costs of the caching logic per request, through a fake connection that drops what is sent:
// a 1 KiB reply from the cache (request parsed, entry opened, header block and body written)
// and a 64 KiB miss relayed from upstream (request forwarded, reply parsed and relayed, not
// stored). Reports ns per request and heap allocations per request.
#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/ArHttpCacheTransportCore.h"
#include "server/httpcache/HttpCacheKey.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArPool.h"
#include "util/core/ArStrUtil.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <unistd.h>

namespace {

std::atomic<uint64_t> g_allocations{0};

} // namespace

void* operator new(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// The replaced new takes its memory from malloc, so free is its match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

class DropLink : public ArHttpCacheTransportCore::Link {
public:
    unsigned clientConnectionId() override { return 1; }
    void writeToClient(const ArBuffer& data, bool) override
    {
        m_bytes += data.length();
        ++m_unacked;
    }
    void writeGatherToClient(ArGatherBuffer& data) override
    {
        m_bytes += data.total();
        ++m_unacked;
    }
    bool connectUpstream() override { return true; }
    void writeToUpstream(const ArBuffer& data) override { m_bytes += data.length(); }
    void closeClientWhenDrained() override { std::abort(); }
    void pauseClientReads() override {}
    void resumeClientReads() override {}
    uint64_t m_bytes = 0;
    int m_unacked = 0;
};

class Protocol : public IHttpCacheProtocolSide {
public:
    IHttpCacheConnectorSide* selectConnector(unsigned) override { return nullptr; }
    ArMemoryPool* largeMemoryPool() override
    {
        static ArMemoryPool* pool =
            new ArMemoryPool(arpool::kLargeMemPool, 65536, 100u << 20, 4096, 0.125f, 0.4f, 4096, 1024, 0.5f);
        return pool;
    }
    // Pooled as the service's own pool is, so a hit's gather table is measured as it runs.
    ArSegmentsPool* segmentsPool() override
    {
        static ArSegmentsPool* pool = new ArSegmentsPool(arpool::kSegmentsPool, 16 * 1024, 10 * 1024000,
                                                         16384, 0.125f, 0.4f, 4096, 1024, 0.5f);
        return pool;
    }
};

// A read as the engine delivers it: a fresh pooled block.
ArBuffer readOf(ArMemoryPool* pool, const std::string& bytes)
{
    ArMemoryPtr block(static_cast<uint32_t>(bytes.size()), pool);
    std::memcpy(block->data(), bytes.data(), bytes.size());
    return ArBuffer(block.get(), 0, static_cast<uint32_t>(bytes.size()));
}

std::string cacheFolder()
{
    static std::string folder = [] {
        char pattern[] = "/tmp/httpcache-txbench-XXXXXX";
        std::string made = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        ArHttpCacheEntry::setupFolder(ArString(made.c_str()));
        std::ofstream(made + "/hit.cxi", std::ios::binary)
            << "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
        std::ofstream(made + "/hit", std::ios::binary) << std::string(1024, 'h');
        return made;
    }();
    return folder;
}

void finish(benchmark::State& state, uint64_t allocations)
{
    state.counters["allocs/req"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void BM_Hit1KiB(benchmark::State& state)
{
    cacheFolder();
    setKeyMode(1);
    Protocol protocol;
    DropLink link;
    ArHttpCacheTransportCore core(link, &protocol, ArString(u"bench"), ArString());
    const std::string request = "GET /hit HTTP/1.1\r\nHost: bench\r\nAccept: */*\r\n\r\n";
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        core.onClientData(readOf(protocol.largeMemoryPool(), request));
        while (link.m_unacked > 0) {
            --link.m_unacked;
            core.onClientWriteComplete(1024);
        }
    }
    finish(state, g_allocations.load() - before);
    benchmark::DoNotOptimize(link.m_bytes);
}
BENCHMARK(BM_Hit1KiB);

void BM_RelayedMiss64KiB(benchmark::State& state)
{
    cacheFolder();
    setKeyMode(1);
    Protocol protocol;
    DropLink link;
    ArHttpCacheTransportCore core(link, &protocol, ArString(u"bench"), ArString());
    const std::string request = "GET /miss HTTP/1.1\r\nHost: bench\r\nCache-Control: no-cache\r\n\r\n";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 65536\r\n\r\n";
    const std::string body(16384, 'm');
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        core.onClientData(readOf(protocol.largeMemoryPool(), request));
        core.onServerData(readOf(protocol.largeMemoryPool(), head));
        for (int i = 0; i < 4; ++i)
            core.onServerData(readOf(protocol.largeMemoryPool(), body));
    }
    finish(state, g_allocations.load() - before);
    benchmark::DoNotOptimize(link.m_bytes);
}
BENCHMARK(BM_RelayedMiss64KiB);

} // namespace
