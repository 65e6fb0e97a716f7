// ArHttpCacheTransportUpstream: the upstream half of a caching transport, a buffered
// transport whose reads go to the caching transport's reply parser.
//
// It holds its client transport from construction until its onDisconnect, which tells the
// client to close once the client's output is written (how the end of the upstream ends
// the client connection).
#pragma once

#include "server/common/DzBufferedTransport.h"
#include "util/core/ArPtr.h"
#include "util/thread/ArThreadOnlyMutex.h"

class ArHttpCacheTransport;

class ArHttpCacheTransportUpstream : public DzBufferedTransport {
public:
    // `owner` serves the upstream connection; `client` is held until onDisconnect.
    ArHttpCacheTransportUpstream(IAsyncIO* owner, ArHttpCacheTransport* client);
    ~ArHttpCacheTransportUpstream() override;

    // The read is marked complete, then the bytes go to the client transport's server side.
    void onReadComplete(ArBuffer& data, unsigned bytes) override;
    // The buffered transport's onDisconnect, then the client closes when drained.
    bool onDisconnect() override;
    // Lets go of the client (its own disconnect).
    void dropClient();

private:
    ArObjectPtr takeClient();

    ArThreadOnlyMutex m_clientLock;
    ArObjectPtr m_client;
};
