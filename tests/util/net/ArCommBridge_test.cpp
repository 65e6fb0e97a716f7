// The socket factory on loopback: listeners, accept under a permission set, connect with
// time-outs and interfaces, socket options and their error texts.
#include "util/net/ArCommBridge.h"

#include "../core/ReportCapture.h"
#include "NetFakes.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArFdHolder.h"
#include "util/core/ArMemory.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArConnection.h"
#include "util/net/ArPermissionSet.h"
#include "util/net/UDPConnection.h"
#include "util/platform/ArSocketCalls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using netfakes::utf8;

namespace {

SockAddrStore addressOf(const char* text, int port = 0)
{
    const sockaddr_storage raw = netfakes::addressOf(text, port);
    return SockAddrStore(reinterpret_cast<const sockaddr*>(&raw), static_cast<int>(netfakes::lengthOf(raw)));
}

int localPort(int fd)
{
    sockaddr_storage raw{};
    socklen_t length = sizeof raw;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&raw), &length) != 0)
        return -1;
    return raw.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(raw).sin_port)
                                    : ntohs(reinterpret_cast<sockaddr_in6&>(raw).sin6_port);
}

int intOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, option, &value, &length) == 0 ? value : -1;
}

bool hasIpv6Loopback()
{
    ArFdHolder fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A blocking client connected to 127.0.0.1:port, bound first to `from` when given.
ArFdHolder clientTo(int port, const char* from = nullptr)
{
    ArFdHolder fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from) {
        const sockaddr_storage local = netfakes::addressOf(from, 0);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(sockaddr_in)), 0)
            << from;
    }
    const sockaddr_storage target = netfakes::addressOf("127.0.0.1", port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)), 0)
        << std::strerror(errno);
    return fd;
}

// recv with a bounded wait: the byte count, 0 at end of file, -1 on error or time-out.
ssize_t recvWithin(int fd, char* buf, size_t size, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return -1;
    return ::recv(fd, buf, size, 0);
}

class BridgeTest : public netfakes::NetTest {
protected:
    // A stream bridge listening on 127.0.0.1 with a port of the system's choice.
    std::unique_ptr<ArCommBridge> listener(int backlog = 16)
    {
        auto bridge = std::make_unique<ArCommBridge>(ArCommBridge::kStream);
        ArString error;
        EXPECT_TRUE(bridge->createListener(addressOf("127.0.0.1"), error, 0, 0, 0, 0, backlog))
            << utf8(error);
        m_port = localPort(bridge->getListenSocket());
        return bridge;
    }
    // The fake name service knows the loopback texts, which the interface and host lookups ask
    // it for.
    void knowLoopbacks()
    {
        dns().forward["127.0.0.1"] = {"127.0.0.1"};
        dns().forward["127.0.0.2"] = {"127.0.0.2"};
        dns().forward["192.0.2.1"] = {"192.0.2.1"};
    }
    int m_port = -1;
    ArPermissionSet m_everybody;
};

// ---- construction, kinds, stubs -------------------------------------------------------------

TEST_F(BridgeTest, FailedNetworkStartupEndsTheProcessWith111)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ArCommBridge::setStartupProbeForTest([] { return 10091; });
            ArCommBridge bridge(ArCommBridge::kStream);
        },
        ::testing::ExitedWithCode(111), "");
    ArCommBridge bridge(ArCommBridge::kStream);
    EXPECT_EQ(bridge.getListenSocket(), -1);
    EXPECT_EQ(bridge.getConnectTimeout(), -1);
    EXPECT_FALSE(bridge.isSecure());
}

TEST_F(BridgeTest, WrongKindPaths)
{
    ReportCapture capture;
    ArCommBridge datagram(ArCommBridge::kDatagram);
    ArString error(u"untouched");
    EXPECT_FALSE(datagram.createListener(addressOf("127.0.0.1"), error, 0, 0, 0, 0, 5));
    EXPECT_EQ(utf8(error), "untouched");
    bool retry = true;
    EXPECT_EQ(datagram.accept(m_everybody, nullptr, nullptr, &retry), nullptr);
    EXPECT_FALSE(retry);
    EXPECT_EQ(capture.checkCount(), 0u);

    ArCommBridge stream(ArCommBridge::kStream);
    EXPECT_EQ(stream.createUdp(ArString(u"127.0.0.1"), 0, false), nullptr);
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST_F(BridgeTest, HandOffRecordHasNoLinuxForm)
{
    ReportCapture capture;
    ArCommBridge bridge(ArCommBridge::kStream);
    for (uint32_t bytes : {759u, 760u}) {
        capture.clear();
        ArMemoryPtr block(1024, nullptr);
        ArBuffer record(block.get(), 0, bytes);
        EXPECT_EQ(bridge.fromHandOffRecord(record), nullptr);
        EXPECT_EQ(capture.checkCount(), 1u) << bytes;
        EXPECT_EQ(record.begin(), 0u);
        EXPECT_EQ(record.end(), bytes);
        const auto traces = capture.traces();
        const bool named =
            !traces.empty() && traces.back().find(u"not supported on this platform") != std::u16string::npos;
        EXPECT_EQ(named, bytes == 760u) << bytes;
    }
}

// ---- listeners ------------------------------------------------------------------------------

TEST_F(BridgeTest, Ipv4ListenerIsBlockingReusableAndCloseOnExec)
{
    auto bridge = listener();
    const int fd = bridge->getListenSocket();
    ASSERT_GE(fd, 0);
    EXPECT_GT(m_port, 0);
    EXPECT_FALSE(arplatform::isNonBlocking(fd));
    EXPECT_TRUE(arplatform::isCloseOnExec(fd));
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
}

TEST_F(BridgeTest, Ipv6AnyAndIpv4AnyShareOnePort)
{
    ASSERT_TRUE(hasIpv6Loopback()) << "this test needs an IPv6 loopback (::1)";
    setIpv6(true);
    ArCommBridge v6(ArCommBridge::kStream);
    ArString error;
    // A DiffServ mask on an IPv6 listener is ignored: IP_TOS is not an IPv6 option.
    ASSERT_TRUE(v6.createListener(addressOf("::"), error, 0, 0, 0xB8, 0xFF, 5)) << utf8(error);
    const int port = localPort(v6.getListenSocket());
    EXPECT_EQ(intOption(v6.getListenSocket(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_EQ(intOption(v6.getListenSocket(), IPPROTO_IPV6, IPV6_TCLASS), 0);

    ArCommBridge v4(ArCommBridge::kStream);
    EXPECT_TRUE(v4.createListener(addressOf("0.0.0.0", port), error, 0, 0, 0, 0, 5)) << utf8(error);
    EXPECT_EQ(localPort(v4.getListenSocket()), port);
}

TEST_F(BridgeTest, SecondListenerOnAPortInUse)
{
    auto first = listener();
    ArCommBridge second(ArCommBridge::kStream);
    ArString error;
    EXPECT_FALSE(second.createListener(addressOf("127.0.0.1", m_port), error, 0, 0, 0, 0, 5));
    EXPECT_EQ(utf8(error),
              "ArCommBridge::createListener 127.0.0.1:" + std::to_string(m_port) + "/v4: bind failed!!!");
    // The failed listener keeps its socket until it is closed.
    EXPECT_GE(second.getListenSocket(), 0);
    second.closeListener();
    EXPECT_EQ(second.getListenSocket(), -1);
}

TEST_F(BridgeTest, BacklogIsTheListenQueueLimit)
{
    auto bridge = listener(7);
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(m_port) + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[512] = {0};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    ASSERT_TRUE(got) << "ss printed nothing";
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, local;
    fields >> state >> recvQ >> sendQ >> local;
    EXPECT_EQ(state, "LISTEN");
    EXPECT_EQ(sendQ, "7");
    EXPECT_EQ(local, "127.0.0.1:" + std::to_string(m_port));
}

// ---- accept ---------------------------------------------------------------------------------

TEST_F(BridgeTest, AcceptedClientGetsItsOptions)
{
    auto bridge = listener();
    ArFdHolder client = clientTo(m_port, "127.0.0.2");
    const int clientPort = localPort(client.get());
    bool retry = true;
    std::unique_ptr<ArConnection> connection(bridge->accept(m_everybody, nullptr, nullptr, &retry));
    ASSERT_NE(connection, nullptr);
    EXPECT_FALSE(retry);
    const int fd = connection->getSocket();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_TRUE(arplatform::isNonBlocking(fd));
    EXPECT_TRUE(arplatform::isCloseOnExec(fd));
    EXPECT_EQ(utf8(connection->getPeerAddressText()), "127.0.0.2");
    EXPECT_EQ(connection->peerAddress().GetPort(0), clientPort);
    EXPECT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
    char c = 0;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(fd, &c, 1, 0), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(BridgeTest, AcceptOnIpv6)
{
    ASSERT_TRUE(hasIpv6Loopback()) << "this test needs an IPv6 loopback (::1)";
    setIpv6(true);
    arreport::setVerboseLevel(4);
    ReportCapture capture;
    ArCommBridge bridge(ArCommBridge::kStream);
    ArString error;
    ASSERT_TRUE(bridge.createListener(addressOf("::1"), error, 0, 0, 0, 0, 5)) << utf8(error);
    ArFdHolder client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage target = netfakes::addressOf("::1", localPort(bridge.getListenSocket()));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in6)), 0);
    std::unique_ptr<ArConnection> connection(bridge.accept(m_everybody, nullptr, nullptr, nullptr));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(utf8(connection->getPeerAddressText()), "::1");
    EXPECT_EQ(connection->peerAddress().GetFamily(), AF_INET6);
    const auto traces = capture.traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(), u"Connection accepted from Ip: ::1/v6"), traces.end());
}

TEST_F(BridgeTest, RefusedClientIsClosedAndReported)
{
    ReportCapture capture;
    ArPermissionSet set;
    set.setDeny(ArString(u"127.0.0.2"));
    auto bridge = listener();

    // A local client passes the same set.
    ArFdHolder local = clientTo(m_port);
    bool retry = true;
    std::unique_ptr<ArConnection> admitted(bridge->accept(set, nullptr, nullptr, &retry));
    EXPECT_NE(admitted, nullptr);
    EXPECT_FALSE(retry);

    ArFdHolder client = clientTo(m_port, "127.0.0.2");
    EXPECT_EQ(bridge->accept(set, nullptr, nullptr, &retry), nullptr);
    EXPECT_TRUE(retry);
    const auto denied = capture.eventsWithId(msgid::kClientDenied);
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].level, 1);
    EXPECT_EQ(denied[0].category, 267);
    ASSERT_EQ(denied[0].params.size(), 1u);
    EXPECT_EQ(denied[0].params[0], u"127.0.0.2/v4");
    char buf[4];
    EXPECT_EQ(recvWithin(client.get(), buf, sizeof buf, 5000), 0) << "the refused client sees end of file";
    // Without a retry flag of the caller's the refusal still works.
    ArFdHolder again = clientTo(m_port, "127.0.0.2");
    EXPECT_EQ(bridge->accept(set, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(capture.eventsWithId(msgid::kClientDenied).size(), 2u);
}

TEST_F(BridgeTest, CloseListenerWakesABlockedAccept)
{
    ReportCapture capture;
    auto bridge = listener();
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    bool retry = true;
    ArConnection* result = reinterpret_cast<ArConnection*>(1);
    std::thread acceptor([&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        result = bridge->accept(m_everybody, nullptr, nullptr, &retry);
        done = true;
    });
    // Wait until the thread sits in accept4, so the shutdown is what wakes it.
    // A kernel without the syscall file gets a pause instead.
    bool blocked = false;
    bool readable = true;
    for (int i = 0; i < 500 && !blocked && readable; ++i) {
        if (tid != 0) {
            std::ifstream syscallFile("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
            readable = syscallFile.good();
            std::string number;
            syscallFile >> number;
            blocked = number == std::to_string(SYS_accept4);
        }
        if (!blocked)
            ::usleep(10000);
    }
    if (readable)
        EXPECT_TRUE(blocked);
    else
        ::usleep(200000);
    const int64_t start = arGetTickMs();
    bridge->closeListener();
    for (int i = 0; i < 500 && !done; ++i)
        ::usleep(10000);
    EXPECT_TRUE(done.load()) << "accept did not return after closeListener";
    acceptor.join();
    EXPECT_LT(arGetTickMs() - start, 2000);
    EXPECT_EQ(result, nullptr);
    EXPECT_FALSE(retry);
    EXPECT_TRUE(capture.events().empty());
    // And after the close: null at once, no event, no retry.
    EXPECT_EQ(bridge->accept(m_everybody, nullptr, nullptr, &retry), nullptr);
    EXPECT_FALSE(retry);
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(BridgeTest, DescriptorExhaustionIsLoggedOncePausedAndRetried)
{
    ReportCapture capture;
    auto bridge = listener();
    // One accept first: the sanitizers' type checks remember what they have seen, and a first
    // check would need descriptors of its own.
    ArFdHolder first = clientTo(m_port);
    delete bridge->accept(m_everybody, nullptr, nullptr, nullptr);
    ArFdHolder client = clientTo(m_port);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree); // every number below is taken
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int64_t> took;
    std::vector<bool> retries;
    std::vector<ArConnection*> results;
    for (int i = 0; i < 2; ++i) {
        bool retry = false;
        const int64_t start = arGetTickMs();
        results.push_back(bridge->accept(m_everybody, nullptr, nullptr, &retry));
        took.push_back(arGetTickMs() - start);
        retries.push_back(retry);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], nullptr);
        EXPECT_TRUE(retries[i]);
        EXPECT_GE(took[i], ArCommBridge::kExhaustionPauseMs - 5);
    }
    const auto posted = capture.eventsWithId(msgid::kAcceptRetrying);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].level, 1);
    EXPECT_EQ(posted[0].category, 272);
    EXPECT_EQ(posted[0].params, (std::vector<std::u16string>{u"error " + std::u16string(u"24")}));

    // With descriptors back the waiting client is accepted.
    bool retry = true;
    std::unique_ptr<ArConnection> connection(bridge->accept(m_everybody, nullptr, nullptr, &retry));
    EXPECT_NE(connection, nullptr);
    EXPECT_FALSE(retry);
}

// ---- connect --------------------------------------------------------------------------------

TEST_F(BridgeTest, ConnectTriesEveryResolvedAddress)
{
    setIpv6(true); // the resolver path that keeps every address of a name
    auto bridge = listener();
    dns().forward["multi.test"] = {"127.0.0.2", "127.0.0.1"};
    for (int timeout : {-1, 5000}) {
        ArCommBridge outgoing(ArCommBridge::kStream);
        outgoing.setConnectTimeout(timeout);
        ArString error;
        std::unique_ptr<ArConnection> connection(outgoing.connect(
            ArString(u"multi.test"), static_cast<uint16_t>(m_port), error, 0, 0, 0, 0, nullptr, nullptr));
        ASSERT_NE(connection, nullptr) << timeout;
        EXPECT_EQ(utf8(connection->getPeerAddressText()), "127.0.0.1");
        EXPECT_EQ(connection->peerAddress().GetPort(0), m_port);
        // The refusal of the first address stays in the text.
        if (timeout < 0)
            EXPECT_EQ(utf8(error), "Connect failed: (111)");
        else
            EXPECT_EQ(utf8(error).rfind("Connect failed: (", 0), 0u) << utf8(error);
        const int fd = connection->getSocket();
        EXPECT_TRUE(arplatform::isNonBlocking(fd));
        EXPECT_TRUE(arplatform::isCloseOnExec(fd));
        EXPECT_EQ(intOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
        std::unique_ptr<ArConnection> accepted(bridge->accept(m_everybody, nullptr, nullptr, nullptr));
        ASSERT_NE(accepted, nullptr);
        EXPECT_EQ(accepted->peerAddress().GetPort(0), localPort(fd));
    }

    // The empty host is "localhost".
    dns().forward["localhost"] = {"127.0.0.1"};
    ArCommBridge local(ArCommBridge::kStream);
    ArString localError;
    std::unique_ptr<ArConnection> toLocalhost(
        local.connect(ArString(), static_cast<uint16_t>(m_port), localError, 0, 0, 0, 0, nullptr, nullptr));
    ASSERT_NE(toLocalhost, nullptr);
    EXPECT_EQ(utf8(toLocalhost->getPeerAddressText()), "127.0.0.1");

    // A name that does not resolve: null, the text untouched.
    ArCommBridge outgoing(ArCommBridge::kStream);
    ArString error(u"before");
    EXPECT_EQ(outgoing.connect(ArString(u"nohost.test"), 80, error, 0, 0, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(utf8(error), "before");
}

TEST_F(BridgeTest, TimeOutsAgainstAFullBacklog)
{
    knowLoopbacks();
    auto bridge = listener(0); // nobody accepts: the queue fills at once
    // Fill the accept queue; the first client whose handshake does not finish in time shows
    // it is full (the listener drops further SYNs).
    std::vector<ArFdHolder> fillers;
    bool full = false;
    for (int i = 0; i < 16 && !full; ++i) {
        ArFdHolder fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_storage target = netfakes::addressOf("127.0.0.1", m_port);
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in));
        pollfd p{fd.get(), POLLOUT, 0};
        full = ::poll(&p, 1, 300) == 0;
        fillers.push_back(std::move(fd));
    }
    ASSERT_TRUE(full) << "the listen queue never filled";

    struct Case {
        int timeout;
        int64_t atLeast;
    } const cases[] = {{0, 0}, {300, 250}};
    for (const Case& c : cases) {
        ArCommBridge outgoing(ArCommBridge::kStream);
        outgoing.setConnectTimeout(c.timeout);
        ArString error;
        const int64_t start = arGetTickMs();
        EXPECT_EQ(outgoing.connect(ArString(u"127.0.0.1"), static_cast<uint16_t>(m_port), error, 0, 0, 0, 0,
                                   nullptr, nullptr),
                  nullptr)
            << c.timeout;
        const int64_t took = arGetTickMs() - start;
        EXPECT_GE(took, c.atLeast) << c.timeout;
        EXPECT_LT(took, c.atLeast + 3000) << c.timeout;
        EXPECT_EQ(utf8(error), "Connect failed: (" + std::to_string(EINPROGRESS) + ")") << c.timeout;
    }
}

TEST_F(BridgeTest, RefusedPortFailsBeforeALongTimeOut)
{
    knowLoopbacks();
    // A bound socket that does not listen holds the port, so nobody else can take it.
    ArFdHolder holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage any = netfakes::addressOf("127.0.0.1", 0);
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&any), sizeof(sockaddr_in)), 0);
    const int port = localPort(holder.get());
    ArCommBridge outgoing(ArCommBridge::kStream);
    outgoing.setConnectTimeout(60000);
    ArString error;
    const int64_t start = arGetTickMs();
    EXPECT_EQ(outgoing.connect(ArString(u"127.0.0.1"), static_cast<uint16_t>(port), error, 0, 0, 0, 0,
                               nullptr, nullptr),
              nullptr);
    EXPECT_LT(arGetTickMs() - start, 5000);
    EXPECT_EQ(utf8(error).rfind("Connect failed: (", 0), 0u) << utf8(error);
}

TEST_F(BridgeTest, OutgoingInterface)
{
    knowLoopbacks();
    auto bridge = listener();
    ArCommBridge outgoing(ArCommBridge::kStream);
    ArString error;
    const ArString second(u"127.0.0.2");
    std::unique_ptr<ArConnection> connection(outgoing.connect(
        ArString(u"127.0.0.1"), static_cast<uint16_t>(m_port), error, 0, 0, 0, 0, &second, nullptr));
    ASSERT_NE(connection, nullptr) << utf8(error);
    std::unique_ptr<ArConnection> accepted(bridge->accept(m_everybody, nullptr, nullptr, nullptr));
    ASSERT_NE(accepted, nullptr);
    EXPECT_EQ(utf8(accepted->getPeerAddressText()), "127.0.0.2");

    // An address of no interface of this machine: the bind fails, nothing is sent.
    const ArString foreign(u"192.0.2.1");
    EXPECT_EQ(outgoing.connect(ArString(u"127.0.0.1"), static_cast<uint16_t>(m_port), error, 0, 0, 0, 0,
                               &foreign, nullptr),
              nullptr);
    EXPECT_EQ(utf8(error), "Failed to bind socket to interface : 192.0.2.1");

    // An interface name that does not resolve: null, the text as it was.
    const ArString unknown(u"nowhere.test");
    error = u"before";
    EXPECT_EQ(outgoing.connect(ArString(u"127.0.0.1"), static_cast<uint16_t>(m_port), error, 0, 0, 0, 0,
                               &unknown, nullptr),
              nullptr);
    EXPECT_EQ(utf8(error), "before");
    // An empty name binds nothing.
    const ArString none;
    std::unique_ptr<ArConnection> plain(outgoing.connect(
        ArString(u"127.0.0.1"), static_cast<uint16_t>(m_port), error, 0, 0, 0, 0, &none, nullptr));
    EXPECT_NE(plain, nullptr);
}

TEST_F(BridgeTest, WaitConnectRefusals)
{
    ReportCapture capture;
    ArFdHolder fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(ArCommBridge::waitConnect(EINPROGRESS, fd.get(), -1));
    EXPECT_FALSE(ArCommBridge::waitConnect(ECONNREFUSED, fd.get(), 100));
    EXPECT_EQ(capture.checkCount(), 0u);
    EXPECT_FALSE(ArCommBridge::waitConnect(EINPROGRESS, fd.get(), ArCommBridge::kMaxConnectTimeoutMs));
    EXPECT_EQ(capture.checkCount(), 1u);
}

// ---- socket options -------------------------------------------------------------------------

TEST_F(BridgeTest, DiffServBits)
{
    struct Case {
        int type;
        int before;
        uint8_t diffServ;
        uint8_t mask;
        uint8_t result; // the caller's byte afterwards
        int after;      // IP_TOS read back
    } const cases[] = {
        {SOCK_DGRAM, 0x01, 0xB8, 0x00, 0xB8, 0x01}, // mask 0: left alone, the byte unchanged
        {SOCK_DGRAM, 0x01, 0xB8, 0xFF, 0xB9, 0xB9}, // the ECN bits stay
        {SOCK_DGRAM, 0x00, 0xB8, 0xE0, 0xA0, 0xA0}, // only the chosen bits change
        {SOCK_DGRAM, 0xB9, 0x00, 0x0C, 0xB1, 0xB1},
        {SOCK_DGRAM, 0x20, 0x20, 0xFC, 0x20, 0x20},  // nothing to change
        {SOCK_STREAM, 0x00, 0xB8, 0xFF, 0xB8, 0xB8}, // TCP keeps its own ECN bits
    };
    for (const Case& c : cases) {
        ArFdHolder fd(::socket(AF_INET, c.type | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::setsockopt(fd.get(), IPPROTO_IP, IP_TOS, &c.before, sizeof c.before), 0);
        uint8_t diffServ = c.diffServ;
        ArString error;
        EXPECT_TRUE(ArCommBridge::applySocketOptions(fd.get(), 0, 0, diffServ, c.mask, error, ArString(),
                                                     ArString(), nullptr, ArString()))
            << utf8(error);
        EXPECT_EQ(diffServ, c.result) << c.type << " " << c.before << " " << int(c.mask);
        EXPECT_EQ(intOption(fd.get(), IPPROTO_IP, IP_TOS), c.after) << c.type << " " << c.before;
    }
}

TEST_F(BridgeTest, BufferSizesAndOptionFailures)
{
    ArFdHolder fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    uint8_t diffServ = 0;
    ArString error;
    EXPECT_TRUE(ArCommBridge::applySocketOptions(fd.get(), 65536, 32768, diffServ, 0, error, ArString(),
                                                 ArString(), nullptr, ArString()));
    // Linux doubles what it is given for its own bookkeeping.
    EXPECT_EQ(intOption(fd.get(), SOL_SOCKET, SO_SNDBUF), 2 * 65536);
    EXPECT_EQ(intOption(fd.get(), SOL_SOCKET, SO_RCVBUF), 2 * 32768);

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ArFdHolder readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const std::string sys = utf8(NTEventLogger::instance()->systemErrorText(ENOTSOCK));
    const std::string fdText = "(fd=" + std::to_string(pipeFds[0]) + "): ";
    const SockAddrStore peer = addressOf("10.0.0.1", 8080);
    struct Case {
        int send, receive, mask;
        const char* what;
    } const cases[] = {
        {100, 0, 0, "Unable to set send buffer size"},
        {0, 100, 0, "Unable to set receive buffer size"},
        {0, 0, 0xFC, "Unable to get DiffServ field"},
    };
    for (const Case& c : cases) {
        diffServ = 0x10;
        EXPECT_FALSE(ArCommBridge::applySocketOptions(
            pipeFds[0], c.send, c.receive, diffServ, static_cast<uint8_t>(c.mask), error,
            ArString(u"ArCommBridge::connect"), ArString(u"origin.test"), &peer, ArString(u"/v4")));
        EXPECT_EQ(utf8(error), "ArCommBridge::connect origin.test:8080/v4" + fdText + c.what + ": " + sys);
        EXPECT_EQ(diffServ, 0x10);
    }
}

TEST_F(BridgeTest, FormatSocketErrorTexts)
{
    const SockAddrStore peer = addressOf("10.0.0.1", 443);
    const std::string sys = utf8(NTEventLogger::instance()->systemErrorText(ECONNRESET));
    struct Case {
        const char16_t* prefix;
        const char16_t* peer;
        bool address;
        const char16_t* suffix;
        std::string text;
    } const cases[] = {
        {u"P", u"host", true, u"/v4", "P host:443/v4(fd=9): What: " + sys},
        {u"", u"host", true, u"/v4", "host:443/v4(fd=9): What: " + sys},
        {u"P", u"", true, u"/v4", "P <not connected>(fd=9): What: " + sys},
        {u"P", u"host", false, u"/v4", "P <not connected>(fd=9): What: " + sys},
        {u"P", u"host", true, u"", "P <not connected>(fd=9): What: " + sys},
    };
    for (const Case& c : cases) {
        ArString error(u"old");
        ArCommBridge::formatSocketError(error, ECONNRESET, 9, u"What", ArString(c.prefix), ArString(c.peer),
                                        c.address ? &peer : nullptr, ArString(c.suffix));
        EXPECT_EQ(utf8(error), c.text);
    }
}

TEST_F(BridgeTest, ListenerOptionFailureNamesTheListener)
{
    ArCommBridge bridge(ArCommBridge::kStream);
    ArString error;
    SockAddrStore unusable; // family 0: no socket can be made for it
    EXPECT_FALSE(bridge.createListener(unusable, error, 0, 0, 0, 0, 5));
    EXPECT_EQ(utf8(error).find("ArCommBridge::createListener "), 0u) << utf8(error);
    EXPECT_NE(utf8(error).find("/other: create socket failed."), std::string::npos) << utf8(error);
}

// ---- real peers and datagrams ---------------------------------------------------------------

// Runs a shell command in the background; its exit status comes from finish().
class Background {
public:
    explicit Background(const std::string& command)
        : m_thread([this, command] { m_status = std::system(command.c_str()); })
    {
    }
    int finish()
    {
        m_thread.join();
        return m_status;
    }

private:
    int m_status = -1;
    std::thread m_thread;
};

TEST_F(BridgeTest, SocatClientFromTheSecondLoopbackAddress)
{
    auto bridge = listener();
    char dir[] = "/tmp/bridge-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/sent";
    std::string payload;
    for (int i = 0; i < 5000; ++i)
        payload += static_cast<char>('a' + i % 26);
    std::ofstream(file) << payload;
    Background socat("socat -u OPEN:" + file + " TCP:127.0.0.1:" + std::to_string(m_port) +
                     ",bind=127.0.0.2");
    std::unique_ptr<ArConnection> connection(bridge->accept(m_everybody, nullptr, nullptr, nullptr));
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(utf8(connection->getPeerAddressText()), "127.0.0.2");
    std::string received;
    char buf[1024];
    for (int n; (n = connection->readSync(buf, sizeof buf)) > 0;)
        received.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(socat.finish(), 0);
    EXPECT_EQ(received, payload);
    std::remove(file.c_str());
    ::rmdir(dir);
}

TEST_F(BridgeTest, DatagramRoundTrip)
{
    ArCommBridge bridge(ArCommBridge::kDatagram);
    std::unique_ptr<UDPConnection> bound(bridge.createUdp(ArString(u"127.0.0.1"), 0, true));
    ASSERT_NE(bound, nullptr);
    const int fd = bound->getSocket();
    EXPECT_EQ(intOption(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_TRUE(arplatform::isCloseOnExec(fd));
    const int port = localPort(fd);
    ASSERT_GT(port, 0);

    // In from a peer of our own, and the answer back to the sender.
    ArFdHolder peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_storage target = netfakes::addressOf("127.0.0.1", port);
    ASSERT_EQ(
        ::sendto(peer.get(), "ping", 4, 0, reinterpret_cast<const sockaddr*>(&target), sizeof(sockaddr_in)),
        4);
    char buf[16] = {0};
    SockAddrStore from;
    ASSERT_EQ(bound->readSyncFrom(buf, sizeof buf, from), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(from.GetPort(0), localPort(peer.get()));
    EXPECT_EQ(bound->writeSyncTo("pong", 4, from), 4);
    EXPECT_EQ(recvWithin(peer.get(), buf, sizeof buf, 5000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");

    // A datagram bridge's connect: a connected socket to the bound one.
    dns().forward["127.0.0.1"] = {"127.0.0.1"};
    ArString error;
    std::unique_ptr<ArConnection> connected(bridge.connect(
        ArString(u"127.0.0.1"), static_cast<uint16_t>(port), error, 0, 0, 0, 0, nullptr, nullptr));
    ASSERT_NE(connected, nullptr) << utf8(error);
    EXPECT_EQ(utf8(connected->getPeerAddressText()), "127.0.0.1");
    EXPECT_EQ(connected->writeSync("data", 4), 4);
    ASSERT_EQ(bound->readSyncFrom(buf, sizeof buf, from), 4);
    EXPECT_EQ(std::string(buf, 4), "data");

    // A datagram from socat arrives too.
    Background socat("printf hello | socat -u - UDP-SENDTO:127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(bound->readSyncFrom(buf, sizeof buf, from), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(socat.finish(), 0);
}

TEST_F(BridgeTest, DatagramFailures)
{
    arreport::setVerboseLevel(4);
    ReportCapture capture;
    ArCommBridge bridge(ArCommBridge::kDatagram);
    EXPECT_EQ(bridge.createUdp(ArString(u"no.such.address"), 9, false), nullptr);
    const auto traces = capture.traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(), u"Bind failed : (no.such.address, 9)"), traces.end());

    // An IPv6 address cannot be reached from the IPv4 datagram socket.
    setIpv6(true);
    dns().forward["six.test"] = {"::1"};
    ArString error;
    EXPECT_EQ(bridge.connect(ArString(u"six.test"), 9, error, 0, 0, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(utf8(error), "Connect failed.");
    error = u"before";
    EXPECT_EQ(bridge.connect(ArString(u"nohost.test"), 9, error, 0, 0, 0, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(utf8(error), "before");
}

TEST_F(BridgeTest, Ipv6DatagramJoinsAllNodes)
{
    ASSERT_TRUE(hasIpv6Loopback()) << "this test needs an IPv6 loopback (::1)";
    {
        // The join needs a route for the group (a machine with only a loopback has none).
        ArFdHolder probe(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ipv6_mreq group{};
        ::inet_pton(AF_INET6, "ff02::1", &group.ipv6mr_multiaddr);
        ASSERT_EQ(::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group), 0)
            << "this test needs a route for ff02::1";
    }
    setIpv6(true);
    dns().forward["ff02::1"] = {"ff02::1"};
    ArCommBridge bridge(ArCommBridge::kDatagram);
    std::unique_ptr<UDPConnection> bound(bridge.createUdp(ArString(u"::1"), 0, false));
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->peerAddress().GetFamily(), AF_INET6);
    EXPECT_EQ(intOption(bound->getSocket(), SOL_SOCKET, SO_REUSEADDR), 0);
    // Without the group's name the join, and so the whole call, fails.
    dns().forward.clear();
    EXPECT_EQ(bridge.createUdp(ArString(u"::1"), 0, false), nullptr);
}

} // namespace
