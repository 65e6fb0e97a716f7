#include "server/httpcache/ArHttpCacheTransportUpstream.h"

#include "server/httpcache/ArHttpCacheTransport.h"
#include "util/thread/ScopedMutexLock.h"

ArHttpCacheTransportUpstream::ArHttpCacheTransportUpstream(IAsyncIO* owner, ArHttpCacheTransport* client)
    : DzBufferedTransport(owner, false), m_client(client)
{
}

ArHttpCacheTransportUpstream::~ArHttpCacheTransportUpstream() = default;

ArObjectPtr ArHttpCacheTransportUpstream::takeClient()
{
    ScopedMutexLock lock(&m_clientLock);
    ArObjectPtr client = m_client;
    m_client.reset();
    return client;
}

void ArHttpCacheTransportUpstream::dropClient()
{
    takeClient();
}

void ArHttpCacheTransportUpstream::onReadComplete(ArBuffer& data, unsigned bytes)
{
    // No buffered-transport peer is set, so the base only marks the read complete.
    DzBufferedTransport::onReadComplete(data, bytes);
    ArObjectPtr client;
    {
        ScopedMutexLock lock(&m_clientLock);
        client = m_client;
    }
    if (!client || bytes == 0 || bytes > data.length())
        return;
    const ArBuffer received(data.memory().get(), data.end() - bytes, data.end());
    static_cast<ArHttpCacheTransport*>(client.get())->onServerData(received);
}

bool ArHttpCacheTransportUpstream::onDisconnect()
{
    const bool result = DzBufferedTransport::onDisconnect();
    const ArObjectPtr client = takeClient();
    if (client)
        static_cast<ArHttpCacheTransport*>(client.get())->onServerGone();
    return result;
}
