#include "util/net/ArCommBridge.h"

#include "util/core/ArBuffer.h"
#include "util/core/ArFdHolder.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArConnection.h"
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetUtil.h"
#include "util/net/ArPermissionSet.h"
#include "util/net/ConnectPermissionComparer.h"
#include "util/net/UDPConnection.h"
#include "util/platform/ArProcessExit.h"
#include "util/platform/ArSocketCalls.h"
#include "util/thread/ArThreadUtils.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kCategoryAccept = 272;
constexpr int kCategoryDenied = 267;

std::atomic<ArCommBridge::StartupProbe> g_startupProbe{nullptr};

bool tracing()
{
    return arreport::verboseLevel() == 4;
}

void trace(const ArString& text)
{
    arreport::trace(text.c_str());
}

// An information message written to the log at level 1, not reported as an event.
void logInformation(int category, uint32_t id, const ArString& param)
{
    const char16_t* params[] = {param.c_str()};
    arreport::event(arreport::EventKind::Information, category, id, 1, params, 1);
}

const ArString& familySuffix(int family)
{
    return ArNetInfo::instance().getFamilySuffix(static_cast<short>(family));
}

bool setIntOption(int socket, int level, int option, int value)
{
    return ::setsockopt(socket, level, option, &value, sizeof value) == 0;
}

bool setNonBlocking(int socket)
{
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int connectOnce(int socket, const SockAddrStore& target)
{
    return ::connect(socket, target.GetAddress(), static_cast<socklen_t>(target.GetLength()));
}

// A blocking connect that a signal interrupted goes on in the kernel; wait for its outcome
// instead of starting another one.
bool finishInterruptedConnect(int socket)
{
    pollfd p{socket, POLLOUT, 0};
    int n;
    do
        n = ::poll(&p, 1, -1);
    while (n < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    return n == 1 && ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool isExhaustion(int code)
{
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

} // namespace

ArCommBridge::StartupProbe ArCommBridge::setStartupProbeForTest(StartupProbe probe)
{
    return g_startupProbe.exchange(probe);
}

ArCommBridge::ArCommBridge(Kind kind) : m_kind(kind)
{
    const StartupProbe probe = g_startupProbe.load();
    const int startup = probe ? probe() : ArNetInfo::instance().startupResult();
    if (startup != 0)
        arplatform::exitProcess(111);
}

ArCommBridge::~ArCommBridge()
{
    closeListener();
    ArFdHolder descriptor(m_listenDescriptor);
}

void ArCommBridge::closeListener()
{
    if (m_kind != kStream)
        return;
    const int old = m_listenSocket.exchange(-1);
    if (old != -1)
        ::shutdown(old, SHUT_RDWR);
}

// ---- socket options ---------------------------------------------------------------------------

void ArCommBridge::formatSocketError(ArString& errorText, int code, int socket, const char16_t* what,
                                     const ArString& prefix, const ArString& peer,
                                     const SockAddrStore* address, const ArString& suffix)
{
    ArString text;
    if (!prefix.isEmpty()) {
        text += prefix;
        text += u" ";
    }
    if (!peer.isEmpty() && address && !suffix.isEmpty())
        text += ArString(arFormatted, u"%S:%d%S", peer, address->GetPort(0), suffix);
    else
        text += u"<not connected>";
    text += ArString(arFormatted, u"(fd=%d): %S: ", socket, what);
    text += NTEventLogger::instance()->systemErrorText(code);
    errorText = text;
}

bool ArCommBridge::applySocketOptions(int socket, int sendBufferSize, int receiveBufferSize,
                                      uint8_t& diffServ, uint8_t diffServMask, ArString& errorText,
                                      const ArString& prefix, const ArString& peer,
                                      const SockAddrStore* address, const ArString& suffix)
{
    const char16_t* what = nullptr;
    int code = 0;
    if (sendBufferSize > 0 && !setIntOption(socket, SOL_SOCKET, SO_SNDBUF, sendBufferSize)) {
        code = errno;
        what = u"Unable to set send buffer size";
    } else if (receiveBufferSize > 0 && !setIntOption(socket, SOL_SOCKET, SO_RCVBUF, receiveBufferSize)) {
        code = errno;
        what = u"Unable to set receive buffer size";
    } else if (diffServMask != 0) {
        int current = 0;
        socklen_t length = sizeof current;
        if (::getsockopt(socket, IPPROTO_IP, IP_TOS, &current, &length) != 0) {
            code = errno;
            what = u"Unable to get DiffServ field";
        } else {
            const int chosen = diffServMask & 0xFC; // the two ECN bits are never ours to change
            const int wanted = (diffServ & chosen) | (current & ~chosen & 0xFF);
            diffServ = static_cast<uint8_t>(wanted);
            if (wanted != current && !setIntOption(socket, IPPROTO_IP, IP_TOS, wanted)) {
                code = errno;
                diffServ = static_cast<uint8_t>(current);
                what = u"Unable to set DiffServ field";
            }
        }
    }
    if (!what)
        return true;
    formatSocketError(errorText, code, socket, what, prefix, peer, address, suffix);
    return false;
}

// ---- listening ----------------------------------------------------------------------------

bool ArCommBridge::createListener(const SockAddrStore& address, ArString& errorText, int sendBufferSize,
                                  int receiveBufferSize, uint8_t diffServ, uint8_t diffServMask, int backlog)
{
    if (m_kind != kStream)
        return false;
    closeListener();
    ArFdHolder previous(m_listenDescriptor);
    m_listenDescriptor = -1;
    previous.reset();

    SockAddrStore local(address);
    const int family = local.GetFamily();
    const ArString numeric = local.GetNumericHost(0);
    const ArString& suffix = familySuffix(family);
    const ArString where(arFormatted, u"ArCommBridge::createListener %S:%d%S: ", numeric, local.GetPort(0),
                         suffix);
    m_listenFamily = static_cast<short>(family);

    const int socket = arplatform::openSocket(family, SOCK_STREAM, 0);
    if (socket < 0) {
        errorText = where + u"create socket failed.";
        return false;
    }
    m_listenDescriptor = socket;
    m_listenSocket.store(socket);

    if (!setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1)) {
        errorText = where + u"can't set SO_REUSEADDR.";
        return false;
    }
    // Without it a [::] listener also takes the IPv4 port, and 0.0.0.0 on it would fail.
    if (family == AF_INET6 && !setIntOption(socket, IPPROTO_IPV6, IPV6_V6ONLY, 1)) {
        errorText = where + u"can't set IPV6_V6ONLY.";
        return false;
    }
    if (!applySocketOptions(socket, sendBufferSize, receiveBufferSize, diffServ,
                            family == AF_INET ? diffServMask : uint8_t(0), errorText,
                            ArString(u"ArCommBridge::createListener"), numeric, &local, suffix))
        return false;
    if (::bind(socket, local.GetAddress(), static_cast<socklen_t>(local.GetLength())) != 0 ||
        ::listen(socket, backlog) != 0) {
        errorText = where + u"bind failed!!!";
        return false;
    }
    return true;
}

void ArCommBridge::reportAcceptFailure(int code)
{
    if (isExhaustion(code)) {
        // Clients can cause this at will; one line per run of failures, and a pause so the
        // listener does not spin while nothing can be accepted.
        if (!m_exhausted)
            logInformation(kCategoryAccept, msgid::kAcceptRetrying, ArString(arFormatted, u"error %d", code));
        m_exhausted = true;
        sleepMilliseconds(kExhaustionPauseMs);
        return;
    }
    logInformation(kCategoryAccept, msgid::kAcceptRetrying, ArString(arFormatted, u"error %d", code));
}

ArConnection* ArCommBridge::accept(const ArPermissionSet& permissions, ArDNSCache* cache, void* context,
                                   bool* retry)
{
    bool localRetry = false;
    bool& retryOut = retry ? *retry : localRetry;
    retryOut = false;
    if (m_kind != kStream)
        return nullptr;

    ArConnection* connection = newAcceptedConnection(context);
    sockaddr_storage raw{};
    socklen_t length = sizeof raw;
    const int listener = m_listenSocket.load();
    const int socket =
        listener < 0 ? -1 : arplatform::acceptSocket(listener, reinterpret_cast<sockaddr*>(&raw), &length);
    if (socket < 0) {
        const int code = listener < 0 ? EBADF : errno;
        if (m_listenSocket.load() != -1) {
            reportAcceptFailure(code);
            retryOut = true;
        }
        delete connection;
        return nullptr;
    }
    m_exhausted = false;
    if (!connection) {
        // The factory refused (a TLS bridge without a context): the client is turned away.
        ArFdHolder drop(socket);
        retryOut = true;
        return nullptr;
    }
    connection->setSocket(socket);

    SockAddrStore peer(reinterpret_cast<const sockaddr*>(&raw), static_cast<int>(length));
    connection->peerAddress() = peer;
    if (ArNetInfo::instance().ipv6Enabled()) {
        SockAddrStore v4;
        if (peer.IsAny()) {
            connection->resolvePeer();
            peer = connection->peerAddress();
        } else if (v4.FromV4Mapped(peer)) {
            peer = v4;
            connection->peerAddress() = peer;
            if (tracing())
                trace(u"Detected Ipv4 mapped address: " + peer.GetNumericHost(0));
        }
    }

    const ArString numeric = peer.GetNumericHost(0);
    const ArString& suffix = familySuffix(peer.GetFamily());
    ConnectPermissionComparer comparer(peer, cache);
    if (!permissions.isAllowed(comparer)) {
        logInformation(kCategoryDenied, msgid::kClientDenied, numeric + suffix);
        retryOut = true;
        connection->close();
        delete connection;
        return nullptr;
    }
    setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1);
    setIntOption(socket, IPPROTO_TCP, TCP_NODELAY, 1);
    connection->setPeerAddressText(numeric);
    if (tracing())
        trace(u"Connection accepted from Ip: " + numeric + suffix);
    return connection;
}

// ---- connecting ---------------------------------------------------------------------------

bool ArCommBridge::waitConnect(int code, int socket, int timeoutMs)
{
    if (timeoutMs < 0 || (code != EINPROGRESS && code != EAGAIN))
        return false;
    if (timeoutMs >= kMaxConnectTimeoutMs) {
        AR_CHECK_FAILED();
        return false;
    }
    const int64_t deadline = arGetTickMs() + timeoutMs;
    pollfd p{socket, POLLOUT, 0};
    int n;
    for (;;) {
        const int64_t left = deadline - arGetTickMs();
        n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n != 1 || (p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int ArCommBridge::connectOne(const SockAddrStore& target, const ArString& host, ArString& errorText,
                             int sendBufferSize, int receiveBufferSize, uint8_t diffServ,
                             uint8_t diffServMask, const ArString* interfaceName)
{
    const int family = target.GetFamily();
    ArFdHolder socket(arplatform::openSocket(family, SOCK_STREAM, 0));
    if (socket.get() < 0)
        return -1;
    if (!applySocketOptions(socket.get(), sendBufferSize, receiveBufferSize, diffServ, diffServMask,
                            errorText, ArString(u"ArCommBridge::connect"), host, &target,
                            familySuffix(family)))
        return -1;

    if (interfaceName && !interfaceName->isEmpty()) {
        SockAddrStore local(*interfaceName, SockAddrStore::kByNamePassive, 0, 0, 0);
        if (local.GetError() != 0)
            return -1;
        bool bound = false;
        const int candidates = static_cast<int>(local.GetAliases().size()) + 1;
        for (int i = 0; i < candidates && !bound; ++i) {
            const SockAddrStore& from = i == 0 ? local : local.GetAliases()[static_cast<size_t>(i - 1)];
            bound = ::bind(socket.get(), from.GetAddress(), static_cast<socklen_t>(from.GetLength())) == 0;
        }
        if (!bound) {
            errorText = ArString(arFormatted, u"Failed to bind socket to interface : %S", *interfaceName);
            return -1;
        }
    }

    const int timeout = m_connectTimeoutMs;
    if (timeout >= 0 && !setNonBlocking(socket.get()))
        return -1;
    setIntOption(socket.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    if (connectOnce(socket.get(), target) != 0) {
        const int code = errno;
        errorText = ArString(arFormatted, u"Connect failed: (%d)", code);
        const bool connected = timeout < 0 && code == EINTR ? finishInterruptedConnect(socket.get())
                                                            : waitConnect(code, socket.get(), timeout);
        if (!connected)
            return -1;
    }
    // The engine's edge-triggered waits and the emulated blocking calls both want this.
    if (timeout < 0 && !setNonBlocking(socket.get()))
        return -1;
    return socket.release();
}

ArConnection* ArCommBridge::connect(const ArString& host, uint16_t port, ArString& errorText,
                                    int sendBufferSize, int receiveBufferSize, uint8_t diffServ,
                                    uint8_t diffServMask, const ArString* interfaceName, void* context)
{
    const ArString name = host.isEmpty() ? ArNetInfo::instance().getLocalhostText() : host;
    if (m_kind == kDatagram)
        return connectDatagram(name, port, errorText);

    ArConnection* connection = newOutgoingConnection(context, host, port);
    if (!connection)
        return nullptr;
    SockAddrStore resolved(name, SockAddrStore::kByName, port, 0, 0);
    if (resolved.GetError() != 0) {
        delete connection;
        return nullptr;
    }
    const int candidates = static_cast<int>(resolved.GetAliases().size()) + 1;
    for (int i = 0; i < candidates; ++i) {
        SockAddrStore target = i == 0 ? resolved : resolved.GetAliases()[static_cast<size_t>(i - 1)];
        const int socket = connectOne(target, host, errorText, sendBufferSize, receiveBufferSize, diffServ,
                                      diffServMask, interfaceName);
        if (socket < 0)
            continue;
        const ArString numeric = target.GetNumericHost(0);
        if (numeric.isEmpty()) {
            ArFdHolder drop(socket);
            continue;
        }
        connection->setSocket(socket);
        connection->peerAddress() = target;
        connection->setPeerAddressText(numeric);
        return connection;
    }
    delete connection;
    return nullptr;
}

ArConnection* ArCommBridge::connectDatagram(const ArString& host, uint16_t port, ArString& errorText)
{
    UDPConnection* connection = new UDPConnection(AF_INET, false);
    SockAddrStore resolved(host, SockAddrStore::kByName, port, 0, 0);
    if (resolved.GetError() != 0) {
        delete connection;
        return nullptr;
    }
    if (connectOnce(connection->getSocket(), resolved) != 0) {
        connection->close();
        errorText = u"Connect failed.";
        delete connection;
        return nullptr;
    }
    connection->peerAddress() = resolved;
    connection->setPeerAddressText(resolved.GetNumericHost(0));
    return connection;
}

// ---- datagrams ----------------------------------------------------------------------------

UDPConnection* ArCommBridge::createUdp(const ArString& host, int port, bool reuseAddress)
{
    if (m_kind != kDatagram) {
        AR_CHECK_FAILED();
        return nullptr;
    }
    const bool ipv6 = ArNetInfo::instance().ipv6Enabled();
    UDPConnection* connection = new UDPConnection(ipv6 ? AF_INET6 : AF_INET, false);
    const int socket = connection->getSocket();
    SockAddrStore local;
    bool ok = socket >= 0 && local.ParseNumeric(host.toUTF8().c_str(), port, 0) == 0;
    // Linux wants the option as an int; a shorter value is refused with EINVAL.
    if (ok && reuseAddress)
        ok = setIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1);
    ok = ok && ::bind(socket, local.GetAddress(), static_cast<socklen_t>(local.GetLength())) == 0;
    if (ok && ipv6) {
        const ArNetInfo::Resolver calls = ArNetInfo::resolver();
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_IPV6;
        addrinfo* list = nullptr;
        const ArStringA portText = ArString::fromInt(port).toUTF8();
        ok = false;
        if (calls.getAddrInfo("ff02::1", portText.c_str(), &hints, &list) == 0) {
            for (const addrinfo* a = list; a && !ok; a = a->ai_next) {
                if (a->ai_family != AF_INET6)
                    continue;
                ipv6_mreq group{};
                group.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
                group.ipv6mr_interface = 0;
                ok = ::setsockopt(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) == 0;
            }
            calls.freeAddrInfo(list);
        }
    }
    if (!ok) {
        if (tracing())
            trace(ArString(arFormatted, u"Bind failed : (%S, %ld)", host, static_cast<long>(port)));
        connection->close();
        delete connection;
        return nullptr;
    }
    connection->peerAddress() = local;
    return connection;
}

// ---- hand-off records -------------------------------------------------------------------------

ArConnection* ArCommBridge::fromHandOffRecord(ArBuffer& record)
{
    if (record.length() < kHandOffRecordSize) {
        AR_CHECK_FAILED();
        return nullptr;
    }
    // A socket duplicated for another process has no Linux form.
    arreport::trace(u"ArCommBridge::fromHandOffRecord: not supported on this platform");
    AR_CHECK_FAILED();
    return nullptr;
}

// ---- factories ----------------------------------------------------------------------------

ArConnection* ArCommBridge::newAcceptedConnection(void* /*context*/)
{
    return new ArConnection(AF_INET);
}

ArConnection* ArCommBridge::newOutgoingConnection(void* /*context*/, const ArString& /*host*/,
                                                  uint16_t /*port*/)
{
    return new ArConnection(AF_INET);
}
