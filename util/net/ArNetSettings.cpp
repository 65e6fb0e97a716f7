#include "util/net/ArNetSettings.h"

#include <atomic>

namespace {

ArConfigNodePtr readNothing(const ArString&, const ArString&, int*, int*, uint8_t*, uint8_t*)
{
    return ArConfigNodePtr();
}

bool readOwnChild(const ArConfigNodePtr& node, const ArString& key, ArString& out)
{
    ArConfigNodePtr(node, key).getValue(out);
    return !out.isEmpty();
}

std::atomic<arnet::SocketConfigReader> g_reader{&readNothing};
std::atomic<arnet::ConfigStringReader> g_stringReader{&readOwnChild};
std::atomic<uint32_t> g_readBufferSize{4096};
std::atomic<uint32_t> g_readBufferThreshold{70};

} // namespace

namespace arnet {

SocketConfigReader setSocketConfigReader(SocketConfigReader reader)
{
    return g_reader.exchange(reader ? reader : &readNothing);
}

ArConfigNodePtr readSocketConfig(const ArString& kind, const ArString& name, int* sendBuffer,
                                 int* receiveBuffer, uint8_t* diffServ, uint8_t* diffServMask)
{
    return g_reader.load()(kind, name, sendBuffer, receiveBuffer, diffServ, diffServMask);
}

ConfigStringReader setConfigStringReader(ConfigStringReader reader)
{
    return g_stringReader.exchange(reader ? reader : &readOwnChild);
}

bool readConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out)
{
    out.clear();
    if (!node)
        return false;
    return g_stringReader.load()(node, key, out);
}

uint32_t readBufferSize()
{
    return g_readBufferSize.load(std::memory_order_relaxed);
}

void setReadBufferSize(uint32_t bytes)
{
    g_readBufferSize.store(bytes, std::memory_order_relaxed);
}

uint32_t readBufferThreshold()
{
    return g_readBufferThreshold.load(std::memory_order_relaxed);
}

void setReadBufferThreshold(uint32_t percent)
{
    g_readBufferThreshold.store(percent, std::memory_order_relaxed);
}

} // namespace arnet
