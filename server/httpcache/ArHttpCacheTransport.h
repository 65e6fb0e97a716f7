// ArHttpCacheTransport: the caching HTTP proxy of one client connection.
//
// A buffered transport toward the client whose caching logic (ArHttpCacheTransportCore)
// parses the client's requests and the upstream's replies. The upstream half is an
// ArHttpCacheTransportUpstream made on the first forwarded request through the connector the
// protocol chooses; each side holds the other and lets go in its onDisconnect, where it also
// asks the other to close once its output is written.
//
// The two halves are not coupled as buffered-transport peers: a peer would receive the raw
// bytes its partner reads, while here the client's bytes go through the request parser and
// the upstream's through the reply parser. What they send each other names the sender as the
// producer, so the receiving side's high-water mark pauses the sender's reads.
//
// Threads: client callbacks on the listener engine's threads, upstream ones on the
// connector engine's; the core's mutex comes before both buffered transports' locks.
#pragma once

#include "server/common/DzBufferedTransport.h"
#include "server/httpcache/ArHttpCacheTransportCore.h"
#include "server/httpcache/IHttpCacheProtocolSide.h"
#include "util/core/ArPtr.h"

class ArHttpCacheTransportUpstream;
AR_DECLARE_PTR(ArHttpCacheTransportUpstream);

class ArHttpCacheTransport : public DzBufferedTransport, private ArHttpCacheTransportCore::Link {
public:
    // `owner` serves the client connection, `secure` is its TLS flag; `protocol` (not owned)
    // chooses the connector and gives the block pools; `hostName` goes into the proxy line;
    // `sessionCookie` names the session cookie (empty: none). Throws std::bad_alloc.
    ArHttpCacheTransport(IHttpCacheProtocolSide* protocol, IAsyncIO* owner, bool secure,
                         const ArString& hostName, const ArString& sessionCookie);
    ~ArHttpCacheTransport() override;

    // The upstream's reads land here (the server side).
    void onServerData(const ArBuffer& data);
    // The upstream connection is gone: drops it; the client closes once its output is written.
    void onServerGone();

    // ---- ITransport ----
    // Traces, then closes the client connection.
    bool close() override;
    // Traces, drops every pair and entry, asks the upstream to close when drained, then the
    // buffered transport's onDisconnect.
    bool onDisconnect() override;
    // The read is marked complete, then the client side parses the new bytes.
    void onReadComplete(ArBuffer& data, unsigned bytes) override;
    // The next range of a stored body, then the buffered transport's completion.
    void onWriteComplete(unsigned bytes) override;

    ArHttpCacheTransportCore& core() { return m_core; }
    // The upstream half; null before the first forwarded request and after it went.
    ArHttpCacheTransportUpstreamPtr upstream();

private:
    // ---- Link ----
    unsigned clientConnectionId() override;
    void writeToClient(const ArBuffer& data, bool fromUpstream) override;
    void writeGatherToClient(ArGatherBuffer& data) override;
    bool canSendFileToClient() override;
    void writeFileToClient(ArGatherBuffer& pieces, ArFileRange& range) override;
    FileRangeOutcome clientFileOutcome(unsigned bytes) override;
    bool connectUpstream() override;
    void writeToUpstream(const ArBuffer& data) override;
    void closeClientWhenDrained() override;
    void pauseClientReads() override;
    void resumeClientReads() override;

    IHttpCacheProtocolSide* const m_protocol;
    ArHttpCacheTransportCore m_core;
    // Guarded by the core's mutex.
    ArHttpCacheTransportUpstreamPtr m_upstream;
};

AR_DECLARE_PTR(ArHttpCacheTransport);
