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

ArTransportPtr ArChannel::swapTransport(const ArTransportPtr& transport)
{
    ArTransportPtr previous;
    {
        ScopedMutexLock lock(&m_lock);
        previous = m_transport;
        m_transport = transport;
    }
    return previous;
}
