/*
 * Joins the caching core to the client's buffered transport and to one upstream connection at a
 * time. Client reads, client write completions and upstream reads are passed into the core, which
 * answers through the Link methods. m_upstream is guarded by the core's mutex; the Link methods
 * touch it without locking because the core already holds that mutex when it calls them.
 */
#include "server/httpcache/ArHttpCacheTransport.h"

#include "server/httpcache/ArHttpCacheTransportUpstream.h"
#include "server/httpcache/IHttpCacheConnectorSide.h"
#include "util/thread/ScopedMutexLock.h"

namespace {

uint32_t low32(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

} // namespace

ArHttpCacheTransport::ArHttpCacheTransport(IHttpCacheProtocolSide* protocol, IAsyncIO* owner, bool secure,
                                           const ArString& hostName, const ArString& sessionCookie)
    : DzBufferedTransport(owner, secure), m_protocol(protocol),
      m_core(*this, protocol, hostName, sessionCookie)
{
}

ArHttpCacheTransport::~ArHttpCacheTransport() = default;

ArHttpCacheTransportUpstreamPtr ArHttpCacheTransport::upstream()
{
    ScopedMutexLock lock(&m_core.mutex());
    return m_upstream;
}

void ArHttpCacheTransport::onServerData(const ArBuffer& data)
{
    m_core.onServerData(data);
}

void ArHttpCacheTransport::onServerGone()
{
    // The local copy keeps the upstream referenced until return, so the reset under the mutex is
    // not the last release.
    ArHttpCacheTransportUpstreamPtr upstream;
    {
        ScopedMutexLock lock(&m_core.mutex());
        upstream = m_upstream;
        m_upstream.reset();
    }
    closeWhenDrained();
}

bool ArHttpCacheTransport::close()
{
    ArStrUtil::wprintf(u"[HttpCacheTransport %5d:%08x] onServerDisconnect\n", arCurrentThreadId(),
                       low32(this));
    return DzBufferedTransport::close();
}

bool ArHttpCacheTransport::onDisconnect()
{
    ArStrUtil::wprintf(u"[HttpCacheTransport %5d:%08x] onClientDisconnect\n", arCurrentThreadId(),
                       low32(this));
    // Marks the core failed first, so client bytes arriving later are ignored and no queued pair
    // is left to write for.
    m_core.shutdown();
    ArHttpCacheTransportUpstreamPtr upstream;
    {
        ScopedMutexLock lock(&m_core.mutex());
        upstream = m_upstream;
        m_upstream.reset();
    }
    if (upstream) {
        upstream->dropClient();
        upstream->closeWhenDrained();
    }
    return DzBufferedTransport::onDisconnect();
}

void ArHttpCacheTransport::onReadComplete(ArBuffer& data, unsigned bytes)
{
    // No buffered-transport peer is set, so the base only marks the read complete.
    DzBufferedTransport::onReadComplete(data, bytes);
    // The new bytes are the last ones in the buffer: with end 1000 and 200 bytes read, the core
    // gets 800 to 1000. A count above the length would put the start before the buffer's data.
    if (bytes == 0 || bytes > data.length())
        return;
    m_core.onClientData(ArBuffer(data.memory().get(), data.end() - bytes, data.end()));
}

void ArHttpCacheTransport::onWriteComplete(unsigned bytes)
{
    m_core.onClientWriteComplete(bytes);
    DzBufferedTransport::onWriteComplete(bytes);
}

// ---- Link, under the core's mutex ----

unsigned ArHttpCacheTransport::clientConnectionId()
{
    return getConnectionId();
}

void ArHttpCacheTransport::writeToClient(const ArBuffer& data, bool fromUpstream)
{
    DzBufferedTransport::write(data, fromUpstream ? m_upstream.get() : nullptr);
}

void ArHttpCacheTransport::writeGatherToClient(ArGatherBuffer& data)
{
    DzBufferedTransport::write(data, nullptr);
}

bool ArHttpCacheTransport::canSendFileToClient()
{
    // Decides the core's range size: when true, a 600 KiB stored body goes out as 256, 256 and 88
    // KiB.
    return canSendFile();
}

void ArHttpCacheTransport::writeFileToClient(ArGatherBuffer& pieces, ArFileRange& range)
{
    DzBufferedTransport::writeFile(pieces, range);
}

DzBufferedTransport::FileRangeOutcome ArHttpCacheTransport::clientFileOutcome(unsigned bytes)
{
    return takeFileRangeOutcome(bytes);
}

bool ArHttpCacheTransport::connectUpstream()
{
    if (m_upstream)
        return true;
    IHttpCacheConnectorSide* connector =
        m_protocol != nullptr ? m_protocol->selectConnector(getConnectionId()) : nullptr;
    if (connector == nullptr)
        return false;
    ArHttpCacheTransportUpstreamPtr upstream(new ArHttpCacheTransportUpstream(connector->asyncIO(), this));
    if (!connector->connect(*upstream)) {
        upstream->dropClient();
        return false;
    }
    // Set only after connect succeeded, so a failed attempt leaves no upstream behind for later
    // requests to reuse.
    m_upstream = upstream;
    return true;
}

void ArHttpCacheTransport::writeToUpstream(const ArBuffer& data)
{
    // With the upstream gone the bytes are dropped, yet readRequestBody still counts them off, so
    // the request's end is found.
    if (m_upstream)
        m_upstream->write(data, this);
}

void ArHttpCacheTransport::closeClientWhenDrained()
{
    closeWhenDrained();
}

void ArHttpCacheTransport::pauseClientReads()
{
    // Bytes already read may still arrive; the core keeps them unparsed while the stored reply is
    // pending.
    pauseReads();
}

void ArHttpCacheTransport::resumeClientReads()
{
    // finishCachedPair then calls runClient, which parses the kept bytes without waiting for
    // another read.
    resumeReads();
}
