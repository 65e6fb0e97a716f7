/*
 * Guards a connection's transport with one lock, so that replacing it and disconnecting happen in
 * a definite order.
 */
#include "server/httpcache/ArChannel.h"

#include "util/thread/ScopedMutexLock.h"

ArChannel::ArChannel(const ArTransportPtr& transport, bool secure) : m_transport(transport), m_secure(secure)
{
}

ArChannel::~ArChannel() = default;

ArTransportPtr ArChannel::transport()
{
    ScopedMutexLock lock(&m_lock);
    return m_transport;
}

bool ArChannel::replaceTransport(const ArTransportPtr& expected, const ArTransportPtr& next)
{
    ArTransportPtr previous;
    {
        ScopedMutexLock lock(&m_lock);
        // Compared by identity, so of two callers expecting the same transport only the first
        // succeeds.
        if (m_disconnected || m_transport.get() != expected.get())
            return false;
        previous = m_transport;
        m_transport = next;
    }
    // The replaced transport may go here, outside the lock.
    return true;
}

ArTransportPtr ArChannel::disconnect()
{
    ScopedMutexLock lock(&m_lock);
    // The transport is kept, so transport() still answers it after the disconnect.
    m_disconnected = true;
    return m_transport;
}
