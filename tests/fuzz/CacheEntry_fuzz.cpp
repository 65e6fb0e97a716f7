// Fuzzes what the cache reads from disk and from upstream headers: the first byte picks the
// input. Even: the bytes are a relayed response header block for the stored-header filter; a
// block it produces that a commit accepts must open again byte for byte. Odd: the bytes are a
// ".cxi" header file, which open either refuses or reads whole as a stored header block.
#include "server/httpcache/ArHttpCacheEntry.h"
#include "util/core/ArException.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArStrUtil.h"

#include "FuzzQuiet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Both paths are set once at startup and shared by every run; g_cache is the folder "cache" below
// g_root.
std::string g_root;
std::string g_cache;

// Registered with atexit after g_root is constructed, so it runs before that string is destroyed.
void removeRoot()
{
    ArFileUtil::removeAll(ArString(g_root.c_str()));
}

ArBuffer bufferOf(const uint8_t* data, size_t size)
{
    ArMemoryPtr block(static_cast<uint32_t>(size), nullptr);
    // An input of only the selector byte arrives here with size 0 and gives an empty buffer.
    if (size > 0)
        std::memcpy(block->data(), data, size);
    return ArBuffer(block.get(), 0, static_cast<uint32_t>(size));
}

// Negative indexes count from the end, so the length test has to come first: "\r\n" alone passes,
// a lone "\n" fails on n >= 2.
bool isStoredForm(const ArBuffer& block)
{
    const uint32_t n = block.length();
    return n == 0 ||
           (n >= 2 && n <= ArHttpCacheEntry::kHeaderLimit && block.at(-2) == '\r' && block.at(-1) == '\n');
}

void writeFile(const std::string& path, const uint8_t* data, size_t size)
{
    // O_TRUNC matters because o.cxi is rewritten on each odd input: a shorter one must not keep
    // the tail of a longer one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        __builtin_trap();
    if (ArFileUtil::writeFully(fd, data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    ::close(fd);
}

void filterAndStore(const uint8_t* data, size_t size)
{
    ArBuffer header = bufferOf(data, size);
    try {
        ArHttpCacheEntry::filterHeaderForCache(header, nullptr);
    } catch (const ArTunnelReadError&) {
        return;
    }
    if (!isStoredForm(header))
        __builtin_trap();
    ArHttpCacheEntryPtr entry = ArHttpCacheEntry::create(ArString(u"/f"), header);
    if (!entry)
        __builtin_trap();
    // The body is at most the first 16 bytes of the same input: 40 bytes store 16, 5 bytes store
    // 5.
    entry->write(bufferOf(data, size < 16 ? size : 16));
    if (entry->commit()) {
        ArHttpCacheEntryPtr stored = ArHttpCacheEntry::open(ArString(u"/f"), ArMemoryPtr());
        if (!stored || stored->header().length() != header.length() ||
            std::memcmp(stored->header().beginPtr(), header.beginPtr(), header.length()) != 0)
            __builtin_trap();
    }
    // The entry is released before its files are deleted, and they are deleted even when the
    // commit refused, so the next run starts without "/f".
    entry.reset();
    ArFileUtil::deleteFile(ArString((g_cache + "/f").c_str()));
    ArFileUtil::deleteFile(ArString((g_cache + "/f.cxi").c_str()));
}

void openHeaderFile(const uint8_t* data, size_t size)
{
    writeFile(g_cache + "/o.cxi", data, size);
    ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(ArString(u"/o"), ArMemoryPtr());
    if (!entry)
        return;
    const ArBuffer& header = entry->header();
    if (header.length() != size || std::memcmp(header.beginPtr(), data, size) != 0 || !isStoredForm(header) ||
        std::memcmp(header.beginPtr(), "HTTP/", 5) != 0 || entry->bodySize() != 3)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    char pattern[] = "/tmp/httpcache-fuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    g_root = pattern;
    g_cache = g_root + "/cache";
    std::atexit(&removeRoot);
    // The relative name "cache" has to resolve to g_cache, where the file helpers here read and
    // write directly.
    ArHttpCacheEntry::setExecutableFolderForTest(ArString(g_root.c_str()));
    if (!ArHttpCacheEntry::setupFolder(ArString(u"cache")))
        std::abort();
    // The fixed body that goes with every o.cxi; its 3 bytes are what openHeaderFile expects from
    // bodySize. It can be written only once setupFolder has succeeded.
    writeFile(g_cache + "/o", reinterpret_cast<const uint8_t*>("abc"), 3);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The selector byte is not passed on: 01 48 54 writes a two-byte header file, 48 54.
    if (data[0] & 1)
        openHeaderFile(data + 1, size - 1);
    else
        filterAndStore(data + 1, size - 1);
    return 0;
}
