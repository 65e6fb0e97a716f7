// Fuzzes the caching logic of one client connection with byte streams from both sides. The
// first byte picks the key mode and how the rest is cut: pieces alternate between the client
// and the upstream, each piece's length taken from one byte. Whatever arrives, nothing may
// crash or leak, and once the connection is to close when drained nothing more may be sent.
#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/ArHttpCacheTransportCore.h"
#include "server/httpcache/HttpCacheKey.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArStrUtil.h"

#include "FuzzQuiet.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

std::string g_root;

class CheckingLink : public ArHttpCacheTransportCore::Link {
public:
    unsigned clientConnectionId() override { return 3; }
    void writeToClient(const ArBuffer&, bool) override { sent(); }
    void writeGatherToClient(ArGatherBuffer&) override { sent(); }
    bool connectUpstream() override { return true; }
    void writeToUpstream(const ArBuffer&) override { sent(); }
    void closeClientWhenDrained() override { m_draining = true; }
    void pauseClientReads() override {}
    void resumeClientReads() override {}
    void sent()
    {
        if (m_draining)
            std::abort(); // output after the close was asked for
    }
    bool m_draining = false;
};

ArBuffer readOf(const uint8_t* data, size_t size)
{
    ArMemoryPtr block(static_cast<uint32_t>(size), nullptr);
    std::memcpy(block->data(), data, size);
    return ArBuffer(block.get(), 0, static_cast<uint32_t>(size));
}

void removeRoot()
{
    ArFileUtil::removeAll(ArString(g_root.c_str()));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    installQuietReporting();
    ArStrUtil::setConsoleOutput(false);
    char pattern[] = "/tmp/httpcache-txfuzz-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        std::abort();
    g_root = pattern;
    std::atexit(removeRoot);
    if (!ArHttpCacheEntry::setupFolder(ArString(g_root.c_str())))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    setKeyMode(data[0] & 3);
    CheckingLink link;
    {
        ArHttpCacheTransportCore core(link, nullptr, ArString(u"fuzz"), ArString(u"sid"));
        bool toClient = true;
        for (size_t at = 1; at < size;) {
            const size_t want = 1 + data[at] % 64;
            ++at;
            const size_t n = std::min(want, size - at);
            if (n == 0)
                break;
            if (toClient)
                core.onClientData(readOf(data + at, n));
            else
                core.onServerData(readOf(data + at, n));
            for (int i = 0; i < 4; ++i)
                core.onClientWriteComplete(4096);
            at += n;
            toClient = (data[0] & 4) != 0 ? !toClient : data[at - 1] % 2 == 0;
        }
        core.shutdown();
    }
    return 0;
}
