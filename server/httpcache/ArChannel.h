// ArChannel: the engine's cookie for one client connection of the HTTP cache listener.
//
// It holds the connection's transport (first the placeholder, then the caching transport) and
// whether the connection came in on a TLS listener. The transport is swapped once, under a
// small lock, and every reader takes a counted copy: a disconnect or the idle sweep may ask
// for the transport while the first read completion replaces it.
#pragma once

#include "util/core/ArObject.h"
#include "util/net/ArTransport.h"
#include "util/thread/ArThreadOnlyMutex.h"

class ArChannel : public ArObject {
public:
    ArChannel(const ArTransportPtr& transport, bool secure);
    ~ArChannel() override;

    // A counted copy of the current transport.
    ArTransportPtr transport();
    // Puts `transport` in place and answers the one it replaced.
    ArTransportPtr swapTransport(const ArTransportPtr& transport);
    bool isSecure() const { return m_secure; }

private:
    ArThreadOnlyMutex m_lock;
    ArTransportPtr m_transport;
    const bool m_secure;
};

AR_DECLARE_PTR(ArChannel);
