// Costs on the HTTP cache's request path: reading a 12-line request header as lines from one
// read block and from three (the spanning lines are copied), and building the cache key of a
// request in the path mode and through the URL maps, with the body file path it names.
#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/HttpCacheKey.h"
#include "server/httpcache/HttpCacheMapper.h"
#include "util/core/ArBufferList.h"
#include "util/core/ArPool.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kRequestHeader = "GET /media/clips/2024/opening-night.flv HTTP/1.1\r\n"
                                   "Host: media.example.test\r\n"
                                   "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101\r\n"
                                   "Accept: */*\r\n"
                                   "Accept-Language: en-GB,en;q=0.5\r\n"
                                   "Accept-Encoding: identity\r\n"
                                   "Referer: http://media.example.test/player.html\r\n"
                                   "Cookie: KESTRASESSION=3f2a9c71be04; theme=dark\r\n"
                                   "Connection: Keep-Alive\r\n"
                                   "Range: bytes=0-\r\n"
                                   "If-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
                                   "\r\n";

ArMemoryPool& largePool()
{
    static ArMemoryPool* pool =
        new ArMemoryPool(arpool::kLargeMemPool, 65536, 100u << 20, 4096, 0.125f, 0.4f, 4096, 1024, 0.5f);
    return *pool;
}

// The header arrives in `reads` fresh pooled blocks, as the engine delivers it; every line is
// read.
void readHeaderLines(benchmark::State& state, int reads)
{
    ArBufferList list(4096);
    const size_t piece = kRequestHeader.size() / static_cast<size_t>(reads);
    int64_t lines = 0;
    for (auto _ : state) {
        for (int r = 0; r < reads; ++r) {
            const size_t from = piece * static_cast<size_t>(r);
            const size_t length = r + 1 == reads ? kRequestHeader.size() - from : piece;
            ArMemoryPtr block(4096, &largePool());
            std::memcpy(block->data(), kRequestHeader.data() + from, length);
            list.append(ArBuffer(block.get(), 0, static_cast<uint32_t>(length)));
        }
        ArBuffer line;
        while (list.readLine(line, true) == ArBufferList::kLine) {
            benchmark::DoNotOptimize(line.beginPtr());
            ++lines;
        }
    }
    state.SetItemsProcessed(lines);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kRequestHeader.size()));
}

void BM_ReadLineOneBlock(benchmark::State& state)
{
    readHeaderLines(state, 1);
}
BENCHMARK(BM_ReadLineOneBlock);

void BM_ReadLineThreeBlocks(benchmark::State& state)
{
    readHeaderLines(state, 3);
}
BENCHMARK(BM_ReadLineThreeBlocks);

// The request key of `path` and the body file path it names, once per iteration.
void buildKeys(benchmark::State& state, const ArString& session, const ArString& path)
{
    for (auto _ : state) {
        ArString key;
        benchmark::DoNotOptimize(getRequestKey(session, path, key));
        ArString file = ArHttpCacheEntry::entryPath(key);
        benchmark::DoNotOptimize(file.c_str());
    }
}

void BM_RequestKeyPathMode(benchmark::State& state)
{
    setKeyMode(1);
    buildKeys(state, ArString(), ArString(u"/media/clips/2024/opening-night.flv"));
}
BENCHMARK(BM_RequestKeyPathMode);

// A thousand public prefixes and as many private ones; the request's path matches a public
// prefix two levels up, after a private miss.
void BM_RequestKeyUrlMaps(benchmark::State& state)
{
    setKeyMode(2);
    HttpCacheMapper::clearForTest();
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        HttpCacheMapper::add(("/media/c" + n + "/").c_str(), ("/store/" + n + "/").c_str(), false);
        HttpCacheMapper::add(("3f2a9c71be04/private/c" + n + "/").c_str(), ("/mine/" + n + "/").c_str(),
                             true);
    }
    buildKeys(state, ArString(u"3f2a9c71be04"), ArString(u"/media/c500/2024/opening-night.flv"));
    HttpCacheMapper::clearForTest();
    setKeyMode(0);
}
BENCHMARK(BM_RequestKeyUrlMaps);

} // namespace
