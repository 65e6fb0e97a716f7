#include "util/net/ArConnection.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionPeers.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"

#include <gtest/gtest.h>

#include <future>
#include <netinet/tcp.h>
#include <sys/resource.h>

namespace {

using namespace netpeers;

std::string narrow(const ArString& s)
{
    return s.toUTF8().c_str();
}

TEST(ArConnection, CloseTwiceSendsFinAtOnceAndKeepsTheDescriptorUntilDestruction)
{
    int client = -1, server = -1;
    ASSERT_TRUE(tcpPair(client, server));
    auto* c = new ArConnection(AF_INET);
    c->setSocket(server);
    EXPECT_EQ(c->getSocket(), server);

    c->close();
    c->close();
    c->closeSocket();
    EXPECT_EQ(c->getSocket(), -1);
    // The peer sees the end of the stream now, not at destruction.
    pollfd p{client, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    // The number stays ours until the connection goes, so it cannot be handed out again.
    EXPECT_NE(::fcntl(server, F_GETFD), -1);
    // Everything on a closed connection answers without touching the socket.
    char buf[8];
    EXPECT_EQ(c->readSync(buf, sizeof buf), 0);
    EXPECT_EQ(c->waitReadable(0), -1);
    EXPECT_TRUE(c->waitForReadable(1, 0));
    delete c;
    EXPECT_EQ(::fcntl(server, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    ::close(client);
}

TEST(ArConnection, WritesOnAClosedConnectionReportNothingSent)
{
    ArConnection c(AF_INET);
    const char text[] = "lost bytes";
    EXPECT_EQ(c.writeSync(text, 10), 0);
    ArBuffer b(new ArMemory(32, nullptr), 0, 0);
    std::memcpy(b.data(), text, 10);
    b.setEnd(10);
    EXPECT_EQ(c.writeSync(b), 0);
    EXPECT_EQ(b.length(), 10u); // nothing consumed
    ArGatherBuffer g(ArSegmentsPtr(16, nullptr));
    g.append(text, 10, nullptr, 0);
    EXPECT_EQ(c.writeSync(g), 0);
    EXPECT_EQ(g.total(), 10u);
    EXPECT_EQ(c.writeSync(text, 0), 0);
}

TEST(ArConnection, SynchronousEchoThroughASocatServer)
{
    const uint16_t port = freePort(SOCK_STREAM);
    ASSERT_NE(port, 0);
    Spawned socat({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    ASSERT_TRUE(socat.started());
    const int fd = connectWhenListening(port, 10000);
    ASSERT_GE(fd, 0);
    ArConnection c(AF_INET);
    c.setSocket(fd);
    ASSERT_TRUE(c.setNonBlocking()); // the waits, not the kernel, must make it block

    const std::string first = "hello through the echo\n";
    EXPECT_EQ(c.writeSync(first.data(), static_cast<uint32_t>(first.size())), static_cast<int>(first.size()));
    std::string got(first.size(), '\0');
    size_t have = 0;
    while (have < first.size()) {
        const int n = c.readSync(got.data() + have, static_cast<uint32_t>(first.size() - have));
        ASSERT_GT(n, 0);
        have += static_cast<size_t>(n);
    }
    EXPECT_EQ(got, first);

    // The buffer forms: the write consumes the window, the read appends at its end.
    ArBuffer out(new ArMemory(64, nullptr), 0, 0);
    std::memcpy(out.data(), "second", 6);
    out.setEnd(6);
    EXPECT_EQ(c.writeSync(out), 6);
    EXPECT_TRUE(out.isEmpty());
    ArBuffer in(new ArMemory(64, nullptr), 0, 0);
    while (in.length() < 6)
        ASSERT_GT(c.readSync(in), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.beginPtr()), in.length()), "second");
    c.close();
    EXPECT_EQ(socat.waitExit(10000), 0);
}

TEST(ArConnection, ReadsWhatASocatClientSends)
{
    TempFolder dir;
    std::string payload;
    for (int i = 0; i < 20000; ++i)
        payload += static_cast<char>('a' + i % 26);
    writeFile(dir.file("in"), payload);
    const int l = listener();
    ASSERT_GE(l, 0);
    Spawned socat({"socat", "-u", "OPEN:" + dir.file("in"), "TCP:127.0.0.1:" + std::to_string(localPort(l))});
    const int fd = acceptWithin(l, 10000);
    ::close(l);
    ASSERT_GE(fd, 0);
    ArConnection c(AF_INET);
    c.setSocket(fd);
    ArBuffer in(new ArMemory(static_cast<uint32_t>(payload.size()) + 16, nullptr), 0, 0);
    int n;
    while ((n = c.readSync(in)) > 0) {
    }
    EXPECT_EQ(n, 0); // end of stream
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.beginPtr()), in.length()), payload);
    EXPECT_EQ(socat.waitExit(10000), 0);
}

TEST(ArConnection, GatherWriteOfMoreThanIovMaxSegmentsToASlowReaderSendsEveryByte)
{
    TempFolder dir;
    const uint16_t port = freePort(SOCK_STREAM);
    ASSERT_NE(port, 0);
    // Small reads and a small receive buffer: the sender meets a full socket again and again.
    Spawned socat({"socat", "-u", "-b", "512",
                   "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,rcvbuf=4096",
                   "CREATE:" + dir.file("out")});
    ASSERT_TRUE(socat.started());
    const int fd = connectWhenListening(port, 10000);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ArConnection c(AF_INET);
    c.setSocket(fd);
    ASSERT_TRUE(c.setNonBlocking());

    constexpr int kSegments = 3000;
    ArGatherBuffer g(ArSegmentsPtr(128, nullptr));
    std::string expected;
    for (int i = 0; i < kSegments; ++i) {
        // One block per piece, so no two pieces join into one segment.
        const uint32_t size = 700 + static_cast<uint32_t>(i % 37);
        ArBuffer piece(new ArMemory(size, nullptr), 0, 0);
        for (uint32_t k = 0; k < size; ++k)
            piece.data()[k] = static_cast<uint8_t>((i * 7 + k) & 0xFF);
        piece.setEnd(size);
        ASSERT_EQ(g.appendMemory(piece), size);
        expected.append(reinterpret_cast<char*>(piece.beginPtr()), size);
    }
    ASSERT_EQ(g.segmentCount(), static_cast<uint32_t>(kSegments));

    EXPECT_EQ(c.writeSync(g), static_cast<int>(expected.size()));
    EXPECT_EQ(g.total(), 0u);
    c.close();
    ASSERT_EQ(socat.waitExit(30000), 0);
    writeFile(dir.file("expected"), expected);
    Spawned cmp({"cmp", dir.file("out"), dir.file("expected")});
    EXPECT_EQ(cmp.waitExit(10000), 0);
}

TEST(ArConnection, RawReadSyncReturnsWhenThePeerResets)
{
    const int l = listener();
    ASSERT_GE(l, 0);
    // The peer waits for one byte, then closes with SO_LINGER 0: a reset.
    const std::string script = "import socket,struct,sys\n"
                               "s=socket.create_connection(('127.0.0.1'," +
                               std::to_string(localPort(l)) +
                               "))\n"
                               "s.recv(1)\n"
                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
                               "s.close()\n";
    Spawned python({"/usr/bin/python3", "-c", script});
    const int fd = acceptWithin(l, 10000);
    ::close(l);
    ASSERT_GE(fd, 0);
    ArConnection c(AF_INET);
    c.setSocket(fd);

    auto reader = std::async(std::launch::async, [&] {
        char buf[16];
        const int n = c.readSync(buf, sizeof buf);
        return std::make_pair(n, errno);
    });
    EXPECT_EQ(c.writeSync("x", 1), 1);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), std::make_pair(-1, ECONNRESET));
    // And again, on the dead socket: an answer, not a wait.
    char buf[16];
    auto again = std::async(std::launch::async, [&] { return c.readSync(buf, sizeof buf); });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LE(again.get(), 0);
    EXPECT_EQ(python.waitExit(10000), 0);
}

TEST(ArConnection, WaitsWorkOnADescriptorAbove1024)
{
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    constexpr int kHigh = 1500;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= kHigh)
        GTEST_SKIP() << "the hard descriptor limit is " << old.rlim_max;
    rlimit raised = old;
    raised.rlim_cur = kHigh + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(::dup2(pair[0], kHigh), kHigh);
    ::close(pair[0]);
    {
        ArConnection c(AF_INET);
        c.setSocket(kHigh);
        EXPECT_EQ(c.waitReadable(0), 0);
        EXPECT_FALSE(c.waitForReadable(0, 20000));
        EXPECT_EQ(c.waitWritable(1000), 1);
        ASSERT_EQ(::write(pair[1], "z", 1), 1);
        EXPECT_EQ(c.waitReadable(5000), 1);
        EXPECT_TRUE(c.waitForReadable(5, 0));
        char byte = 0;
        EXPECT_EQ(c.readSync(&byte, 1), 1);
        EXPECT_EQ(byte, 'z');
    }
    ::close(pair[1]);
    ::setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ArConnection, LogErrorReportsOnlyUnusualCodes)
{
    struct Case {
        int code;
        bool reported;
    };
    const Case cases[] = {
        {EHOSTUNREACH, true}, {ENETDOWN, true},  {ECONNRESET, false}, {ECONNABORTED, false},
        {EPIPE, false},       {ENOTCONN, false}, {ESHUTDOWN, false},  {EBADF, false},
        {ENOTSOCK, false},    {EINVAL, false},   {EINTR, false},      {ECANCELED, false},
    };
    ArConnection c(AF_INET);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        ReportCapture capture;
        c.logError(u"ArConnection::readAsync", k.code);
        const auto events = capture.events();
        ASSERT_EQ(events.size(), k.reported ? 1u : 0u);
        if (!k.reported)
            continue;
        EXPECT_EQ(events[0].kind, arreport::EventKind::Warning);
        EXPECT_EQ(events[0].id, msgid::kSystemCallFailed);
        EXPECT_EQ(events[0].category, 263);
        EXPECT_EQ(events[0].level, arreport::kReport);
        ASSERT_EQ(events[0].params.size(), 2u);
        EXPECT_EQ(events[0].params[0], u"ArConnection::readAsync");
        EXPECT_EQ(events[0].params[1], NTEventLogger::instance()->systemErrorText(k.code).c_str());
    }
}

TEST(ArConnection, ResolvePeerKeepsAV4MappedPeerInItsIpv4Form)
{
    const int l = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0) << "this test needs IPv6";
    const int off = 0;
    ::setsockopt(l, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&any), sizeof any), 0)
        << "this test needs a dual-stack listener";
    ASSERT_EQ(::listen(l, 4), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(localPort(l));
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const int fd = acceptWithin(l, 5000);
    ::close(l);
    ASSERT_GE(fd, 0);

    ArConnection c(AF_INET6);
    c.setSocket(fd);
    c.setPeerAddressText(u"::ffff:127.0.0.1");
    const int previousLevel = arreport::verboseLevel();
    arreport::setVerboseLevel(4);
    ReportCapture capture;
    EXPECT_TRUE(c.resolvePeer());
    arreport::setVerboseLevel(previousLevel);
    EXPECT_EQ(c.peerAddress().GetFamily(), AF_INET);
    EXPECT_EQ(narrow(c.peerAddress().GetNumericHost(0)), "127.0.0.1");
    EXPECT_EQ(c.peerAddress().GetPort(0), localPort(client));
    const auto traces = capture.traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].rfind(u"Peer address: ", 0), 0u);
    EXPECT_EQ(traces[1], u"Detected Ipv4 mapped address: 127.0.0.1");

    // Without a socket the record stays and the failure is traced.
    c.close();
    arreport::setVerboseLevel(4);
    capture.clear();
    EXPECT_FALSE(c.resolvePeer());
    arreport::setVerboseLevel(previousLevel);
    EXPECT_EQ(c.peerAddress().GetFamily(), AF_INET);
    ASSERT_EQ(capture.traces().size(), 1u);
    EXPECT_EQ(capture.traces()[0], u"Resolve Peer address failed ::ffff:127.0.0.1/v4");
    ::close(client);
}

TEST(ArConnection, HandOffStubsCheckTheRoomAndThenRefuse)
{
    for (uint32_t room : {759u, 760u}) {
        SCOPED_TRACE(room);
        ArConnection c(AF_INET);
        ArBuffer out(new ArMemory(room + 10, nullptr), 0, 10);
        ReportCapture capture;
        EXPECT_FALSE(c.duplicateSocket(1234, out));
        EXPECT_EQ(out.end(), 10u);
        EXPECT_EQ(out.begin(), 0u);
        EXPECT_EQ(capture.checkCount(), 1u);
        const auto traces = capture.traces();
        if (room < ArConnection::kHandOffRecordSize) {
            EXPECT_TRUE(traces.empty());
        } else {
            ASSERT_EQ(traces.size(), 1u);
            EXPECT_NE(traces[0].find(u"not supported on this platform"), std::u16string::npos);
        }
    }
}

TEST(ArConnection, StreamConnectionsRefuseDatagramAndTlsOperations)
{
    ArConnection c(AF_INET);
    SockAddrStore to;
    char buf[4] = {0};
    ArBuffer b(new ArMemory(8, nullptr), 0, 0);
    ArGatherBuffer g;
    ReportCapture capture;
    EXPECT_FALSE(c.writeAsyncTo(buf, 4, to));
    EXPECT_FALSE(c.writeAsyncTo(b, to));
    EXPECT_FALSE(c.writeAsyncTo(g, to));
    EXPECT_EQ(c.writeSyncTo(buf, 4, to), 0);
    EXPECT_EQ(c.writeSyncTo(b, to), 0);
    EXPECT_EQ(c.writeSyncTo(g, to), 0);
    EXPECT_EQ(c.readSyncFrom(buf, 4, to), 0);
    EXPECT_FALSE(c.doSSLAccept());
    EXPECT_FALSE(c.doSSLConnect());
    EXPECT_FALSE(c.isSecure());
    // The base cannot issue a request: the engine does.
    EXPECT_FALSE(c.readAsync(b));
    EXPECT_EQ(capture.checkCount(), 10u);
}

TEST(ArConnection, AsynchronousRequestsPrepareTheirRecords)
{
    struct Recording : ArConnection {
        Recording() : ArConnection(AF_INET) {}
        bool issueRequest(ArIORequest& r) override
        {
            kinds.push_back(r.m_kind);
            return true;
        }
        std::vector<int> kinds;
    } c;
    ArBuffer in(new ArMemory(100, nullptr), 0, 30);
    ASSERT_TRUE(c.readAsync(in));
    EXPECT_TRUE(c.isReadPending());
    EXPECT_EQ(c.readRequest().m_single.iov_base, in.data() + 30);
    EXPECT_EQ(c.readRequest().m_single.iov_len, 70u);
    EXPECT_EQ(c.readRequest().m_buffer.memory().get(), in.memory().get());

    ArBuffer out(new ArMemory(100, nullptr), 5, 25);
    ASSERT_TRUE(c.writeAsync(out));
    EXPECT_TRUE(c.isWritePending());
    EXPECT_EQ(c.getPendingWriteBytes(), 20u);
    EXPECT_EQ(c.writeRequest().m_single.iov_base, out.data() + 5);
    EXPECT_EQ(c.writeRequest().m_single.iov_len, 20u);

    ArGatherBuffer g(ArSegmentsPtr(16, nullptr));
    g.append("gathered", 8, nullptr, 0);
    c.writeRequest().m_writePending = 0;
    ASSERT_TRUE(c.writeAsync(g));
    EXPECT_EQ(c.getPendingWriteBytes(), 8u);
    EXPECT_EQ(c.writeRequest().m_gather.total(), 8u);
    EXPECT_EQ(g.total(), 0u); // taken over whole
    EXPECT_EQ(c.kinds, (std::vector<int>{0, 1, 1}));

    // Pending directions keep their handle references.
    ArObjectPtr handle(new ArObject());
    c.setHandle(handle);
    EXPECT_FALSE(c.releaseReadHandle());
    EXPECT_FALSE(c.releaseWriteHandle());
    c.readRequest().m_readPending = 0;
    c.writeRequest().m_writePending = 0;
    EXPECT_TRUE(c.releaseReadHandle());
    EXPECT_TRUE(c.releaseWriteHandle());
    EXPECT_TRUE(c.getHandle().isNull());
    EXPECT_EQ(handle->getRefCount(), 1);
}

} // namespace

namespace {

TEST(ArConnection, SetModifiedDiffservTexts)
{
    int client = -1, server = -1;
    ASSERT_TRUE(netpeers::tcpPair(client, server));
    ArConnection c(AF_INET);
    c.setSocket(server);
    c.peerAddress() = SockAddrStore(server, false);
    c.setPeerAddressText(u"127.0.0.1");
    const std::string port = std::to_string(c.peerAddress().GetPort(0));

    int current = -1;
    ArString message;
    ASSERT_TRUE(c.setModifiedDiffserv(0xB8, 0xFF, current, message));
    // A TCP socket keeps its own ECN bits, so the value reads back without them.
    EXPECT_EQ(current, 0xB8);
    EXPECT_EQ(narrow(message), "setting the diff serv bits (bits: 184, mask: 255) for addr:port 127.0.0.1:" +
                                   port + " successful. Current diff serv value is 0xB8");
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(::getsockopt(server, IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos & 0xFC, 0xB8);

    c.close();
    EXPECT_FALSE(c.setModifiedDiffserv(0x20, 0xFC, current, message));
    EXPECT_EQ(current, 0xB8); // untouched on failure
    const std::string text = narrow(message);
    const std::string head =
        "Error in setting the diff serv bits (bits: 32, mask: 252) for addr:port 127.0.0.1:" + port + ": ";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_NE(text.find("ArSession::setModifiedDiffserv"), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to get DiffServ field"), std::string::npos) << text;
    ::close(client);
}

} // namespace
