// ArCommBridge: the socket factory of the network layer.
//
// Creates listening sockets, accepts clients under a permission set, opens outgoing
// connections (optionally with a connect time-out and from a chosen local interface), and, for
// datagram bridges, bound datagram connections. What it makes it hands to the caller as
// ArConnection objects; it never registers them with a socket engine. A TLS bridge derives
// from it and replaces the two connection factories and isSecure.
//
// Every socket is close-on-exec. Accepted and outgoing sockets are non-blocking (the
// connection's synchronous operations wait in poll); the listening socket stays blocking, so
// one listener thread sits in accept until a client comes or closeListener wakes it.
//
// Threads: one listener thread calls accept; closeListener may come from any other thread;
// connect keeps its state local and may run on many threads at once once the connect time-out
// has been set. Failures come back as results and error texts; nothing throws.
#pragma once

#include "util/core/ArString.h"
#include "util/net/ArConnection.h"
#include "util/net/SockAddrStore.h"

#include <atomic>
#include <cstdint>

class ArBuffer;
class ArDNSCache;
class ArPermissionSet;
class UDPConnection;

class ArCommBridge {
public:
    enum Kind : int32_t { kDatagram = 1, kStream = 2 };
    // The size of a socket hand-off record between processes of the family: the record a
    // connection's duplicateSocket writes.
    static constexpr uint32_t kHandOffRecordSize = ArConnection::kHandOffRecordSize;
    // Connect time-outs at or above this many milliseconds are refused (a failed check).
    static constexpr int kMaxConnectTimeoutMs = 2147484;
    // How long accept pauses after the process ran out of descriptors or buffers.
    static constexpr int kExhaustionPauseMs = 100;

    // Ends the process with exit code 111 when the network start-up failed; otherwise no
    // listening socket and the connect time-out -1 (a blocking connect).
    explicit ArCommBridge(Kind kind);
    ArCommBridge(const ArCommBridge&) = delete;
    ArCommBridge& operator=(const ArCommBridge&) = delete;
    // closeListener, then closes the listening descriptor. No thread may still be in accept.
    virtual ~ArCommBridge();

    Kind getKind() const { return m_kind; }
    // Milliseconds; -1 connects blocking, 0 or more connects non-blocking and waits that long
    // (at most kMaxConnectTimeoutMs - 1). Set before connect is first used.
    void setConnectTimeout(int milliseconds) { m_connectTimeoutMs = milliseconds; }
    int getConnectTimeout() const { return m_connectTimeoutMs; }
    // The listening socket, -1 when there is none (or closeListener ran).
    int getListenSocket() const { return m_listenSocket.load(); }
    // The address family of the last createListener (0 before).
    short getListenFamily() const { return m_listenFamily; }

    // Creates the listening socket on `address` (its family, address and port; port 0 picks
    // one, see getListenSocket): SO_REUSEADDR (never SO_REUSEPORT), IPV6_V6ONLY for IPv6 (so
    // [::] and 0.0.0.0 can share a port), the buffer sizes when above 0, the DiffServ bits for
    // IPv4 only, then bind and listen with `backlog`. False with `errorText` set on failure:
    // "ArCommBridge::createListener <address>:<port><family suffix>: create socket failed.",
    // "...: can't set SO_REUSEADDR.", "...: can't set IPV6_V6ONLY.", an option text (see
    // applySocketOptions) or "...: bind failed!!!". A datagram bridge answers false and leaves
    // the text alone. A failed listener keeps its socket until closeListener or destruction.
    // Call only while no thread is in accept; a listener made before is closed first.
    virtual bool createListener(const SockAddrStore& address, ArString& errorText, int sendBufferSize,
                                int receiveBufferSize, uint8_t diffServ, uint8_t diffServMask, int backlog);

    // Stream bridges: clears the listening-socket field, then shuts the old socket down, which
    // wakes a thread blocked in accept (it then sees the field cleared). The descriptor stays
    // open until the next createListener or the destructor, so its number is not reused while
    // the listener thread may still name it. Twice acts once.
    void closeListener();

    // Waits for the next client on the listening socket. Null when there is none:
    //  - the listener was closed (closeListener): no message, retry false;
    //  - the process is out of descriptors or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM): the
    //    information message "error N" is logged once for a run of such failures, accept
    //    pauses kExhaustionPauseMs and answers with retry true;
    //  - any other accept failure: the message is logged, retry true;
    //  - the permission set refuses the client: the information message with the client's
    //    address and family suffix is logged, the client's socket is closed, retry true.
    //  - newAcceptedConnection made no connection: the client's socket is closed, retry true.
    // An admitted client's connection has SO_KEEPALIVE and TCP_NODELAY set, its peer address
    // and numeric text stored (a v4-mapped address in its IPv4 form when IPv6 is enabled).
    // `retry` may be null. `context` goes to newAcceptedConnection. Name entries of the set
    // block on the name service (through `cache` when given).
    virtual ArConnection* accept(const ArPermissionSet& permissions, ArDNSCache* cache, void* context,
                                 bool* retry);

    // Opens a connection to `host` (empty: "localhost") and `port`: the host is resolved by
    // name and every address tried in order until one connects. For each: a socket of its
    // family, the buffer sizes and DiffServ bits, a bind to the first address of `interfaceName`
    // that takes it (when not null or empty), TCP_NODELAY, then connect: blocking for the
    // time-out -1, else non-blocking with a wait of the time-out. Null when the host does not
    // resolve (error text untouched) or no address connects; the error text then keeps the
    // last text written ("Connect failed: (errno)", "Failed to bind socket to interface :
    // <name>", an option text). Note that the text of a failed earlier address survives a
    // later success. A datagram bridge makes a connected UDPConnection to the first address
    // ("Connect failed." when that fails).
    // Null at once when newOutgoingConnection makes no connection.
    virtual ArConnection* connect(const ArString& host, uint16_t port, ArString& errorText,
                                  int sendBufferSize, int receiveBufferSize, uint8_t diffServ,
                                  uint8_t diffServMask, const ArString* interfaceName, void* context);

    // Datagram bridges: a UDPConnection bound to the numeric `host` and `port` (IPv6 when
    // enabled, else IPv4), SO_REUSEADDR when asked, and with IPv6 a member of ff02::1. Null on
    // any failure (traced at level 4). A stream bridge reports a failed check and answers null.
    virtual UDPConnection* createUdp(const ArString& host, int port, bool reuseAddress);

    virtual bool isSecure() const { return false; }

    // Rebuilding a connection from another process's hand-off record has no Linux form: a
    // record shorter than kHandOffRecordSize readable bytes is a failed check; any other is a
    // failed check too, naming the platform. Null either way; the buffer is not consumed.
    virtual ArConnection* fromHandOffRecord(ArBuffer& record);

    // The connection factories; the TLS bridge needs the context, the plain one ignores its
    // arguments. Each returns a new ArConnection that the caller owns.
    virtual ArConnection* newAcceptedConnection(void* context);
    virtual ArConnection* newOutgoingConnection(void* context, const ArString& host, uint16_t port);

    // Socket options of a new socket, also used to change DiffServ bits later:
    //  1. SO_SNDBUF when `sendBufferSize` > 0 ("Unable to set send buffer size");
    //  2. SO_RCVBUF when `receiveBufferSize` > 0 ("Unable to set receive buffer size");
    //  3. with a DiffServ mask of 0 nothing more (IP_TOS is not even read);
    //  4. IP_TOS is read ("Unable to get DiffServ field"); the six DiffServ bits chosen by the
    //     mask come from `diffServ`, the rest and the two ECN bits stay; `diffServ` := that
    //     value;
    //  5. when it differs from the current value it is written ("Unable to set DiffServ
    //     field"; `diffServ` := the current value again).
    // True on success; false with `errorText` := formatSocketError of the step's text.
    static bool applySocketOptions(int socket, int sendBufferSize, int receiveBufferSize, uint8_t& diffServ,
                                   uint8_t diffServMask, ArString& errorText, const ArString& prefix,
                                   const ArString& peer, const SockAddrStore* address,
                                   const ArString& suffix);
    // errorText := "<prefix> " (when a prefix is given), then "<peer>:<port><suffix>" or
    // "<not connected>" when the peer, the address or the suffix is missing, then
    // "(fd=<socket>): <what>: <system text>", where the system text is `code`'s
    // (NTEventLogger::systemErrorText).
    static void formatSocketError(ArString& errorText, int code, int socket, const char16_t* what,
                                  const ArString& prefix, const ArString& peer, const SockAddrStore* address,
                                  const ArString& suffix);

    // After a non-blocking connect that failed with `code`: false for a negative time-out or a
    // code other than EINPROGRESS or EAGAIN; a time-out of kMaxConnectTimeoutMs or more is a
    // failed check and false. Otherwise waits up to the time-out for the socket to become
    // writable and answers whether SO_ERROR then reads 0.
    static bool waitConnect(int code, int socket, int timeoutMs);

    // ---- test seams ----
    // The network start-up result the constructor tests (null: ArNetInfo's); returns the
    // previous probe.
    using StartupProbe = int (*)();
    static StartupProbe setStartupProbeForTest(StartupProbe probe);

private:
    ArConnection* connectDatagram(const ArString& host, uint16_t port, ArString& errorText);
    // One address of connect: a connected, non-blocking socket, or -1.
    int connectOne(const SockAddrStore& target, const ArString& host, ArString& errorText, int sendBufferSize,
                   int receiveBufferSize, uint8_t diffServ, uint8_t diffServMask,
                   const ArString* interfaceName);
    // Logs the accept failure `code` (the exhaustion rule in accept's contract).
    void reportAcceptFailure(int code);

    const Kind m_kind;
    std::atomic<int> m_listenSocket{-1};
    // Owns the listening descriptor apart from the field, so that closeListener can wake
    // accept without freeing the number under it.
    int m_listenDescriptor = -1;
    short m_listenFamily = 0;
    int m_connectTimeoutMs = -1;
    // Set while accept fails for lack of descriptors or buffers; a success clears it.
    bool m_exhausted = false;
};
