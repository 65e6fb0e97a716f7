// IListenerEndpoint: one listening endpoint (a host's resolved address and port) with the
// socket bridge that will listen on it. Made by an IListenerSide, handed back to it once its
// listening socket exists, deleted by its maker's owner otherwise.
#pragma once

#include "util/net/SockAddrStore.h"

#include <cstdint>

class ArString;

// The socket settings of the adaptor a listening socket is made with.
struct ArListenerSocketSettings {
    int sendBufferSize = 0;
    int receiveBufferSize = 0;
    uint8_t diffServ = 0;
    uint8_t diffServMask = 0;
    int listenBacklog = 20;
};

class IListenerEndpoint {
public:
    virtual ~IListenerEndpoint() = default;

    // Makes the listening socket on `address` with the settings. False on failure, with the
    // reason in `errorText`.
    virtual bool createListener(const SockAddrStore& address, ArString& errorText,
                                const ArListenerSocketSettings& settings) = 0;
};
