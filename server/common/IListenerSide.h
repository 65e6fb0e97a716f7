// IListenerSide: what the root needs of a protocol adaptor to register its listening
// endpoints (QrvRoot::addListener). The adaptor makes an endpoint per resolved address, says
// which socket settings its listeners use, and takes the endpoints that listen into its
// listener list. Called on the main thread during start-up.
#pragma once

#include "server/common/IListenerEndpoint.h"

class ArString;
class SockAddrStore;

class IListenerSide {
public:
    virtual ~IListenerSide() = default;

    // A new endpoint for one address of `host` (a TLS bridge when `secure`, else a stream
    // one); `context` is an opaque TLS context or null. Never null.
    virtual IListenerEndpoint* makeEndpoint(const ArString& host, int port, const SockAddrStore& address,
                                            bool secure, void* context) = 0;
    // The adaptor's socket settings for listening sockets.
    virtual ArListenerSocketSettings listenerSocketSettings() = 0;
    // Takes ownership of an endpoint whose listening socket was made.
    virtual void adoptEndpoint(IListenerEndpoint* endpoint) = 0;
};
