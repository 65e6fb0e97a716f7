#include "server/ArNullTransport.h"

#include "util/core/ArBuffer.h"
#include "util/core/ArReport.h"
#include "util/net/ArGatherBuffer.h"
#include "util/net/IAsyncIO.h"

ArNullTransport::ArNullTransport(unsigned connectionId, IAsyncIO* owner)
    : m_connectionId(connectionId), m_owner(owner)
{
}

ArNullTransport::~ArNullTransport() = default;

bool ArNullTransport::isNull()
{
    return true;
}

void ArNullTransport::setConnectionId(unsigned) {}

bool ArNullTransport::onDisconnect()
{
    return detach();
}

bool ArNullTransport::detach()
{
    m_connectionId = 0;
    return true;
}

bool ArNullTransport::queueRead()
{
    if (m_owner == nullptr || m_connectionId == 0)
        return false;
    return m_owner->readAsync(m_connectionId);
}

void ArNullTransport::onReadComplete(ArBuffer&, unsigned)
{
    AR_CHECK_FAILED();
}

bool ArNullTransport::queueWrite()
{
    AR_CHECK_FAILED();
    return false;
}

void ArNullTransport::onWriteComplete(unsigned) {}

bool ArNullTransport::writeGather(ArGatherBuffer& data)
{
    if (m_owner == nullptr || m_connectionId == 0)
        return false;
    return m_owner->writeAsync(m_connectionId, data);
}

bool ArNullTransport::writeBuffer(const ArBuffer& data)
{
    if (m_owner == nullptr || m_connectionId == 0)
        return false;
    ArBuffer copy(data);
    return m_owner->writeAsync(m_connectionId, copy);
}

bool ArNullTransport::onSpareEvent()
{
    return false;
}
