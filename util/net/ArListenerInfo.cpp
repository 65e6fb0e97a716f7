/*
 * Ties one listening endpoint to a bridge picked by its secure flag, and passes the opening and
 * closing of the listener on to that bridge. The record owns the bridge from construction until
 * its destructor deletes it, so a pointer from getBridge must not outlive the record.
 */
#include "util/net/ArListenerInfo.h"

#include "util/net/ArCommBridge.h"
#include "util/net/ArSecureBridgeFactory.h"

ArListenerInfo::ArListenerInfo(const ArString& host, int port, const SockAddrStore& address, bool secure,
                               void* tlsContext)
    : m_bridge(ArSecureBridgeFactory::makeFor(secure)), m_host(host), m_port(port), m_address(address),
      m_secure(secure), m_tlsContext(secure ? tlsContext : nullptr)
{
}

ArListenerInfo::~ArListenerInfo()
{
    delete m_bridge;
}

bool ArListenerInfo::createListener(ArString& errorText, int sendBufferSize, int receiveBufferSize,
                                    uint8_t diffServ, uint8_t diffServMask, int backlog)
{
    return m_bridge->createListener(m_address, errorText, sendBufferSize, receiveBufferSize, diffServ,
                                    diffServMask, backlog);
}

void ArListenerInfo::closeListener()
{
    m_bridge->closeListener();
}

ArString ArListenerInfo::endpointText() const
{
    ArString text;
    // Host "web" with port 8080 gives "web:8080"; an empty host gives "8080", without a colon.
    if (!m_host.isEmpty()) {
        text += m_host;
        text += u':';
    }
    text += ArString::fromInt(m_port);
    return text;
}
