/*
 * Opens upstream connections and relays the engine's events to the transport that asked for each
 * one. connect passes the transport along as the connect's context; onConnect gets it back and
 * makes it the connection's cookie, and the later callbacks recover it from there. start must have
 * read the thread settings and run init before connections can be served. A failed connect is
 * reported to the transport as a disconnect, so it needs no separate error path.
 */
#include "server/httpcache/ArHttpCacheConnector.h"

#include "server/ArServerConfig.h"
#include "server/common/DzBufferedTransport.h"
#include "server/common/IRoot.h"
#include "server/common/QrvConfUtils.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/platform/ArThreadId.h"
#include "util/tls/SSLSupport.h"

namespace {

// For log lines only: the upper half of a 64-bit address is lost, so two objects can show the same
// value.
uint32_t low32(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Null for an empty cookie and for an object that is not a transport, so callers test the result
// before using it.
ArTransport* transportOf(const ArObjectPtr& cookie)
{
    return dynamic_cast<ArTransport*>(cookie.get());
}

uint32_t positive(int value, uint32_t fallback)
{
    return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

} // namespace

ArHttpCacheConnector::ArHttpCacheConnector(const ArStringA& host, int port, bool tls)
    : ArServerConnector(ArString(u"HTTPCache"), tls), m_host(host), m_port(port), m_tls(tls)
{
    // Replies are relayed as they are read: a miss of a large body should not begin with
    // a run of 4 KiB reads.
    setFullSizeReads(true);
}

ArHttpCacheConnector::~ArHttpCacheConnector() = default;

// Null when the process has no TLS support, which makes connect refuse a TLS connection.
void* ArHttpCacheConnector::clientContext()
{
    SSLSupport* tls = SSLSupport::instance();
    return tls ? tls->getClientContext() : nullptr;
}

bool ArHttpCacheConnector::connect(DzBufferedTransport& transport)
{
    void* context = nullptr;
    if (m_tls) {
        context = clientContext();
        // Refused outright: going on with a null context would ask for a connection without TLS.
        if (context == nullptr) {
            AR_CHECK_FAILED();
            return false;
        }
    }
    ArObjectPtr held(&transport);
    return ArServerConnector::connect(m_host, m_port, held, nullptr, context);
}

void ArHttpCacheConnector::onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool,
                                     ArMessagePtr&)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] onConnect       handle=%08x\n", arCurrentThreadId(),
                       low32(this), id);
    // A counted reference of its own, so the transport survives the calls below even if they drop
    // other references to it.
    ArTransportPtr transport(transportOf(context));
    if (!transport) {
        cookieOut.reset();
        return;
    }
    if (id != 0) {
        // The id is set before the cookie is handed out, so the transport knows its connection by
        // the time later callbacks reach it.
        transport->setConnectionId(id);
        cookieOut = context;
        return;
    }
    // The connect failed: the upstream half goes at once, and with it the client connection
    // once its pending output is written.
    transport->setConnectionId(0);
    transport->onDisconnect();
    cookieOut.reset();
}

bool ArHttpCacheConnector::onConnectionReady(ArObjectPtr& cookie)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] onConnectionReady\n", arCurrentThreadId(),
                       low32(this));
    if (ArTransportPtr transport{transportOf(cookie)})
        transport->onConnectionReady();
    // True even when the cookie holds no transport.
    return true;
}

void ArHttpCacheConnector::onDisconnect(ArObjectPtr& cookie)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] onDisconnect\n", arCurrentThreadId(), low32(this));
    if (ArTransportPtr transport{transportOf(cookie)})
        transport->onDisconnect();
}

bool ArHttpCacheConnector::queueRead(ArObjectPtr& cookie)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] queueRead\n", arCurrentThreadId(), low32(this));
    ArTransportPtr transport(transportOf(cookie));
    return transport && transport->queueRead();
}

bool ArHttpCacheConnector::queueWrite(ArObjectPtr& cookie)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] queueWrite\n", arCurrentThreadId(), low32(this));
    ArTransportPtr transport(transportOf(cookie));
    return transport && transport->queueWrite();
}

void ArHttpCacheConnector::onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] onReadComplete    bytes=%d\n", arCurrentThreadId(),
                       low32(this), static_cast<int>(bytes));
    if (ArTransportPtr transport{transportOf(cookie)})
        transport->onReadComplete(data, bytes);
}

void ArHttpCacheConnector::onWriteComplete(ArObjectPtr& cookie, unsigned bytes)
{
    ArStrUtil::wprintf(u"[HttpCacheConnector %5d:%08x] onWriteComplete   bytes=%d\n", arCurrentThreadId(),
                       low32(this), static_cast<int>(bytes));
    if (ArTransportPtr transport{transportOf(cookie)})
        transport->onWriteComplete(bytes);
}

ArTransportPtr ArHttpCacheConnector::createTransport()
{
    // Transports here come from the caller of connect, so the engine has no reason to ask for one.
    AR_CHECK_FAILED();
    return ArTransportPtr();
}

bool ArHttpCacheConnector::isIdle(ArObjectPtr&, int64_t, int)
{
    return false;
}

bool ArHttpCacheConnector::start()
{
    ArConfigNodePtr block;
    if (IRoot* root = qrvRoot()) {
        const ArConfigNodePtr server(root->getServerConfig().getRoot(ArServerConfig::kServerRoot), u"Server");
        const ArConfigNodePtr limits(server, u"ResourceLimits");
        block = ArConfigNodePtr(ArConfigNodePtr(limits, u"Connector"), u"HTTPCache");
    }
    // Starting values, passed by address so that configured settings can replace them. They need
    // not be valid for init: the -2 of minIo is dealt with below.
    int minIo = -2, maxIo = 10, crThreads = 0, minConn = -1, maxConn = 4, queue = 1000, gc = 10;
    int tableSize = 512, buckets = 64, pollThreads = -1;
    QrvConfUtils::readThreadSettings(block, &minIo, &maxIo, &crThreads, &minConn, &maxConn, &queue, &gc,
                                     &tableSize, &buckets, &pollThreads);
    // Only the unsigned parameters are forced into range: a minIo left at -2 becomes 1, a queue of
    // -5 becomes 0, and 0 buckets become 1. minConn, maxConn, gc, tableSize and pollThreads go
    // through unchanged, negative values included.
    if (!init(positive(minIo, 1), positive(maxIo, 1), minConn, maxConn, positive(queue, 0), gc, tableSize,
              positive(buckets, 1), pollThreads)) {
        AR_CHECK_FAILED();
        return false;
    }
    return true;
}

bool ArHttpCacheConnector::stop()
{
    ArServerConnector::stop();
    return true;
}
