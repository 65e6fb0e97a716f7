#include "server/common/DzBufferedTransport.h"

#include "server/common/IRoot.h"
#include "util/core/ArReport.h"
#include "util/core/ArSegments.h"
#include "util/core/ArTime.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/IAsyncIO.h"
#include "util/thread/ScopedMutexLock.h"

#include <utility>

DzBufferedTransport::DzBufferedTransport(IAsyncIO* owner, bool secure) : m_owner(owner), m_secure(secure) {}

DzBufferedTransport::~DzBufferedTransport() = default;

void DzBufferedTransport::setPeer(const DzBufferedTransportPtr& peer)
{
    ScopedMutexLock lock(&m_bufferLock);
    m_peer = peer;
}

void DzBufferedTransport::startPending()
{
    ArSegmentsPool* pool = nullptr;
    if (auto* engine = dynamic_cast<ArAsyncIO*>(m_owner))
        pool = engine->getSegmentsPool();
    m_pending.attach(ArSegmentsPtr(kTableEntries, pool));
}

template <class Append>
void DzBufferedTransport::appendPending(DzBufferedTransport* producer, const Append& append)
{
    if (m_writeState.load() == kDetached)
        return;
    bool due = false;
    {
        ScopedMutexLock lock(&m_bufferLock);
        if (m_writeState.load() == kDetached)
            return;
        // A send is due for the first bytes onto an empty output; later ones ride along with
        // the send or write already under way. Output that waits behind a write in flight
        // counts against the high-water mark even when it was due.
        const bool wasEmpty = m_pending.total() == 0;
        append();
        due = wasEmpty && m_id.load() != 0;
        if ((!due || m_writeInFlight.load()) && producer && m_pending.total() > m_highWaterMark.load()) {
            producer->pauseReads();
            m_pausedProducer = producer;
        }
    }
    if (due)
        flush(0);
}

void DzBufferedTransport::write(const ArBuffer& data, DzBufferedTransport* producer)
{
    appendPending(producer, [&] {
        if (!m_pending.table())
            startPending();
        if (data.length() > 0)
            m_pending.appendMemory(data);
    });
}

void DzBufferedTransport::write(ArGatherBuffer& data, DzBufferedTransport* producer)
{
    appendPending(producer, [&] {
        if (!m_pending.table() && data.table())
            m_pending.transfer(data);
        else {
            if (!m_pending.table())
                startPending();
            if (data.total() > 0)
                m_pending.appendGather(data);
        }
    });
}

void DzBufferedTransport::notSupported()
{
    AR_CHECK_FAILED();
}

int DzBufferedTransport::closeWhenDrained()
{
    int32_t expected = kOpen;
    if (!m_writeState.compare_exchange_strong(expected, kCloseWhenDrained))
        return expected;
    flush(0);
    return 0;
}

int DzBufferedTransport::closeIfDrained()
{
    // Under the flush lock, so that a send that has taken the pending output but not yet set
    // the in-flight flag is not taken for a drained transport.
    ScopedMutexLock flushLock(&m_flushLock);
    bool pending;
    {
        ScopedMutexLock lock(&m_bufferLock);
        pending = m_pending.total() > 0;
    }
    if (pending || m_writeInFlight.load())
        return 0;
    int32_t expected = kCloseWhenDrained;
    if (!m_writeState.compare_exchange_strong(expected, kClosing))
        return 0;
    return close() ? 1 : 0;
}

void DzBufferedTransport::pauseReads()
{
    ScopedMutexLock lock(&m_readLock);
    if (m_readState == kIdle)
        m_readState = kPaused;
    else if (m_readState == kReading)
        m_readState = kPausedReading;
}

void DzBufferedTransport::resumeReads()
{
    bool issue = false;
    {
        ScopedMutexLock lock(&m_readLock);
        if (m_readState == kPaused)
            m_readState = kIdle;
        else if (m_readState == kPausedReading)
            m_readState = kReading;
        if (m_readState == kIdle) {
            // Inside a read completion the engine still counts the old read as pending (a
            // read issued now would be taken for that one and never run); its queueRead
            // follows and issues the next read.
            if (m_inReadCompletion)
                return;
            m_readState = kReading;
            issue = true;
        }
    }
    const unsigned id = m_id.load();
    if (id == 0) {
        if (issue)
            revertRead();
        return;
    }
    if (!issue)
        return;
    if (m_owner->readAsync(id))
        return;
    revertRead();
    // Nobody else would close a connection whose read could not be issued.
    close();
}

void DzBufferedTransport::revertRead()
{
    ScopedMutexLock lock(&m_readLock);
    m_readState = m_readState == kPausedReading ? kPaused : kIdle;
}

void DzBufferedTransport::flush(uint64_t delayMs)
{
    ScopedMutexLock lock(&m_flushLock);
    if (m_id.load() != 0 && !m_writeInFlight.load() && delayMs == 0) {
        // A send due now goes out on this thread: a hand-off to the pool per block costs more
        // than the write. The engine never completes a write inside the call that issued it.
        IRoot* root = qrvRoot();
        if (m_sendSchedule >= 0 && root)
            root->cancelAPC(m_sendSchedule);
        send();
    } else if (m_id.load() != 0 && !m_writeInFlight.load() && m_sendSchedule != kSendQueued) {
        const int64_t now = arGetTickMs();
        const int64_t due = now + static_cast<int64_t>(delayMs);
        if (m_sendSchedule == kNoSend || due < m_flushDeadline) {
            IRoot* root = qrvRoot();
            bool go = true;
            if (m_sendSchedule >= 0) {
                if (root && root->cancelAPC(m_sendSchedule))
                    m_sendSchedule = kNoSend;
                else
                    go = false;
            }
            if (go) {
                m_flushDeadline = due;
                const int result = root ? root->queueAPC(&sendApc, ArObjectPtr(this), nullptr, delayMs) : -1;
                if (result == kSendQueued || result >= 0) {
                    m_sendSchedule = result;
                } else {
                    // A stopping or missing pool would leave the output unsent for good.
                    m_sendSchedule = kNoSend;
                    send();
                }
            }
        }
    }
    closeIfDrained();
}

void DzBufferedTransport::sendApc(ArObjectPtr& object, void*)
{
    if (auto* transport = static_cast<DzBufferedTransport*>(object.get()))
        transport->send();
}

void DzBufferedTransport::send()
{
    ScopedMutexLock flushLock(&m_flushLock);
    m_sendSchedule = kNoSend;
    if (m_id.load() == 0 || m_writeInFlight.load())
        return;
    ArGatherBuffer out;
    DzBufferedTransportPtr producer;
    {
        ScopedMutexLock lock(&m_bufferLock);
        if (m_pending.total() > 0)
            out.transfer(m_pending);
        else
            producer = std::move(m_pausedProducer);
    }
    if (out.total() > 0) {
        m_writeInFlight.store(true);
        // A refused write leaves the flag set: the engine closes the connection.
        m_owner->writeAsync(m_id.load(), out);
        return;
    }
    if (producer)
        producer->resumeReads();
}

bool DzBufferedTransport::close()
{
    const unsigned id = m_id.load();
    return id != 0 && m_owner->close(id, true);
}

void DzBufferedTransport::setConnectionId(unsigned id)
{
    ScopedMutexLock lock(&m_bufferLock);
    m_id.store(id);
}

void DzBufferedTransport::onConnectionReady()
{
    flush(0);
}

bool DzBufferedTransport::onDisconnect()
{
    DzBufferedTransportPtr producer;
    DzBufferedTransportPtr peer;
    {
        ScopedMutexLock lock(&m_bufferLock);
        producer = std::move(m_pausedProducer);
        peer = std::move(m_peer);
    }
    if (producer)
        producer->resumeReads();
    if (peer)
        peer->closeWhenDrained();
    return detach();
}

bool DzBufferedTransport::detach()
{
    ScopedMutexLock lock(&m_bufferLock);
    m_id.store(0);
    m_writeState.exchange(kDetached);
    // Nothing can send it any more; let the blocks go now rather than with the transport.
    m_pending.clear();
    return true;
}

bool DzBufferedTransport::queueRead()
{
    int32_t before;
    {
        ScopedMutexLock lock(&m_readLock);
        m_inReadCompletion = false;
        before = m_readState;
        if (before == kIdle)
            m_readState = kReading;
    }
    if (before == kIdle) {
        if (m_owner->readAsync(m_id.load()))
            return true;
        revertRead();
        return false;
    }
    // A close asked for once the output drains comes from the drain, never over unsent
    // output; a close already under way is the engine's to finish.
    const int32_t writeState = m_writeState.load();
    return writeState == kOpen || writeState == kCloseWhenDrained;
}

void DzBufferedTransport::onReadComplete(ArBuffer& data, unsigned)
{
    {
        ScopedMutexLock lock(&m_readLock);
        if (m_readState == kReading)
            m_readState = kIdle;
        else if (m_readState == kPausedReading)
            m_readState = kPaused;
        m_inReadCompletion = true;
    }
    DzBufferedTransportPtr peer;
    {
        ScopedMutexLock lock(&m_bufferLock);
        peer = m_peer;
    }
    if (peer)
        peer->write(data, this);
}

void DzBufferedTransport::onWriteComplete(unsigned)
{
    ScopedMutexLock lock(&m_flushLock);
    m_writeInFlight.store(false);
    flush(0);
}

bool DzBufferedTransport::writeGather(ArGatherBuffer&)
{
    AR_CHECK_FAILED();
    return false;
}

bool DzBufferedTransport::writeBuffer(const ArBuffer&)
{
    AR_CHECK_FAILED();
    return false;
}

bool DzBufferedTransport::onSpareEvent()
{
    AR_CHECK_FAILED();
    return true;
}

bool DzBufferedTransport::isIdle(int64_t, int)
{
    return true;
}

int32_t DzBufferedTransport::getReadState()
{
    ScopedMutexLock lock(&m_readLock);
    return m_readState;
}

uint32_t DzBufferedTransport::getPendingBytes()
{
    ScopedMutexLock lock(&m_bufferLock);
    return m_pending.total();
}

int DzBufferedTransport::getSendSchedule()
{
    ScopedMutexLock lock(&m_flushLock);
    return m_sendSchedule;
}

ArSegmentsPool* DzBufferedTransport::getPendingTablePool()
{
    ScopedMutexLock lock(&m_bufferLock);
    return m_pending.table() ? m_pending.table()->pool() : nullptr;
}
