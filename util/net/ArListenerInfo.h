// ArListenerInfo: one listening endpoint of a protocol adaptor.
//
// The host text and port as configured, one resolved address of the host, the endpoint's own
// comm bridge (a secure one from ArSecureBridgeFactory for a secure endpoint, else a stream
// bridge), the TLS context kept for a secure endpoint, the accept-rate limiter of its listener
// thread and the flags that thread sets. A record is shared between the adaptor and the start
// record of its listener thread (std::shared_ptr): whoever lets go last frees it, so an
// adaptor that gives up on a thread still in its loop never frees memory the thread uses.
//
// Threads: the listener thread writes the flags; the adaptor's starting and stopping thread
// reads them and calls closeListener and the limiter's stop.
#pragma once

#include "util/core/ArString.h"
#include "util/net/ArAcceptLimiter.h"
#include "util/net/SockAddrStore.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ArCommBridge;

class ArListenerInfo {
public:
    // Copies the address; creates the bridge; all flags clear. The TLS context is kept only
    // for a secure endpoint.
    ArListenerInfo(const ArString& host, int port, const SockAddrStore& address, bool secure,
                   void* tlsContext);
    ArListenerInfo(const ArListenerInfo&) = delete;
    ArListenerInfo& operator=(const ArListenerInfo&) = delete;
    // Deletes the bridge (which closes the listening socket).
    virtual ~ArListenerInfo();

    // Makes the listening socket on the record's address with the given socket settings
    // (ArCommBridge::createListener). False with `errorText` set on failure.
    bool createListener(ArString& errorText, int sendBufferSize, int receiveBufferSize, uint8_t diffServ,
                        uint8_t diffServMask, int backlog);
    // Closes the listening socket, which wakes the listener thread out of accept.
    void closeListener();

    // "host:port", or the port alone when the host text is empty.
    ArString endpointText() const;

    ArCommBridge* getBridge() const { return m_bridge; }
    const ArString& getHost() const { return m_host; }
    int getPort() const { return m_port; }
    const SockAddrStore& getAddress() const { return m_address; }
    bool isSecure() const { return m_secure; }
    void* getTlsContext() const { return m_tlsContext; }
    ArAcceptLimiter& limiter() { return m_limiter; }

    // Set while the listener thread is in its accept loop.
    std::atomic<bool> m_listening{false};
    // Set the first time the thread starts listening.
    std::atomic<bool> m_hasListened{false};
    // Set when a thread ended without the record ever having listened.
    std::atomic<bool> m_failed{false};
    // Listener threads of the record running now (a restart starts the next before the
    // current one ends).
    std::atomic<int> m_threads{0};

private:
    ArCommBridge* m_bridge;
    ArString m_host;
    int m_port;
    SockAddrStore m_address;
    bool m_secure;
    void* m_tlsContext;
    ArAcceptLimiter m_limiter;
};

using ArListenerInfoPtr = std::shared_ptr<ArListenerInfo>;
