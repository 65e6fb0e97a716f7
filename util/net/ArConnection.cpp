/*
 * Runs one socket's I/O along two paths. The asynchronous path fills a read or write record, and
 * issueRequest attempts it with non-blocking calls under m_ioMutex; a request that cannot finish
 * stays active until onSocketEvent retries it or shutdownOnce aborts it. Because readiness arrives
 * as edges, m_readReady and m_writeReady remember it between attempts. The synchronous path works
 * on the descriptor directly, without the mutex, and waits in pollOne when the socket has no data
 * or no room. setSocket has to come before attachToCompletionPort, and that before the first
 * asynchronous request.
 */
#include "util/net/ArConnection.h"

#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArNetInfo.h"
#include "util/platform/IoPort.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr int kNetCategory = 263;

bool tracing()
{
    return arreport::verboseLevel() == 4;
}

void traceLine(const ArString& text)
{
    arreport::trace(text.c_str());
}

// POSIX lets the two codes differ, so both are tested even where they share one value.
bool wouldBlock(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

// Failures of sendfile that come from the file rather than the socket: the range ends there,
// as at the end of the file, and the connection stays usable.
bool isFileSideFailure(int code)
{
    switch (code) {
    case EIO:
    case EINVAL:
    case EOVERFLOW:
    case ESPIPE:
    case ENOSYS:
    case EBADF:
    case ENODATA:
    case EISDIR:
        return true;
    default:
        return false;
    }
}

} // namespace

ArConnection::ArConnection(int family) : m_family(family)
{
    // Zeroed apart from the family, so m_peer already answers GetFamily before resolvePeer has
    // run; the failure trace there reads it.
    sockaddr_storage raw{};
    raw.ss_family = static_cast<sa_family_t>(family);
    m_peer.SetRaw(&raw, SockAddrStore::lengthOf(family));
}

ArConnection::~ArConnection() = default;

// ---- request records and the handle ------------------------------------------------------------

bool ArConnection::isReadPending() const
{
    // The acquire load pairs with the release store in readAsync.
    return m_readRequest.m_readPending.load(std::memory_order_acquire) != 0;
}

bool ArConnection::isWritePending() const
{
    return m_writeRequest.m_writePending.load(std::memory_order_acquire) != 0;
}

void ArConnection::setHandle(const ArObjectPtr& handle)
{
    // Null is ignored rather than stored, so a reference is dropped through releaseReadHandle and
    // releaseWriteHandle, which refuse while a request is pending.
    if (handle.isNull())
        return;
    m_readRequest.m_handleRef = handle;
    m_writeRequest.m_handleRef = handle;
}

ArObjectPtr ArConnection::getHandle() const
{
    // setHandle gives both records the same handle, so the read record can answer for the two.
    // After releaseReadHandle the answer comes from an emptied record, even if the write record
    // still holds its reference.
    return m_readRequest.m_handleRef;
}

bool ArConnection::releaseReadHandle()
{
    // A pending read keeps its reference, so the counted handle cannot go away underneath the
    // request. False means that nothing was dropped.
    if (isReadPending())
        return false;
    m_readRequest.m_handleRef.reset();
    return true;
}

bool ArConnection::releaseWriteHandle()
{
    if (isWritePending())
        return false;
    m_writeRequest.m_handleRef.reset();
    return true;
}

// ---- closing --------------------------------------------------------------------------------

void ArConnection::close()
{
    shutdownOnce();
}

void ArConnection::closeSocket()
{
    shutdownOnce();
}

void ArConnection::shutdownOnce()
{
    // The atomic exchange picks one winner among concurrent closers; the others read -1 and leave.
    // It happens before the mutex is taken, so new synchronous calls already see a closed
    // connection while an attempt still holds the lock.
    const int old = m_socket.exchange(-1, std::memory_order_acq_rel);
    if (old == -1)
        return;
    std::lock_guard<std::mutex> guard(m_ioMutex);
    // Set under the mutex that issueRequest, attachToCompletionPort and onSocketEvent also take
    // before testing it. No request can therefore become active after the loop below has looked at
    // it.
    m_ioClosed = true;
    // Not close(2): another thread may be inside a call on this number right now, and the
    // number must not be reused before the destructor.
    ::shutdown(old, SHUT_RDWR);
    // Without a port issueRequest never marks a request active, so there is nothing to abort.
    if (!m_port)
        return;
    // The number is still valid here because m_descriptor keeps it open, so the port removes the
    // right socket.
    m_port->remove(old);
    // Every issued request ends in exactly one completion: those still waiting end aborted.
    IoState* states[2] = {&m_readIo, &m_writeIo};
    ArIORequest* requests[2] = {&m_readRequest, &m_writeRequest};
    for (int i = 0; i < 2; ++i) {
        // An inactive direction was never issued or already has its completion; posting another
        // would complete one request twice.
        if (!states[i]->active)
            continue;
        // Cleared before the post, so the request counts as finished by the time a worker takes
        // the packet.
        states[i]->active = false;
        IoPort::Packet packet;
        packet.key = 1;
        packet.bytes = 0;
        packet.error = ECANCELED;
        packet.request = requests[i];
        m_port->post(packet);
    }
}

void ArConnection::setSocket(int fd)
{
    // The holder takes the descriptor before m_socket publishes the number. Attempts read
    // m_descriptor, not m_socket, and would otherwise find the old one.
    m_descriptor.reset(fd);
    m_socket.store(fd, std::memory_order_release);
}

// ---- asynchronous requests ------------------------------------------------------------------

bool ArConnection::readAsync(void* area, uint32_t length)
{
    ArIORequest& r = m_readRequest;
    // Raised before issueRequest, which checks it. Issuing does not lower it again, not even when
    // the answer is false, and while it is set releaseReadHandle refuses.
    r.m_readPending.store(1, std::memory_order_release);
    r.m_single.iov_base = area;
    r.m_single.iov_len = length;
    return issueRequest(r);
}

bool ArConnection::readAsync(ArBuffer& into)
{
    // The area is taken from the record's own view, not from the caller's object. The view's end
    // is not advanced here; the number of bytes read arrives with the completion.
    m_readRequest.m_buffer = into;
    return readAsync(m_readRequest.m_buffer.endPtr(), m_readRequest.m_buffer.freeSpace());
}

bool ArConnection::writeAsyncTo(const void*, uint32_t, const SockAddrStore&)
{
    AR_CHECK_FAILED();
    return false;
}

bool ArConnection::writeAsyncTo(ArGatherBuffer&, const SockAddrStore&)
{
    AR_CHECK_FAILED();
    return false;
}

bool ArConnection::writeAsyncTo(ArBuffer&, const SockAddrStore&)
{
    AR_CHECK_FAILED();
    return false;
}

bool ArConnection::writeAsync(const void* area, uint32_t length)
{
    ArIORequest& r = m_writeRequest;
    r.m_writePending.store(1, std::memory_order_release);
    // iovec has no const form; sendmsg only reads from the area, so the caller's bytes stay as
    // they are. A non-null base also makes attemptWrite ignore the gathered pieces and the file
    // range, which is why they are not reset here.
    r.m_single.iov_base = const_cast<void*>(area);
    r.m_single.iov_len = length;
    m_pendingWriteBytes.store(length, std::memory_order_relaxed);
    return issueRequest(r);
}

bool ArConnection::writeAsync(ArGatherBuffer& data)
{
    ArIORequest& r = m_writeRequest;
    // Whatever an earlier write left in the record goes first: old pieces, an old range and an old
    // raw area. A leftover range would be sent after these pieces, and a non-null raw area would
    // be sent instead of them.
    r.m_gather.reset();
    r.m_gather.transfer(data);
    r.m_range.clear();
    r.m_single.iov_base = nullptr;
    r.m_single.iov_len = 0;
    r.m_writePending.store(1, std::memory_order_release);
    m_pendingWriteBytes.store(r.m_gather.total(), std::memory_order_relaxed);
    return issueRequest(r);
}

bool ArConnection::writeAsync(ArGatherBuffer& data, ArFileRange& range)
{
    // Refused before the record is touched, so the pending byte is unchanged and the caller still
    // holds both the pieces and the range.
    if (!range.isEmpty() && !canSendFile()) {
        AR_CHECK_FAILED();
        return false;
    }
    ArIORequest& r = m_writeRequest;
    r.m_gather.reset();
    // A write may consist of a file range alone; without a table there are no pieces to take over
    // and the record's gather stays empty.
    if (data.table())
        r.m_gather.transfer(data);
    r.m_range.take(range);
    r.m_single.iov_base = nullptr;
    r.m_single.iov_len = 0;
    r.m_writePending.store(1, std::memory_order_release);
    // Counted after both were taken over, since the caller's objects are emptied by then. Pieces
    // of 300 bytes and a range of 5000 give 5300.
    m_pendingWriteBytes.store(r.m_gather.total() + r.m_range.m_length, std::memory_order_relaxed);
    return issueRequest(r);
}

bool ArConnection::canSendFile() const
{
    return true;
}

bool ArConnection::writeAsync(ArBuffer& data)
{
    m_writeRequest.m_buffer = data;
    return writeAsync(m_writeRequest.m_buffer.beginPtr(), m_writeRequest.m_buffer.length());
}

bool ArConnection::issueRequest(ArIORequest& request)
{
    // The record's kind selects both the pending byte to check and the IoState to use, so one
    // function serves reads and writes.
    const bool write = request.m_kind == ArIORequest::kWrite;
    if ((write ? request.m_writePending : request.m_readPending).load(std::memory_order_acquire) == 0)
        AR_CHECK_FAILED();
    int error = 0;
    {
        // Held from the closed test through the attempt. Otherwise a close or a readiness event
        // could slip in between an attempt that finds the socket full and the state that says the
        // request is waiting.
        std::lock_guard<std::mutex> guard(m_ioMutex);
        if (!m_port) {
            // A connection outside an engine has nobody to complete its requests.
            AR_CHECK_FAILED();
            return false;
        }
        // A closed connection answers false without a log entry and without setting errno, unlike
        // the hard errors at the end.
        if (m_ioClosed || getSocket() == -1)
            return false;
        IoState& state = write ? m_writeIo : m_readIo;
        // Set before the attempt, which clears it again on any final result. If the attempt has to
        // wait, the flag is what lets onSocketEvent and shutdownOnce find the request. The byte
        // count restarts here and nowhere else, so it adds up over all attempts of one request.
        state.active = true;
        state.done = 0;
        IoCompletion done;
        switch (attemptLocked(request, true, done, error)) {
        // True promises a later completion: from onSocketEvent once the socket is ready, or an
        // aborted one from shutdownOnce.
        case Attempt::kWaiting:
            return true;
        case Attempt::kFinished: {
            // Even an immediate result completes later: on this thread when it is a worker of
            // the port (no other thread need wake for it), else on whichever worker takes it.
            IoPort::Packet packet;
            packet.key = 1;
            packet.bytes = done.bytes;
            packet.error = done.error;
            packet.request = done.request;
            m_port->postLocal(packet);
            return true;
        }
        case Attempt::kFailedNow:
            break;
        }
    }
    // Reached with the mutex released, so reporting does not hold up other I/O. errno is set after
    // logError because the calls made while reporting may overwrite it.
    logError(issueOperation(request), error);
    errno = error;
    return false;
}

const char16_t* ArConnection::issueOperation(const ArIORequest& request) const
{
    // A positive address length is what marks a record as a datagram request; the attempts use the
    // same test.
    if (request.m_addressLength > 0)
        return request.m_kind == ArIORequest::kWrite ? u"UDPConnection::writeAsync"
                                                     : u"UDPConnection::readAsync";
    return request.m_kind == ArIORequest::kWrite ? u"ArConnection::writeAsync" : u"ArConnection::readAsync";
}

ArConnection::Attempt ArConnection::attemptLocked(ArIORequest& request, bool issuing, IoCompletion& out,
                                                  int& error)
{
    if (request.m_kind == ArIORequest::kWrite)
        return attemptWrite(request, m_writeIo, issuing, out, error);
    return attemptRead(request, m_readIo, issuing, out, error);
}

ArConnection::Attempt ArConnection::attemptRead(ArIORequest& request, IoState& state, bool issuing,
                                                IoCompletion& out, int& error)
{
    // No edge has come since the last EAGAIN or short read, so a call would find nothing. The
    // request stays active.
    if (!m_readReady)
        return Attempt::kWaiting;
    // Taken from the holder because a racing close may already have put -1 into m_socket while it
    // waits for the mutex. The held descriptor stays open until destruction.
    const int fd = m_descriptor.get();
    const bool datagram = request.m_addressLength > 0;
    for (;;) {
        // MSG_DONTWAIT keeps either call from blocking with the mutex held, whatever mode the
        // socket is in.
        ssize_t n;
        if (datagram) {
            sockaddr_storage raw{};
            socklen_t size = sizeof raw;
            n = ::recvfrom(fd, request.m_single.iov_base, request.m_single.iov_len, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&raw), &size);
            if (n >= 0) {
                request.m_address.SetRaw(&raw, static_cast<int>(size));
                request.m_addressLength = static_cast<int32_t>(size);
            }
        } else {
            n = ::recv(fd, request.m_single.iov_base, request.m_single.iov_len, MSG_DONTWAIT);
        }
        // Zero counts as finished too: on a stream it is the end of file. With a 4096-byte stream
        // area, a read of 1000 bytes lowers m_readReady, while a full 4096 leaves it up, so the
        // next readAsync calls recv at once instead of waiting for an edge that may not come.
        if (n >= 0) {
            // A short stream read means the socket is empty now; later data raises a new edge.
            // Not so for datagrams (another one may wait behind a short one), nor once the
            // peer has hung up: the end of file then comes with no further edge.
            if (!datagram && !m_hangUp && static_cast<size_t>(n) < request.m_single.iov_len)
                m_readReady = false;
            state.active = false;
            out = IoCompletion{&request, static_cast<uint32_t>(n), 0};
            return Attempt::kFinished;
        }
        const int code = errno;
        if (code == EINTR)
            continue;
        if (wouldBlock(code)) {
            // Lowered while active stays set: the next read edge raises it and runs this request
            // again.
            m_readReady = false;
            return Attempt::kWaiting;
        }
        state.active = false;
        error = code;
        // While issuing, the caller learns of the error from the false result. During an event
        // nobody waits for a return value, so the same error, a reset for example, must travel as
        // a completion with 0 bytes and its code.
        if (issuing)
            return Attempt::kFailedNow;
        out = IoCompletion{&request, 0, code};
        return Attempt::kFinished;
    }
}

ArConnection::Attempt ArConnection::attemptWrite(ArIORequest& request, IoState& state, bool issuing,
                                                 IoCompletion& out, int& error)
{
    if (!m_writeReady)
        return Attempt::kWaiting;
    const int fd = m_descriptor.get();
    // The raw area when there is one, else the gathered pieces and the file range after them.
    const bool single = request.m_single.iov_base != nullptr;
    // IOV_MAX is the most segments one sendmsg accepts; a longer list fails as a whole, so longer
    // gathers go out in several rounds.
    iovec chunk[IOV_MAX];
    for (;;) {
        // The list is built anew each round, because a partial send moves the start of the
        // remaining bytes.
        size_t count = 0;
        if (single) {
            if (request.m_single.iov_len > 0)
                chunk[count++] = request.m_single;
        } else {
            const iovec* segments = request.m_gather.segments();
            for (uint32_t i = request.m_gather.first();
                 segments && i < request.m_gather.last() && count < IOV_MAX; ++i)
                if (segments[i].iov_len > 0)
                    chunk[count++] = segments[i];
        }
        // No memory bytes are left, so the file range has its turn, or the write is done. A raw
        // write of length 0 gets here at once and finishes with 0 bytes and no system call.
        if (count == 0) {
            if (!single && !request.m_range.isEmpty()) {
                const Attempt range = sendRange(fd, request, state, error);
                if (range == Attempt::kWaiting)
                    return range;
                if (range == Attempt::kFailedNow) {
                    state.active = false;
                    // False is allowed only while nothing has gone out. If 300 bytes of pieces
                    // were sent and the range then fails, the request instead completes with 300
                    // bytes and the error, so the caller is told about the bytes that left.
                    if (issuing && state.done == 0)
                        return Attempt::kFailedNow;
                    out = IoCompletion{&request, state.done, error};
                    return Attempt::kFinished;
                }
            }
            state.active = false;
            out = IoCompletion{&request, state.done, 0};
            return Attempt::kFinished;
        }
        msghdr message{};
        if (request.m_addressLength > 0) {
            message.msg_name = const_cast<sockaddr*>(request.m_address.GetAddress());
            message.msg_namelen = static_cast<socklen_t>(request.m_addressLength);
        }
        message.msg_iov = chunk;
        message.msg_iovlen = count;
        // File bytes follow: the pieces need not leave in a frame of their own.
        const int more = !single && !request.m_range.isEmpty() ? MSG_MORE : 0;
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process.
        const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | more);
        if (n > 0) {
            // A partial send moves the record forward and tries again. Of a 1000-byte raw area
            // with 600 accepted, the base advances by 600, 400 remain and done is 600; the loop
            // then runs until everything is out or the socket is full.
            const uint32_t sent = static_cast<uint32_t>(n);
            if (single) {
                request.m_single.iov_base = static_cast<uint8_t*>(request.m_single.iov_base) + sent;
                request.m_single.iov_len -= sent;
            } else {
                request.m_gather.consume(sent);
            }
            state.done += sent;
            continue;
        }
        // A result of 0 is treated as a full socket, so the request waits for the next write edge
        // instead of spinning.
        const int code = n < 0 ? errno : EAGAIN;
        if (code == EINTR)
            continue;
        if (wouldBlock(code)) {
            // What remains is already recorded in the request and what went out in state.done, so
            // the attempt after the next edge continues exactly here.
            m_writeReady = false;
            return Attempt::kWaiting;
        }
        state.active = false;
        error = code;
        if (issuing && state.done == 0)
            return Attempt::kFailedNow;
        out = IoCompletion{&request, state.done, code};
        return Attempt::kFinished;
    }
}

ArConnection::Attempt ArConnection::sendRange(int fd, ArIORequest& request, IoState& state, int& error)
{
    ArFileRange& range = request.m_range;
    while (!range.isEmpty()) {
        // sendfile gets a copy of the offset, so the file's own position is neither used nor
        // moved. There is no MSG_DONTWAIT for this call: the socket itself has to be in
        // non-blocking mode, or a full socket makes it wait with m_ioMutex held.
        off_t offset = static_cast<off_t>(range.m_offset);
        const ssize_t n = ::sendfile(fd, range.m_fd, &offset, range.m_length);
        if (n > 0) {
            // From offset 8192 with 10000 bytes left, a send of 4096 gives offset 12288 and 5904
            // left, and adds 4096 to done.
            const uint32_t sent = static_cast<uint32_t>(n);
            range.m_offset += sent;
            range.m_length -= sent;
            state.done += sent;
            continue;
        }
        // Code 0 stands for the end of the file. It passes the tests below and ends the range
        // without an error.
        const int code = n < 0 ? errno : 0;
        if (code == EINTR)
            continue;
        if (code != 0 && wouldBlock(code)) {
            m_writeReady = false;
            return Attempt::kWaiting;
        }
        // Only failures of the socket become errors of the write; those of the file shorten it.
        if (code != 0 && !isFileSideFailure(code)) {
            error = code;
            return Attempt::kFailedNow;
        }
        // The file ended early (or cannot be read): the range stops at what went out. Pieces
        // sent with MSG_MORE may wait in the socket for bytes that will not come; setting
        // TCP_NODELAY again pushes them.
        range.clear();
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    range.clear();
    return Attempt::kFinished;
}

bool ArConnection::attachToCompletionPort(IoPort& port, uint32_t id)
{
    int code = 0;
    {
        std::lock_guard<std::mutex> guard(m_ioMutex);
        // A second attach is refused, so one connection's events come from a single port.
        if (m_port || m_ioClosed)
            return false;
        const int fd = getSocket();
        if (fd == -1)
            return false;
        if (port.add(fd, id)) {
            m_port = &port;
            // Both directions are assumed ready, because an edge that came before registration
            // would not be announced. A wrong guess costs one call that answers EAGAIN and lowers
            // the flag.
            m_readReady = true;
            m_writeReady = true;
            return true;
        }
        // Saved at once: releasing the lock and building the report may change errno.
        code = errno;
    }
    reportSystemCallFailed(u"Failed to attach to completion port", code);
    return false;
}

bool ArConnection::isAttached() const
{
    std::lock_guard<std::mutex> guard(m_ioMutex);
    return m_port != nullptr;
}

int ArConnection::onSocketEvent(uint32_t events, IoCompletion out[2])
{
    std::lock_guard<std::mutex> guard(m_ioMutex);
    // shutdownOnce has already posted the aborted completions, so an event that arrives late must
    // not produce more.
    if (m_ioClosed)
        return 0;
    // A new edge handled by a second thread waits for the mutex and sets its flag again, so no
    // readiness is lost between an attempt's EAGAIN and the next event.
    if (IoPort::wakesReads(events))
        m_readReady = true;
    // Never lowered again: from here on short stream reads keep m_readReady up, so the following
    // read reaches the end of file without a new edge.
    if (IoPort::isHangUp(events))
        m_hangUp = true;
    if (IoPort::wakesWrites(events))
        m_writeReady = true;
    // Finished requests are packed from the front: if only the write finishes, it is in out[0].
    // With issuing false the attempts report failures as completions, so `error` needs no look
    // here.
    int count = 0;
    int error = 0;
    if (m_readIo.active && attemptLocked(m_readRequest, false, out[count], error) == Attempt::kFinished)
        ++count;
    if (m_writeIo.active && attemptLocked(m_writeRequest, false, out[count], error) == Attempt::kFinished)
        ++count;
    return count;
}

bool ArConnection::isOrdinaryDisconnect(int code)
{
    switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN:
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EINTR:
    case ECANCELED:
        return true;
    default:
        return false;
    }
}

void ArConnection::logError(const char16_t* operation, int code)
{
    if (!isOrdinaryDisconnect(code))
        reportSystemCallFailed(operation, code);
}

void ArConnection::reportSystemCallFailed(const char16_t* operation, int code)
{
    // Kept in a named local because params points into its characters until event returns.
    const ArString text = NTEventLogger::instance()->systemErrorText(code);
    const char16_t* params[2] = {operation ? operation : u"", text.c_str()};
    arreport::event(arreport::EventKind::Warning, kNetCategory, msgid::kSystemCallFailed, arreport::kReport,
                    params, 2);
}

// ---- synchronous I/O ----------------------------------------------------------------------------

int ArConnection::pollOne(int fd, short events, int milliseconds)
{
    // poll skips a negative descriptor and would simply sleep for the time-out, for ever with -1,
    // so a missing socket is answered as an error right away.
    if (fd < 0)
        return -1;
    // A fixed deadline keeps signals from stretching the wait. With 500 ms and an EINTR after 200,
    // the next poll gets 300; once the deadline has passed it gets 0 and just checks.
    const int64_t deadline = milliseconds < 0 ? 0 : arGetTickMs() + milliseconds;
    for (;;) {
        int wait = -1;
        if (milliseconds >= 0)
            wait = static_cast<int>(std::max<int64_t>(0, deadline - arGetTickMs()));
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int ArConnection::recvWaiting(int fd, void* area, uint32_t length, SockAddrStore* from)
{
    // A blocking socket waits inside the call itself; a non-blocking one answers EAGAIN and waits
    // in pollOne. Either way the caller sees a blocking read.
    for (;;) {
        ssize_t n;
        if (from) {
            sockaddr_storage raw{};
            socklen_t size = sizeof raw;
            n = ::recvfrom(fd, area, length, 0, reinterpret_cast<sockaddr*>(&raw), &size);
            if (n >= 0)
                from->SetRaw(&raw, static_cast<int>(size));
        } else {
            n = ::recv(fd, area, length, 0);
        }
        if (n >= 0)
            return static_cast<int>(n);
        const int code = errno;
        if (code == EINTR)
            continue;
        // Only "nothing there yet" waits: any other failure (a reset above all) is final, so
        // a dead socket cannot keep the caller looping.
        if (!wouldBlock(code) || pollOne(fd, POLLIN, -1) < 0) {
            // Set again because pollOne may have replaced errno; the caller gets the code of the
            // failed read.
            errno = code;
            return -1;
        }
    }
}

int ArConnection::readSyncFrom(void*, uint32_t, SockAddrStore&)
{
    AR_CHECK_FAILED();
    return 0;
}

int ArConnection::readSync(void* area, uint32_t length)
{
    return recv(area, length);
}

int ArConnection::readSync(ArBuffer& into)
{
    const int n = recv(into.endPtr(), into.freeSpace());
    // Neither end of file nor an error moves the end, so bytes already in the buffer stay as they
    // were.
    if (n > 0)
        into.addEnd(static_cast<uint32_t>(n));
    return n;
}

int ArConnection::recv(void* area, uint32_t length)
{
    const int fd = getSocket();
    // The same answer as end of file, so a loop that reads until 0 also ends after a local close.
    if (fd == -1)
        return 0;
    // The limit keeps each count within the int result.
    if (length > kMaxIoLength) {
        AR_CHECK_FAILED();
        errno = EINVAL;
        return -1;
    }
    return recvWaiting(fd, area, length, nullptr);
}

int ArConnection::sendAll(int fd, const uint8_t* data, uint32_t length, const SockAddrStore* to)
{
    uint32_t sent = 0;
    // One send may take only part of the data, so the loop goes on from data + sent.
    while (sent < length) {
        const ssize_t n = to ? ::sendto(fd, data + sent, length - sent, MSG_NOSIGNAL, to->GetAddress(),
                                        static_cast<socklen_t>(to->GetLength()))
                             : ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno) && pollOne(fd, POLLOUT, -1) >= 0)
            continue;
        // All or nothing in the result: if 600 of 1000 bytes went out before the failure, the
        // answer is still 0. The caller cannot tell how much the peer received, so repeating the
        // data could duplicate it.
        return 0;
    }
    return static_cast<int>(length);
}

int ArConnection::writeSyncTo(const void*, uint32_t, const SockAddrStore&)
{
    AR_CHECK_FAILED();
    return 0;
}

int ArConnection::writeSyncTo(ArGatherBuffer&, const SockAddrStore&)
{
    AR_CHECK_FAILED();
    return 0;
}

int ArConnection::writeSyncTo(ArBuffer&, const SockAddrStore&)
{
    AR_CHECK_FAILED();
    return 0;
}

int ArConnection::writeSync(const void* data, uint32_t length, bool)
{
    if (length == 0)
        return 0;
    if (length > kMaxIoLength) {
        AR_CHECK_FAILED();
        return 0;
    }
    // A closed connection sends nothing, so it must not report the bytes as written.
    const int fd = getSocket();
    if (fd == -1)
        return 0;
    return sendAll(fd, static_cast<const uint8_t*>(data), length, nullptr);
}

int ArConnection::writeSync(ArBuffer& data, bool)
{
    // Remembered first, because the loop moves the begin and leaves the buffer empty on success.
    const uint32_t length = data.length();
    if (length == 0)
        return 0;
    const int fd = getSocket();
    if (fd == -1)
        return 0;
    while (!data.isEmpty()) {
        // Cut to the limit of one synchronous call; the loop sends the rest in further chunks.
        const uint32_t chunk = std::min(data.length(), kMaxIoLength);
        if (sendAll(fd, data.beginPtr(), chunk, nullptr) == 0)
            return 0;
        // Advanced only after a whole chunk is out. After a failure the buffer still starts with
        // the failed chunk, although part of it may have been sent.
        data.addBegin(chunk);
    }
    return static_cast<int>(length);
}

int ArConnection::writeSync(ArGatherBuffer& data, bool)
{
    return sendGather(data, nullptr, u"ArConnection::writeSync", &ArConnection::isOrdinaryDisconnect);
}

int ArConnection::sendGather(ArGatherBuffer& data, const SockAddrStore* to, const char16_t* operation,
                             OrdinaryCodeTest ordinary)
{
    // Taken before the loop, since consume shrinks the total as pieces go out.
    const uint32_t total = data.total();
    const int fd = getSocket();
    if (total == 0 || fd == -1)
        return 0;
    iovec chunk[IOV_MAX];
    while (data.total() > 0) {
        // The next IOV_MAX pieces that hold bytes (an empty piece would make sendmsg answer 0).
        size_t count = 0;
        // Fetched again each round, since consume may have moved the first piece or shortened it.
        // With an IOV_MAX of 1024, 1500 non-empty pieces need at least two calls.
        const iovec* segments = data.segments();
        for (uint32_t i = data.first(); i < data.last() && count < IOV_MAX; ++i)
            if (segments[i].iov_len > 0)
                chunk[count++] = segments[i];
        msghdr message{};
        if (to) {
            message.msg_name = const_cast<sockaddr*>(to->GetAddress());
            message.msg_namelen = static_cast<socklen_t>(to->GetLength());
        }
        message.msg_iov = chunk;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n > 0) {
            data.consume(static_cast<uint32_t>(n));
            continue;
        }
        // A result of 0 becomes code 0, which is neither retried nor reported and ends the send
        // with 0.
        const int code = n < 0 ? errno : 0;
        if (code == EINTR)
            continue;
        if (wouldBlock(code) && pollOne(fd, POLLOUT, -1) >= 0)
            continue;
        // The caller supplies the test for ordinary codes, so stream and datagram sends can differ
        // in what they report. The pieces consumed before a failure are gone from `data`, even
        // though the result is 0.
        if (code != 0 && !ordinary(code))
            reportSystemCallFailed(operation, code);
        return 0;
    }
    return static_cast<int>(total);
}

// ---- TLS and hand-off ---------------------------------------------------------------------------

bool ArConnection::isSecure() const
{
    return false;
}

bool ArConnection::doSSLAccept()
{
    AR_CHECK_FAILED();
    return false;
}

bool ArConnection::doSSLConnect()
{
    AR_CHECK_FAILED();
    return false;
}

bool ArConnection::duplicateSocket(uint32_t, ArBuffer& out)
{
    if (out.freeSpace() < kHandOffRecordSize) {
        AR_CHECK_FAILED();
        return false;
    }
    // The record carries another process's socket duplicate, which this platform cannot make.
    arreport::trace(u"ArConnection::duplicateSocket: not supported on this platform");
    AR_CHECK_FAILED();
    return false;
}

// ---- waits --------------------------------------------------------------------------------------

int ArConnection::waitReadable(int milliseconds)
{
    return pollOne(getSocket(), POLLIN, milliseconds < 0 ? -1 : milliseconds);
}

int ArConnection::waitWritable(int milliseconds)
{
    return pollOne(getSocket(), POLLOUT, milliseconds < 0 ? -1 : milliseconds);
}

bool ArConnection::waitForReadable(long seconds, long microseconds)
{
    const int fd = getSocket();
    // With no time to wait or no socket the answer is true without a look at the socket, so true
    // does not promise that data is there.
    if ((seconds <= 0 && microseconds <= 0) || fd == -1)
        return true;
    // Microseconds round up, so a tiny wait does not turn into none: 1 microsecond becomes 1 ms,
    // and 1 second with 1500 microseconds becomes 1002 ms.
    int64_t ms =
        static_cast<int64_t>(std::max(0L, seconds)) * 1000 + (std::max(0L, microseconds) + 999) / 1000;
    // pollOne takes an int, so longer waits are cut to INT_MAX milliseconds, about 24 days.
    ms = std::min<int64_t>(ms, INT_MAX);
    return pollOne(fd, POLLIN, static_cast<int>(ms)) > 0;
}

// ---- peer, options ------------------------------------------------------------------------------

bool ArConnection::resolvePeer()
{
    const SockAddrStore found(getSocket(), false);
    const ArNetInfo& info = ArNetInfo::instance();
    // m_peer has not been touched yet, so the old record survives the failure and still provides
    // the family for the trace.
    if (found.GetError() != 0) {
        if (tracing())
            traceLine(u"Resolve Peer address failed " + m_peerText +
                      info.getFamilySuffix(static_cast<short>(m_peer.GetFamily())));
        return false;
    }
    SockAddrStore peer = found;
    if (tracing())
        traceLine(u"Peer address: " + peer.GetNumericHost(0));
    SockAddrStore v4;
    // An IPv6 socket that also accepts IPv4 shows such peers as mapped addresses. Storing the IPv4
    // form changes the family of m_peer, while m_family keeps the value from construction.
    if (v4.FromV4Mapped(peer)) {
        if (tracing())
            traceLine(u"Detected Ipv4 mapped address: " + v4.GetNumericHost(0));
        m_peer = v4;
    } else {
        m_peer = peer;
    }
    return true;
}

bool ArConnection::setModifiedDiffserv(int bits, int mask, int& currentValue, ArString& message)
{
    const ArString suffix = ArNetInfo::instance().getFamilySuffix(static_cast<short>(m_peer.GetFamily()));
    const int port = m_peer.GetPort(0);
    // Narrowed to the eight bits of the TOS byte. `currentValue` is written only on success, so
    // after a failure the caller's old value stands.
    uint8_t value = static_cast<uint8_t>(bits);
    ArString error;
    if (ArCommBridge::applySocketOptions(getSocket(), 0, 0, value, static_cast<uint8_t>(mask), error,
                                         u"ArSession::setModifiedDiffserv", m_peerText, &m_peer, suffix)) {
        currentValue = value;
        message =
            ArString(arFormatted,
                     u"setting the diff serv bits (bits: %d, mask: %d) for addr:port %ls:%d successful. "
                     u"Current diff serv value is 0x%X",
                     static_cast<int>(value), mask, m_peerText.c_str(), port, static_cast<unsigned>(value));
        return true;
    }
    message = ArString(arFormatted,
                       u"Error in setting the diff serv bits (bits: %d, mask: %d) for addr:port %ls:%d: %ls",
                       static_cast<int>(value), mask, m_peerText.c_str(), port, error.c_str());
    return false;
}

bool ArConnection::setNonBlocking()
{
    const int fd = getSocket();
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and one
    // bit is changed. Without a socket, or when the read fails, flags is -1 and the second call is
    // skipped.
    const int flags = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool ArConnection::setBlocking()
{
    const int fd = getSocket();
    // The synchronous calls behave alike in both modes, but sendRange depends on O_NONBLOCK, so a
    // connection that sends file ranges asynchronously must not be switched back.
    const int flags = fd == -1 ? -1 : ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}
