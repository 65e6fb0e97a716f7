// ArChannel: the engine's cookie for one client connection of the HTTP cache listener.
//
// It holds the connection's transport (first the placeholder, then the caching transport) and
// whether the connection came in on a TLS listener. The transport is replaced once, under a
// small lock, and every reader takes a counted copy: a disconnect or the idle sweep may ask
// for the transport while the first read completion replaces it. The same lock orders the
// replacement against the disconnect, so that the transport in place when the disconnect
// comes is the one that hears it, and none is put in place after it.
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
    // Puts `next` in place of `expected`. False, changing nothing, when another transport is
    // in place or the channel was disconnected.
    bool replaceTransport(const ArTransportPtr& expected, const ArTransportPtr& next);
    // Marks the channel disconnected and answers the transport in place (the one to tell).
    ArTransportPtr disconnect();
    bool isSecure() const { return m_secure; }

private:
    ArThreadOnlyMutex m_lock;
    ArTransportPtr m_transport;
    bool m_disconnected = false;
    const bool m_secure;
};

AR_DECLARE_PTR(ArChannel);
