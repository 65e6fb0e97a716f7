// IHttpCacheConnectorSide: what a caching transport needs from an upstream connector: the
// engine owner that serves the upstream buffered transport, and the connect request.
//
// Implemented by the HTTP cache's upstream connector; faked in tests.
#pragma once

class IAsyncIO;
class DzBufferedTransport;

class IHttpCacheConnectorSide {
public:
    virtual ~IHttpCacheConnectorSide();

    // The engine owner that the upstream transport is made with (its writes and reads go
    // through it once connected).
    virtual IAsyncIO* asyncIO() = 0;
    // Asks for a connection for `transport`; the transport learns the outcome through its
    // ITransport callbacks (an id-0 outcome closes it). False when the request was refused
    // at once.
    virtual bool connect(DzBufferedTransport& transport) = 0;
};
