/*
 * Forwards reads and writes to the engine under the connection id until a disconnect or detach
 * sets that id to 0, after which they return false. Only the id is atomic; the engine pointer is
 * set at construction and not changed here, so the engine must outlive this object's use of it.
 */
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
    // Loaded once so that the test and the call use the same id, even when detach clears the
    // member in between.
    const unsigned id = m_connectionId.load();
    if (m_owner == nullptr || id == 0)
        return false;
    return m_owner->readAsync(id);
}

void ArNullTransport::onReadComplete(ArBuffer&, unsigned)
{
    // No read is queued again from here, so a completion that arrives by mistake does not start a
    // read loop.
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
    const unsigned id = m_connectionId.load();
    if (m_owner == nullptr || id == 0)
        return false;
    return m_owner->writeAsync(id, data);
}

bool ArNullTransport::writeBuffer(const ArBuffer& data)
{
    const unsigned id = m_connectionId.load();
    if (m_owner == nullptr || id == 0)
        return false;
    ArBuffer copy(data);
    return m_owner->writeAsync(id, copy);
}

bool ArNullTransport::onSpareEvent()
{
    return false;
}
