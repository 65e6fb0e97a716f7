#include "server/common/DzBufferedTransport.h"

#include "server/common/IRoot.h"
#include "util/core/ArReport.h"
#include "util/core/ArSegments.h"
#include "util/core/ArTime.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/IAsyncIO.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <cerrno>
#include <sys/uio.h>
#include <utility>

DzBufferedTransport::DzBufferedTransport(IAsyncIO* owner, bool secure) : m_owner(owner), m_secure(secure) {}

DzBufferedTransport::~DzBufferedTransport() = default;

void DzBufferedTransport::setPeer(const DzBufferedTransportPtr& peer)
{
    ScopedMutexLock lock(&m_bufferLock);
    m_peer = peer;
}

void DzBufferedTransport::startPending(ArGatherBuffer& into)
{
    ArSegmentsPool* pool = nullptr;
    if (auto* engine = dynamic_cast<ArAsyncIO*>(m_owner))
        pool = engine->getSegmentsPool();
    into.attach(ArSegmentsPtr(kTableEntries, pool));
}

void DzBufferedTransport::closeRangeLocked()
{
    m_pendingRange.clear();
    m_rangeOpen = false;
    if (m_afterRange.total() > 0)
        m_pending.transfer(m_afterRange);
    else
        m_afterRange.reset();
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
        const bool wasEmpty = !hasPendingLocked();
        append();
        due = wasEmpty && m_id.load() != 0;
        if ((!due || m_writeInFlight.load()) && producer &&
            m_pending.total() + m_afterRange.total() > m_highWaterMark.load()) {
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
        ArGatherBuffer& target = writeTarget();
        if (!target.table())
            startPending(target);
        if (data.length() > 0)
            target.appendMemory(data);
    });
}

void DzBufferedTransport::write(ArGatherBuffer& data, DzBufferedTransport* producer)
{
    appendPending(producer, [&] {
        ArGatherBuffer& target = writeTarget();
        if (!target.table() && data.table())
            target.transfer(data);
        else {
            if (!target.table())
                startPending(target);
            if (data.total() > 0)
                target.appendGather(data);
        }
    });
}

bool DzBufferedTransport::writeFile(ArGatherBuffer& pieces, ArFileRange& range)
{
    bool taken = false;
    bool refused = false;
    appendPending(nullptr, [&] {
        // One range at a time: the owner queues the next once the last one completed.
        if (m_rangeOpen) {
            refused = true;
            return;
        }
        if (pieces.total() > 0) {
            if (!m_pending.table() && pieces.table())
                m_pending.transfer(pieces);
            else {
                if (!m_pending.table())
                    startPending(m_pending);
                m_pending.appendGather(pieces);
            }
        }
        if (!range.isEmpty()) {
            m_pendingRange.take(range);
            m_rangeOpen = true;
        }
        taken = true;
    });
    if (refused)
        AR_CHECK_FAILED();
    return taken;
}

DzBufferedTransport::FileRangeOutcome DzBufferedTransport::takeFileRangeOutcome(unsigned bytes)
{
    ScopedMutexLock lock(&m_flushLock);
    FileRangeOutcome outcome;
    if (!m_flight.carries)
        return outcome;
    outcome.carried = true;
    if (m_flight.byFile) {
        // The engine completes a write only once its pieces are all out, so what is above
        // them came from the file.
        outcome.fileBytes = bytes > m_flight.pieceBytes ? bytes - m_flight.pieceBytes : 0;
        outcome.shortRange = outcome.fileBytes < m_flight.fileBytes;
        outcome.finished = true;
    } else {
        outcome.fileBytes = m_flight.fileBytes;
        outcome.shortRange = m_flight.shortRead;
        outcome.finished = m_flight.lastPart || m_flight.shortRead;
    }
    m_flight = Flight();
    return outcome;
}

bool DzBufferedTransport::canSendFile()
{
    int known = m_fileSends.load();
    if (known < 0) {
        const unsigned id = m_id.load();
        if (id == 0)
            return false;
        known = m_owner->canSendFile(id) ? 1 : 0;
        m_fileSends.store(known);
    }
    return known == 1;
}

uint32_t DzBufferedTransport::readRange(const ArFileRange& range, ArGatherBuffer& out, bool& ended)
{
    ArMemoryPool* pool = nullptr;
    if (auto* engine = dynamic_cast<ArAsyncIO*>(m_owner))
        pool = engine->getLargePool();
    const uint32_t want = std::min(range.m_length, kReadRangeBytes);
    ArMemoryPtr blocks[kReadBlocks];
    iovec parts[kReadBlocks];
    uint32_t count = 0;
    for (uint32_t at = 0; at < want; at += kReadBlockSize, ++count) {
        blocks[count] = ArMemoryPtr(kReadBlockSize, pool);
        parts[count].iov_base = blocks[count]->data();
        parts[count].iov_len = std::min(kReadBlockSize, want - at);
    }
    ssize_t n;
    do {
        n = ::preadv(range.m_fd, parts, static_cast<int>(count), static_cast<off_t>(range.m_offset));
    } while (n < 0 && errno == EINTR);
    // A read error ends the range as the end of the file does.
    const uint32_t got = n > 0 ? static_cast<uint32_t>(n) : 0;
    ended = got < want;
    if (got > 0 && !out.table())
        startPending(out);
    for (uint32_t i = 0, left = got; i < count && left > 0; ++i) {
        const uint32_t length = std::min(left, static_cast<uint32_t>(parts[i].iov_len));
        out.appendMemory(ArBuffer(blocks[i].get(), 0, length));
        left -= length;
    }
    return got;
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
        pending = hasPendingLocked();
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
    bool rangeSeen;
    bool small;
    {
        ScopedMutexLock lock(&m_bufferLock);
        rangeSeen = m_rangeOpen;
        small = m_pendingRange.m_length <= kSmallRangeBytes;
    }
    // Asked outside the buffer lock; a range that appears meanwhile waits for the next send.
    const bool byFile = rangeSeen && !small && canSendFile();
    ArGatherBuffer out;
    ArFileRange range;
    ArFileRange toRead;
    DzBufferedTransportPtr producer;
    {
        ScopedMutexLock lock(&m_bufferLock);
        if (m_pending.total() > 0)
            out.transfer(m_pending);
        if (rangeSeen && byFile) {
            range.take(m_pendingRange);
            closeRangeLocked();
        } else if (rangeSeen) {
            // Read outside the lock; the range stays open, so writes meanwhile go behind it.
            toRead.m_owner = m_pendingRange.m_owner;
            toRead.m_fd = m_pendingRange.m_fd;
            toRead.m_offset = m_pendingRange.m_offset;
            toRead.m_length = m_pendingRange.m_length;
        } else if (out.total() == 0) {
            producer = std::move(m_pausedProducer);
        }
    }
    Flight flight;
    if (rangeSeen) {
        flight.carries = true;
        flight.byFile = byFile;
        flight.pieceBytes = out.total();
        if (byFile) {
            flight.fileBytes = range.m_length;
        } else {
            bool ended = false;
            flight.fileBytes = readRange(toRead, out, ended);
            ScopedMutexLock lock(&m_bufferLock);
            if (m_rangeOpen) {
                m_pendingRange.m_offset += flight.fileBytes;
                m_pendingRange.m_length -= std::min(m_pendingRange.m_length, flight.fileBytes);
                flight.shortRead = ended && m_pendingRange.m_length > 0;
                if (ended || m_pendingRange.m_length == 0) {
                    flight.lastPart = true;
                    closeRangeLocked();
                }
            }
        }
    }
    if (rangeSeen || out.total() > 0) {
        m_flight = flight;
        m_writeInFlight.store(true);
        // A refused write leaves the flag set: the engine closes the connection. A range
        // that ended with nothing read still goes out as an empty write, so that its end
        // comes to the owner as a completion.
        if (byFile)
            m_owner->writeAsync(m_id.load(), out, range);
        else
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
    // Nothing can send it any more; let the blocks and the file go now rather than with the
    // transport.
    m_pending.clear();
    m_pendingRange.clear();
    m_rangeOpen = false;
    m_afterRange.clear();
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
    m_flight = Flight();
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
    return m_pending.total() + m_afterRange.total();
}

bool DzBufferedTransport::hasPendingRange()
{
    ScopedMutexLock lock(&m_bufferLock);
    return m_rangeOpen;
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
