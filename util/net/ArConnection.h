// ArConnection: one connected socket, its peer and its two request records.
//
// The connection owns its socket, the peer's address record and text, and the read and write
// request records (ArIORequest) through which the socket engine runs its asynchronous I/O. It
// also offers synchronous reads and writes, readiness waits, DiffServ changes and the socket
// hand-off stubs. Made by the comm bridge, owned by its ArIOHandle once added to an engine;
// SSLConnection and UDPConnection derive from it.
//
// Descriptor lifetime: the socket field (getSocket) is -1 once the connection is closed, but
// the descriptor itself is held apart from it and closed only by the destructor. close and
// closeSocket set the field to -1 and shut the socket down (the peer sees FIN at once), so an
// operation that still uses the old number sees end of file or EPIPE, and a descriptor number
// the system reuses is never read or written through this connection.
//
// Synchronous operations behave as blocking ones whatever the socket's mode: EAGAIN waits in
// poll for that direction, without a time-out, and tries again; EINTR tries again. Sends use
// MSG_NOSIGNAL. The engine calls a connection under its handle's rules (ArIOHandle); the
// socket field is atomic, so close may race with any other operation.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArFdHolder.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/net/ArGatherBuffer.h"
#include "util/net/ArIORequest.h"
#include "util/net/SockAddrStore.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class IoPort;

class ArConnection {
public:
    // Bytes of a socket hand-off record.
    static constexpr uint32_t kHandOffRecordSize = 760;
    // Longest area one synchronous call takes.
    static constexpr uint32_t kMaxIoLength = 0x7FFFFFFE;

    // No socket yet (-1), empty texts, the peer record of `family` (AF_INET, AF_INET6), both
    // request records built and idle.
    explicit ArConnection(int family);
    ArConnection(const ArConnection&) = delete;
    ArConnection& operator=(const ArConnection&) = delete;
    // Frees both records; closes the descriptor (the one place that does).
    virtual ~ArConnection();

    // ---- request records and the handle ----
    // The record's pending byte.
    virtual bool isReadPending() const;
    virtual bool isWritePending() const;
    // Both records take a counted reference to `handle` (null changes nothing).
    virtual void setHandle(const ArObjectPtr& handle);
    // The read record's handle reference.
    virtual ArObjectPtr getHandle() const;
    // False while that direction is pending; otherwise the record drops its handle reference
    // and the result is true (so the handle and the records stop keeping each other alive).
    virtual bool releaseReadHandle();
    virtual bool releaseWriteHandle();

    // ---- closing ----
    // Field to -1, then, under the I/O mutex, shutdown of both directions on the old
    // descriptor, its removal from the port and an aborted completion (ECANCELED) posted for
    // every active request; a second call, or a call on a connection without a socket, does
    // nothing. The two are the same here: the descriptor stays open until destruction, so only
    // a shutdown ends the stream at once.
    virtual void close();
    virtual void closeSocket();

    // ---- asynchronous requests: prepare the record, then issueRequest ----
    // Marks the read record pending and makes `area` its raw area.
    virtual bool readAsync(void* area, uint32_t length);
    // The record's view takes `into`; the raw area is its free space.
    virtual bool readAsync(ArBuffer& into);
    // Datagram forms: a failed check and false on a stream connection.
    virtual bool writeAsyncTo(const void* area, uint32_t length, const SockAddrStore& destination);
    virtual bool writeAsyncTo(ArGatherBuffer& data, const SockAddrStore& destination);
    virtual bool writeAsyncTo(ArBuffer& data, const SockAddrStore& destination);
    // Marks the write record pending and makes `area` its raw area; pending write bytes :=
    // length.
    virtual bool writeAsync(const void* area, uint32_t length);
    // The record's gathered pieces take `data` over whole (the caller's buffer is left with
    // no table); pending write bytes := its total.
    virtual bool writeAsync(ArGatherBuffer& data);
    // The record's view takes `data`; the raw area runs from its begin to its end; pending
    // write bytes := its length.
    virtual bool writeAsync(ArBuffer& data);
    // As the gather form, then the bytes of `range` straight from its file (the record takes
    // the range over; the caller's is left empty); pending write bytes := both. The pieces go
    // out with sendmsg(MSG_MORE), the range with sendfile. The completion counts both. A file
    // that ends before the range does, or that fails to read, ends the range there: the
    // completion is short, not an error. Only for a connection that canSendFile.
    virtual bool writeAsync(ArGatherBuffer& data, ArFileRange& range);
    // Whether a write may carry a file range: true for a plain socket (a TLS connection must
    // see every byte it sends).
    virtual bool canSendFile() const;
    // Starts the prepared request on the port the connection is attached to. Under the I/O
    // mutex: a closed connection answers false; otherwise the request becomes active and, when
    // its direction is ready, the non-blocking call runs at once (recv into the raw area;
    // sendmsg over the gathered pieces or the raw area, in chunks of at most IOV_MAX, until all
    // is sent or the socket is full). A finished attempt is never run here: on a worker of the
    // port it goes to that worker's local list (it runs there once the completion in hand has
    // returned), on any other thread it is posted to the port. A hard error with nothing done
    // answers false (logError, the request not active); every later error ends in an error
    // completion. Not attached: a failed check and false.
    virtual bool issueRequest(ArIORequest& request);
    // Ordinary disconnect codes (isOrdinaryDisconnect) are not reported; any other code posts
    // a warning (system call failed) with `operation` and the code's system text.
    virtual void logError(const char16_t* operation, int code);

    // ---- the engine's asynchronous half ----
    // One finished request, as the engine's port carries it (error: errno, ECANCELED for a
    // request aborted by a local close).
    struct IoCompletion {
        ArIORequest* request = nullptr;
        uint32_t bytes = 0;
        int error = 0;
    };
    // Registers the socket with `port` under `id`, once, edge-triggered; both directions start
    // ready. False when already attached or closed; a refusal of the port also posts a warning
    // (system call failed) with "Failed to attach to completion port" and the errno text.
    virtual bool attachToCompletionPort(IoPort& port, uint32_t id);
    // Whether the connection is attached to a port.
    bool isAttached() const;
    // A readiness event of the port for this connection: sets the ready directions and runs
    // the attempts of the active requests under the I/O mutex. Up to two finished requests go
    // to `out`; answers their number.
    int onSocketEvent(uint32_t events, IoCompletion out[2]);

    // ---- synchronous I/O ----
    // Datagram form: a failed check and 0 on a stream connection.
    virtual int readSyncFrom(void* area, uint32_t length, SockAddrStore& from);
    // recv, waiting while no data is there yet (EAGAIN, EINTR); recv's result otherwise, so
    // end of file gives 0 and a failed socket (a reset) -1 without another wait. 0 when the
    // socket is -1.
    virtual int readSync(void* area, uint32_t length);
    // As readSync into the free space of `into`; a positive count advances its end.
    virtual int readSync(ArBuffer& into);
    // 0 when the socket is -1; a length above kMaxIoLength is a failed check and -1;
    // otherwise as readSync.
    virtual int recv(void* area, uint32_t length);
    // Datagram forms: a failed check and 0 on a stream connection.
    virtual int writeSyncTo(const void* data, uint32_t length, const SockAddrStore& to);
    virtual int writeSyncTo(ArGatherBuffer& data, const SockAddrStore& to);
    virtual int writeSyncTo(ArBuffer& data, const SockAddrStore& to);
    // Sends all `length` bytes: the length, or 0 when any send fails, when the socket is -1
    // or for length 0. A length above kMaxIoLength is a failed check and 0. `blocking` is for
    // TLS connections; a plain send always waits until it is done.
    virtual int writeSync(const void* data, uint32_t length, bool blocking = true);
    // Sends the gathered pieces with sendmsg in chunks of at most IOV_MAX segments, consuming
    // what went out: the total that was pending, or 0 when the buffer is empty, the socket is
    // -1 or a send fails (a failure outside the ordinary disconnect codes is also posted as a
    // warning with "ArConnection::writeSync").
    virtual int writeSync(ArGatherBuffer& data, bool blocking = true);
    // Sends begin..end of `data`, advancing its begin: the bytes that were there, or 0 when
    // nothing was there, the socket is -1 or a send fails.
    virtual int writeSync(ArBuffer& data, bool blocking = true);

    // ---- TLS and hand-off ----
    // false
    virtual bool isSecure() const;
    // A failed check and false: only TLS connections do handshakes.
    virtual bool doSSLAccept();
    virtual bool doSSLConnect();
    // The hand-off record has no form on this platform: fewer than kHandOffRecordSize free
    // bytes in `out` is a failed check; otherwise a failed check with the trace
    // "ArConnection::duplicateSocket: not supported on this platform". Always false, `out`
    // unchanged.
    virtual bool duplicateSocket(uint32_t processId, ArBuffer& out);

    // ---- waits (poll on the one socket) ----
    // poll's result: 1 ready, 0 time-out, -1 error or no socket. A negative time-out waits
    // without limit; EINTR waits on for the time left.
    int waitReadable(int milliseconds);
    int waitWritable(int milliseconds);
    // True at once when both parts are 0 or less, or when the socket is -1; otherwise true
    // only when the socket became readable within the time.
    bool waitForReadable(long seconds, long microseconds);

    // ---- peer, options ----
    // Reads the peer from getpeername: a v4-mapped IPv6 peer is kept in its IPv4 form, any
    // other replaces the stored record; the text stays. False (the record unchanged) when
    // getpeername fails. Traces at level 4.
    bool resolvePeer();
    // Changes the DiffServ bits chosen by `mask` (the two ECN bits never change) to those of
    // `bits`. True with `currentValue` := the resulting TOS value and `message` := the success
    // text; false with the error text in `message`.
    bool setModifiedDiffserv(int bits, int mask, int& currentValue, ArString& message);
    // O_NONBLOCK on, resp. off; false when fcntl fails or there is no socket.
    bool setNonBlocking();
    bool setBlocking();

    // ---- fields ----
    // The socket, -1 when there is none or once closed.
    int getSocket() const { return m_socket.load(std::memory_order_acquire); }
    // Gives the connection its descriptor (before the connection is shared): the field and the
    // holder take `fd`; a descriptor held before is closed.
    void setSocket(int fd);
    // The listening port an accepted connection came through; 0 for outgoing connections.
    uint16_t getLocalPort() const { return m_localPort.load(std::memory_order_relaxed); }
    void setLocalPort(uint16_t port) { m_localPort.store(port, std::memory_order_relaxed); }
    // The size of the write most recently queued.
    uint32_t getPendingWriteBytes() const { return m_pendingWriteBytes.load(std::memory_order_relaxed); }
    void setPendingWriteBytes(uint32_t n) { m_pendingWriteBytes.store(n, std::memory_order_relaxed); }
    // The peer record and its numeric text; set up by the bridge before the connection is
    // shared, read afterwards.
    SockAddrStore& peerAddress() { return m_peer; }
    const SockAddrStore& peerAddress() const { return m_peer; }
    const ArString& getPeerAddressText() const { return m_peerText; }
    void setPeerAddressText(const ArString& text) { m_peerText = text; }
    int getFamily() const { return m_family; }
    ArIORequest& readRequest() { return m_readRequest; }
    ArIORequest& writeRequest() { return m_writeRequest; }

    // The ordinary disconnect codes: ECONNRESET, ECONNABORTED, EPIPE, ENOTCONN, ESHUTDOWN,
    // EBADF, ENOTSOCK, EINVAL, EINTR and ECANCELED (an aborted request).
    static bool isOrdinaryDisconnect(int code);

protected:
    // Which failures of a gathered send go unreported.
    using OrdinaryCodeTest = bool (*)(int code);
    // The gathered send of writeSync and UDPConnection's writeSyncTo: `to` null for a stream.
    int sendGather(ArGatherBuffer& data, const SockAddrStore* to, const char16_t* operation,
                   OrdinaryCodeTest ordinary);
    // sendto of all `length` bytes (`to` null: send): the length, or 0 when a send fails.
    int sendAll(int fd, const uint8_t* data, uint32_t length, const SockAddrStore* to);
    // recv or recvfrom (`from` non-null), waiting while there is nothing to read yet.
    int recvWaiting(int fd, void* area, uint32_t length, SockAddrStore* from);
    // Posts the warning that a system call failed: `operation` and `code`'s system text.
    static void reportSystemCallFailed(const char16_t* operation, int code);
    // poll on `fd` for `events`, the time-out as for waitReadable.
    static int pollOne(int fd, short events, int milliseconds);

private:
    // The one step behind close and closeSocket.
    void shutdownOnce();

    // Per-direction state of the asynchronous half, guarded by m_ioMutex.
    struct IoState {
        bool active = false;
        uint32_t done = 0;
    };
    enum class Attempt { kWaiting, kFinished, kFailedNow };
    // One attempt of `request` under m_ioMutex. `issuing`: the issuing call, where a hard error
    // with nothing done fails the request (`error`) instead of completing it.
    Attempt attemptLocked(ArIORequest& request, bool issuing, IoCompletion& out, int& error);
    Attempt attemptRead(ArIORequest& request, IoState& state, bool issuing, IoCompletion& out, int& error);
    Attempt attemptWrite(ArIORequest& request, IoState& state, bool issuing, IoCompletion& out, int& error);
    // The file range of a write whose pieces are out: kFinished when the range is done (sent,
    // or ended by its file), kWaiting on a full socket, kFailedNow on a failure of the socket
    // (`error`).
    Attempt sendRange(int fd, ArIORequest& request, IoState& state, int& error);
    // The operation text of a failed issue.
    const char16_t* issueOperation(const ArIORequest& request) const;

    ArIORequest m_readRequest{ArIORequest::kRead};
    ArIORequest m_writeRequest{ArIORequest::kWrite};
    std::atomic<uint16_t> m_localPort{0};
    std::atomic<uint32_t> m_pendingWriteBytes{0};
    std::atomic<int> m_socket{-1};
    // The descriptor behind m_socket, closed by the destructor only.
    ArFdHolder m_descriptor;
    const int m_family;
    SockAddrStore m_peer;
    ArString m_peerText;

    // The asynchronous half. Lock order: table lock, handle lock, then m_ioMutex; the owner
    // is never called with it held.
    mutable std::mutex m_ioMutex;
    IoPort* m_port = nullptr;  // guarded by m_ioMutex
    bool m_readReady = false;  // guarded by m_ioMutex
    bool m_writeReady = false; // guarded by m_ioMutex
    bool m_ioClosed = false;   // guarded by m_ioMutex
    bool m_hangUp = false;     // guarded by m_ioMutex: the peer's end (or an error) was seen
    IoState m_readIo;          // guarded by m_ioMutex
    IoState m_writeIo;         // guarded by m_ioMutex
};
