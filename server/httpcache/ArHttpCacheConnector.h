// ArHttpCacheConnector: opens the HTTP cache's upstream connections to one fixed host and port.
//
// The caching transport asks it to connect its upstream buffered transport; the engine then
// keeps that transport as the connection's cookie and every callback of the connection is
// forwarded to it. The connector keeps no state per connection.
//
// Threads: connect on the listener engine's threads, onConnect on the connect pool, the other
// callbacks on this engine's completion-port threads.
#pragma once

#include "server/httpcache/IHttpCacheConnectorSide.h"
#include "util/core/ArStringA.h"
#include "util/net/ArServerConnector.h"

class ArHttpCacheConnector : public ArServerConnector, public IHttpCacheConnectorSide {
public:
    // `host` in UTF-8 (empty: the local host), `port` the upstream port, `tls` whether the
    // connections are TLS ones.
    ArHttpCacheConnector(const ArStringA& host, int port, bool tls);
    ~ArHttpCacheConnector() override;

    const ArStringA& getHost() const { return m_host; }
    int getPort() const { return m_port; }
    bool isTls() const { return m_tls; }

    // ---- IHttpCacheConnectorSide ----
    IAsyncIO* asyncIO() override { return this; }
    // Queues a connect for `transport`. False when the connect queue is full, the connector
    // stopped, or TLS is wanted and there is no client context (a failed check).
    bool connect(DzBufferedTransport& transport) override;

    // ---- engine callbacks: forwarded to the upstream transport in the cookie ----
    // Id 0: the transport hears id 0 and its onDisconnect; the cookie stays null.
    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool isSecure,
                   ArMessagePtr& message) override;
    // The transport's onConnectionReady (it sends what was written before); true.
    bool onConnectionReady(ArObjectPtr& cookie) override;
    void onDisconnect(ArObjectPtr& cookie) override;
    // An empty cookie answers false.
    bool queueRead(ArObjectPtr& cookie) override;
    bool queueWrite(ArObjectPtr& cookie) override;
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override;
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override;
    // A failed check; null.
    ArTransportPtr createTransport() override;
    // false: the upstream connection goes with its client, not by the idle sweep.
    bool isIdle(ArObjectPtr& cookie, int64_t idleSeconds, int timeoutSeconds) override;

    // Thread settings of Server/ResourceLimits/Connector/HTTPCache, then the connector's
    // init; false (after a failed check) when it does not run.
    bool start() override;
    bool stop() override;

protected:
    // The TLS client context of the process (SSLSupport); null without TLS support or when
    // the context could not be made.
    virtual void* clientContext();

private:
    ArStringA m_host;
    int m_port;
    bool m_tls;
};
