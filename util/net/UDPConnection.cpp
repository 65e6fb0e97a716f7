/*
 * Layers datagram traffic on the base connection's request records and socket helpers. An
 * addressed asynchronous write stores its destination in the write record and then goes through
 * the inherited writeAsync; a read fills the read record and calls issueRequest itself. The
 * synchronous forms skip the records and pass the address straight to the base helpers.
 */
#include "util/net/UDPConnection.h"

#include "util/core/ArReport.h"
#include "util/platform/ArSocketCalls.h"

#include <cerrno>
#include <sys/socket.h>

UDPConnection::UDPConnection(int family, bool broadcast) : ArConnection(family), m_broadcast(broadcast)
{
    const int fd = arplatform::openSocket(family, SOCK_DGRAM, 0);
    if (fd == -1)
        return;
    setSocket(fd);
    if (m_broadcast) {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            m_broadcast = false;
            if (arreport::verboseLevel() == 4)
                arreport::trace(u"Failed to set broadcast option!!!");
        }
    }
}

UDPConnection::~UDPConnection()
{
    close();
}

bool UDPConnection::isOrdinaryGatherFailure(int code)
{
    return code == ECONNRESET || code == EBADF || code == ENOTSOCK || code == ECONNABORTED;
}

bool UDPConnection::readAsync(void* area, uint32_t length)
{
    ArIORequest& r = readRequest();
    // Marked before issuing, because a failed issueRequest clears the mark again; setting it
    // afterwards would leave a failed read looking pending.
    r.m_readPending.store(1, std::memory_order_release);
    const int length0 = peerAddress().GetLength();
    // A zero length would select the stream form, so a connection with no peer address yet gets
    // 16, while a peer length of 28 stays 28.
    r.m_addressLength = length0 == 0 ? 16 : length0;
    r.m_single.iov_base = area;
    r.m_single.iov_len = length;
    return issueRequest(r);
}

void UDPConnection::addressWrite(const SockAddrStore& destination)
{
    ArIORequest& r = writeRequest();
    r.m_address = destination;
    r.m_addressLength = destination.GetLength();
}

bool UDPConnection::writeAsyncTo(const void* area, uint32_t length, const SockAddrStore& destination)
{
    addressWrite(destination);
    return writeAsync(area, length);
}

bool UDPConnection::writeAsyncTo(ArGatherBuffer& data, const SockAddrStore& destination)
{
    addressWrite(destination);
    return writeAsync(data);
}

bool UDPConnection::writeAsyncTo(ArBuffer& data, const SockAddrStore& destination)
{
    addressWrite(destination);
    return writeAsync(data);
}

bool UDPConnection::issueRequest(ArIORequest& request)
{
    // The stream path issues datagrams too: a record with an address length uses
    // recvfrom/sendmsg with the record's address, one without falls back to the stream form.
    if (ArConnection::issueRequest(request))
        return true;
    // Only the failing direction is undone: when a write fails, a read in flight keeps its pending
    // byte and its handle reference.
    if (request.m_kind == ArIORequest::kWrite) {
        request.m_writePending.store(0, std::memory_order_release);
        releaseWriteHandle();
    } else {
        request.m_readPending.store(0, std::memory_order_release);
        releaseReadHandle();
    }
    return false;
}

int UDPConnection::readSyncFrom(void* area, uint32_t length, SockAddrStore& from)
{
    const int fd = getSocket();
    if (fd == -1)
        return 0;
    // A length of exactly kMaxIoLength still passes; one byte more trips the check and reads
    // nothing.
    if (length > kMaxIoLength) {
        AR_CHECK_FAILED();
        return 0;
    }
    return recvWaiting(fd, area, length, &from);
}

int UDPConnection::writeSyncTo(const void* data, uint32_t length, const SockAddrStore& to)
{
    const int fd = getSocket();
    // An empty datagram is not sent: zero length answers 0, just as a missing socket does.
    if (fd == -1 || length == 0)
        return 0;
    if (length > kMaxIoLength) {
        AR_CHECK_FAILED();
        return 0;
    }
    return sendAll(fd, static_cast<const uint8_t*>(data), length, &to);
}

int UDPConnection::writeSyncTo(ArGatherBuffer& data, const SockAddrStore& to)
{
    return sendGather(data, &to, u"UDPConnection::writeSync", &UDPConnection::isOrdinaryGatherFailure);
}

int UDPConnection::writeSyncTo(ArBuffer& data, const SockAddrStore& to)
{
    const uint32_t length = data.length();
    const int n = writeSyncTo(data.beginPtr(), length, to);
    // After a result of 0 or less the buffer keeps its data, so the caller can send it again.
    if (n > 0)
        data.addBegin(static_cast<uint32_t>(n));
    return n;
}

bool UDPConnection::canSendFile() const
{
    return false;
}
