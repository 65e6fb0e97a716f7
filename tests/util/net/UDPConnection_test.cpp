/*
 * Exercises UDPConnection with blocking and asynchronous calls: datagrams to and from socat
 * processes, socket flags, the address carried by a pending request, error reports and the closed
 * state. The sends take raw bytes, an ArBuffer or an ArGatherBuffer, together with a SockAddrStore
 * that names the target. A failed blocking send returns 0 and ReportCapture collects what it
 * reported, so the capture must be alive before the call it checks. The asynchronous requests go
 * through netfakes::TestUdpConnection, because a plain connection refuses them.
 */
#include "util/net/UDPConnection.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionFakes.h"
#include "tests/util/net/ConnectionPeers.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArCommBridge.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace netpeers;

SockAddrStore loopbackRecord(uint16_t port)
{
    const sockaddr_in a = loopback(port);
    return SockAddrStore(a);
}

// Datagrams out to a socat receiver and one back from a socat sender, through a connection
// that the datagram bridge made and bound.
TEST(UDPConnection, RoundTripWithSocatThroughCreateUdp)
{
    TempFolder dir;
    ArCommBridge bridge(ArCommBridge::kDatagram);
    // Port 0 lets the kernel pick a port; it is read back from the bound socket so that the socat
    // sender can aim at it later.
    std::unique_ptr<UDPConnection> u(bridge.createUdp(u"127.0.0.1", 0, true));
    ASSERT_NE(u, nullptr);
    ASSERT_NE(u->getSocket(), -1);
    const uint16_t ours = localPort(u->getSocket());
    ASSERT_NE(ours, 0);

    const uint16_t theirs = freePort(SOCK_DGRAM);
    ASSERT_NE(theirs, 0);
    Spawned receiver({"socat", "-u", "UDP-RECV:" + std::to_string(theirs) + ",bind=127.0.0.1", "-"}, "",
                     dir.file("received"));
    ASSERT_TRUE(receiver.started());
    // Waiting for the bind matters because UDP does not queue for a port nobody holds: a datagram
    // sent before socat has bound would be lost and the file would never reach its expected size.
    ASSERT_TRUE(udpBoundWithin(theirs, 10000));

    const SockAddrStore to = loopbackRecord(theirs);
    const std::string one = "one datagram\n";
    EXPECT_EQ(u->writeSyncTo(one.data(), static_cast<uint32_t>(one.size()), to),
              static_cast<int>(one.size()));
    ArBuffer b(new ArMemory(64, nullptr), 0, 0);
    // Copying the bytes does not move the buffer's end, so setEnd(14) is what makes them part of
    // the content. The send must then consume the content and leave the buffer empty.
    std::memcpy(b.data(), "from a buffer\n", 14);
    b.setEnd(14);
    EXPECT_EQ(u->writeSyncTo(b, to), 14);
    EXPECT_TRUE(b.isEmpty());
    // The two pieces, 9 and 7 bytes, must leave as one datagram of 16. They are string literals,
    // hence kNoOwnership.
    ArGatherBuffer g(ArSegmentsPtr(16, nullptr));
    g.append("gathered ", 9, nullptr, ArGatherBuffer::kNoOwnership);
    g.append("pieces\n", 7, nullptr, ArGatherBuffer::kNoOwnership);
    EXPECT_EQ(u->writeSyncTo(g, to), 16);
    const std::string expected = one + "from a buffer\n" + "gathered pieces\n";
    // socat writes each datagram as it arrives; wait for all of them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (readFile(dir.file("received")).size() < expected.size() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(readFile(dir.file("received")), expected);

    writeFile(dir.file("reply"), "a reply\n");
    Spawned sender(
        {"socat", "-u", "OPEN:" + dir.file("reply"), "UDP-SENDTO:127.0.0.1:" + std::to_string(ours)});
    ASSERT_EQ(u->waitReadable(10000), 1);
    char buf[64] = {0};
    SockAddrStore from;
    EXPECT_EQ(u->readSyncFrom(buf, sizeof buf, from), 8);
    EXPECT_EQ(std::string(buf, 8), "a reply\n");
    EXPECT_EQ(from.GetFamily(), AF_INET);
    EXPECT_TRUE(from.IsLoopback());
    EXPECT_EQ(sender.waitExit(10000), 0);
}

TEST(UDPConnection, BroadcastFlagIsSetOnTheSocket)
{
    UDPConnection u(AF_INET, true);
    ASSERT_NE(u.getSocket(), -1);
    EXPECT_TRUE(u.isBroadcast());
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(u.getSocket(), SOL_SOCKET, SO_BROADCAST, &on, &len), 0);
    EXPECT_EQ(on, 1);
    EXPECT_NE(::fcntl(u.getSocket(), F_GETFD) & FD_CLOEXEC, 0);
    UDPConnection plain(AF_INET, false);
    EXPECT_FALSE(plain.isBroadcast());
}

TEST(UDPConnection, AsynchronousRequestsCarryTheAddress)
{
    netfakes::TestUdpConnection u;
    char area[32];
    ASSERT_TRUE(u.readAsync(area, sizeof area));
    EXPECT_TRUE(u.isReadPending());
    // 16 is sizeof(sockaddr_in), the space a peer's IPv4 address needs.
    EXPECT_EQ(u.readRequest().m_addressLength, 16);
    EXPECT_EQ(u.readRequest().m_single.iov_base, area);

    const SockAddrStore to = loopbackRecord(5555);
    ASSERT_TRUE(u.writeAsyncTo("abc", 3, to));
    EXPECT_EQ(u.writeRequest().m_addressLength, 16);
    EXPECT_TRUE(u.writeRequest().m_address.SameAddress(to));
    EXPECT_EQ(u.writeRequest().m_address.GetPort(0), 5555);
    EXPECT_EQ(u.getPendingWriteBytes(), 3u);

    // The base datagram connection has no engine to issue through.
    UDPConnection plain(AF_INET, false);
    ReportCapture capture;
    EXPECT_FALSE(plain.writeAsyncTo("abc", 3, to));
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST(UDPConnection, GatheredSendsTreatASmallerSetAsOrdinary)
{
    for (int code : {ECONNRESET, EBADF, ENOTSOCK, ECONNABORTED})
        EXPECT_TRUE(UDPConnection::isOrdinaryGatherFailure(code)) << code;
    for (int code : {EPIPE, ENOTCONN, ESHUTDOWN, EINVAL, EHOSTUNREACH, EMSGSIZE})
        EXPECT_FALSE(UDPConnection::isOrdinaryGatherFailure(code)) << code;

    // A datagram too large for the socket is reported with the datagram operation's name.
    UDPConnection u(AF_INET, false);
    // An IPv4 datagram carries at most 65507 bytes of payload, so 70000 fails with EMSGSIZE, one
    // of the codes listed above as not ordinary; that is why a report is expected.
    std::string big(70000, 'x');
    ArGatherBuffer g(ArSegmentsPtr(16, nullptr));
    g.append(big.data(), static_cast<uint32_t>(big.size()), nullptr, ArGatherBuffer::kNoOwnership);
    ReportCapture capture;
    EXPECT_EQ(u.writeSyncTo(g, loopbackRecord(9)), 0);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].params.size(), 2u);
    EXPECT_EQ(events[0].params[0], u"UDPConnection::writeSync");

    // EPIPE is an ordinary disconnect of a stream, not of a datagram socket's gathered send.
    UDPConnection shut(AF_INET, false);
    // Connecting gives the datagram socket a peer, so that shutting down its sending side takes
    // effect and the next send fails with EPIPE.
    ASSERT_EQ(::connect(shut.getSocket(), loopbackRecord(9).GetAddress(), sizeof(sockaddr_in)), 0);
    ::shutdown(shut.getSocket(), SHUT_WR);
    ArGatherBuffer small(ArSegmentsPtr(16, nullptr));
    small.append("x", 1, nullptr, ArGatherBuffer::kNoOwnership);
    // The same capture still holds the report of the oversized send; without clearing it the count
    // below would be 2.
    capture.clear();
    EXPECT_EQ(shut.writeSyncTo(small, loopbackRecord(9)), 0);
    ASSERT_EQ(capture.events().size(), 1u);
    // The second parameter is the system's text for the error code, so this also pins which error
    // was reported.
    EXPECT_EQ(capture.events()[0].params[1], NTEventLogger::instance()->systemErrorText(EPIPE).c_str());
}

TEST(UDPConnection, ClosedConnectionSendsAndReadsNothing)
{
    UDPConnection u(AF_INET, false);
    u.close();
    char buf[4] = {0};
    SockAddrStore from;
    EXPECT_EQ(u.writeSyncTo("abc", 3, loopbackRecord(9)), 0);
    EXPECT_EQ(u.readSyncFrom(buf, sizeof buf, from), 0);
}

} // namespace
