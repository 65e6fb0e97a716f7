// The upstream connector: its forwarding to the upstream transport in the cookie, its connect
// outcomes, and, with the real engine against loopback peers, the order of what is written
// before the connection is ready and the client's fate when the connect queue is full.
#include "server/httpcache/ArHttpCacheConnector.h"

#include "server/common/DzBufferedTransport.h"
#include "server/common/QrvConstants.h"
#include "server/httpcache/ArHttpCacheProtocol.h"
#include "server/httpcache/ArHttpCacheTransport.h"
#include "server/httpcache/ArHttpCacheTransportUpstream.h"
#include "server/httpcache/QrvHttpCache.h"
#include "shared_arserver/ArMessage.h"
#include "tests/server/EnvScope.h"
#include "tests/server/common/TransportFakes.h"
#include "tests/server/httpcache/ConsoleCapture.h"
#include "tests/server/httpcache/RecordingTransport.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionPeers.h"
#include "util/core/ArBuffer.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArThreadPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using transportfakes::bufferOf;

TEST(HttpCacheConnectorTest, ConnectOutcomesReachTheTransport)
{
    // The connector is not started here: the test plays the engine and calls the callbacks by
    // hand, so their order is fixed and no thread is involved.
    ArHttpCacheConnector connector(ArStringA("127.0.0.1"), 80, false);
    EXPECT_EQ(&connector, connector.asyncIO());
    EXPECT_FALSE(connector.isTls());
    RecordingTransportPtr transport(new RecordingTransport);
    ArObjectPtr context(transport.get()), cookie;
    ArMessagePtr message;

    // The context carries the transport that asked for the connection. With a non-zero id, here 5,
    // onConnect hands that transport back through the cookie, and the calls that follow find it by
    // the cookie alone.
    connector.onConnect(cookie, 5, context, false, message);
    EXPECT_EQ(transport.get(), cookie.get());
    EXPECT_TRUE(connector.onConnectionReady(cookie));
    EXPECT_TRUE(connector.queueRead(cookie));
    ArBuffer data = bufferOf("GET / HTTP/1.1\r\n");
    connector.onReadComplete(cookie, data, 4);
    EXPECT_TRUE(connector.queueWrite(cookie));
    connector.onWriteComplete(cookie, 6);
    EXPECT_FALSE(connector.isIdle(cookie, 1000, 1));
    connector.onDisconnect(cookie);
    // The counts 4 and 6 must arrive unchanged, and the isIdle query leaves no entry in the list.
    const std::vector<std::string> expected{"id=5",       "ready",   "queueRead", "read=4",
                                            "queueWrite", "wrote=6", "disconnect"};
    EXPECT_EQ(expected, transport->calls);

    // A refused connect: the transport hears id 0 and goes, the cookie stays empty.
    RecordingTransportPtr refused(new RecordingTransport);
    // The cookie starts out holding an unrelated object, so the check below proves that a refused
    // connect clears it rather than just leaving it unset.
    ArObjectPtr refusedContext(refused.get()), refusedCookie(new ArObject);
    connector.onConnect(refusedCookie, 0, refusedContext, false, message);
    EXPECT_FALSE(refusedCookie);
    EXPECT_EQ((std::vector<std::string>{"id=0", "disconnect"}), refused->calls);

    // Empty cookies are harmless.
    ArObjectPtr none;
    EXPECT_FALSE(connector.queueRead(none));
    EXPECT_FALSE(connector.queueWrite(none));
    connector.onReadComplete(none, data, 1);
    connector.onWriteComplete(none, 1);
    connector.onDisconnect(none);
    // Readiness without a transport answers true, unlike the two queue calls above, which answer
    // false.
    EXPECT_TRUE(connector.onConnectionReady(none));
}

TEST(HttpCacheConnectorTest, TlsWithoutClientContextRefusesTheConnect)
{
    ReportCapture capture;
    transportfakes::FakeAsyncIO engine;
    // The third argument asks for TLS, and nothing in this test sets up a client context. Both
    // ways to an upstream transport must then fail, connect() with false and createTransport()
    // with null. Each adds one entry to the capture, so the running count goes from 1 to 2.
    ArHttpCacheConnector connector(ArStringA("127.0.0.1"), 443, true);
    DzBufferedTransportPtr transport(new DzBufferedTransport(&engine, false));
    EXPECT_FALSE(connector.connect(*transport));
    EXPECT_EQ(1u, capture.checkCount());
    EXPECT_FALSE(connector.createTransport());
    EXPECT_EQ(2u, capture.checkCount());
}

// ---- the running connector ----

class QuietCache : public QrvHttpCache {
public:
    // Does nothing, so that a cache root living inside the test program leaves the program's
    // signal handling as it is.
    void installSignals() override {}
};

// A published HTTP cache root whose Server.xml holds `limits` under ResourceLimits, and the
// default adaptor's Adaptor.xml beside it.
class RunningConnectorTest : public ::testing::Test {
protected:
    void load(const std::string& limits)
    {
        // mkdtemp writes the chosen name over the X characters, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/httpcacheconnXXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(nullptr, made);
        m_folder = made;
        ASSERT_EQ(0, ::mkdir((m_folder + "/conf").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((m_folder + "/conf/_defaultRoot_").c_str(), 0700));
        std::ofstream(m_folder + "/conf/Server.xml")
            << "<Root><Server><ResourceLimits>" << limits << "</ResourceLimits></Server></Root>\n";
        std::ofstream(m_folder + "/conf/_defaultRoot_/Adaptor.xml")
            << "<Root><SSL><SSLServerCtx/></SSL></Root>\n";
        ASSERT_TRUE(m_root.getServerConfig().load(ArString(m_folder.c_str())));
        // The stop times are static state shared by the whole process, which is why TearDown sets
        // them back to 0.
        ArServerConnector::setStopTimesForTest(5000, 5000);
    }
    void TearDown() override
    {
        ArServerConnector::setStopTimesForTest(0, 0);
        // The name is still empty when mkdtemp failed or load() was not called; then there is
        // nothing to remove.
        if (!m_folder.empty())
            std::system(("rm -rf '" + m_folder + "'").c_str());
    }

    // Members are built in this order and destroyed in reverse. The environment scope therefore
    // surrounds the root's whole life, and the scope that publishes m_root ends before m_root
    // itself goes.
    EnvScope m_env{QrvConstants::kConfFileEnv};
    QuietCache m_root;
    transportfakes::RootScope m_scope{&m_root};
    ReportCapture m_capture;
    std::string m_folder;
};

// Bytes from `fd` until `count` arrived, the peer closed or nothing came for 20 s.
std::string readUpTo(int fd, size_t count)
{
    std::string out;
    char buffer[4096];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1)
            break;
        // A read may take more than is still missing. Surplus bytes stay in the result, so a piece
        // sent twice can show up in the caller's comparison. The 20 s limit applies to each wait,
        // not to the whole read.
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

TEST_F(RunningConnectorTest, WritesBeforeTheConnectionIsReadyLeaveInOrder)
{
    load("");
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, and localPort() reads the choice back for the
    // connector.
    sockaddr_in address = netpeers::loopback(0);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The kernel completes connections on a listening socket before accept is called, so the
    // upstream side can become ready while the loop below is still writing.
    ASSERT_EQ(0, ::listen(listener, 4));
    ArHttpCacheConnector connector(ArStringA("127.0.0.1"), netpeers::localPort(listener), false);
    ASSERT_TRUE(connector.start());

    DzBufferedTransportPtr upstream(new DzBufferedTransport(&connector, false));
    std::string expected;
    // Records each piece before sending it, so `expected` holds the exact order of the write
    // calls. The 200 pieces come to 1890 bytes: 10 of 8 bytes, 90 of 9 and 100 of 10.
    const auto write = [&](int i) {
        const std::string piece = "piece " + std::to_string(i) + ";";
        expected += piece;
        upstream->write(bufferOf(piece));
    };
    // The first piece surely waits for the connection, the others race its readiness.
    write(0);
    ASSERT_TRUE(connector.connect(*upstream));
    for (int i = 1; i < 200; ++i)
        write(i);

    pollfd p{listener, POLLIN, 0};
    // Waiting with a limit first keeps a connect that fails from blocking the test for good in
    // accept4.
    ASSERT_EQ(1, ::poll(&p, 1, 20000));
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(expected, readUpTo(peer, expected.size()));
    EXPECT_NE(0u, upstream->getConnectionId());

    upstream->close();
    EXPECT_TRUE(connector.stop());
    ::close(peer);
    ::close(listener);
}

// Keeps the connect thread inside the outcome of one held connect, so that the next request
// stays queued: with a queue limit of 0 the one after it finds the queue full.
class GatedConnector : public ArHttpCacheConnector {
public:
    explicit GatedConnector(int port) : ArHttpCacheConnector(ArStringA("127.0.0.1"), port, false) {}
    // Opens the gate even when an assertion ends the test early; otherwise the connect thread
    // would stay in the wait inside onConnect.
    ~GatedConnector() override { release(); }

    // Has to be called before the connect is requested, because onConnect reads m_held on the
    // connect thread without taking the mutex.
    void hold(ArObject* context) { m_held = context; }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_holding; });
    }
    // The flag stays set, so a second call changes nothing and a hold that begins after the
    // release does not wait.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

protected:
    // No pool threads: the connect thread runs each connect itself.
    ArThreadPool* createPool(int, int, int idleMs) override
    {
        return new ArThreadPool(0, 0, 0, idleMs, false, 0);
    }
    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool isSecure,
                   ArMessagePtr& message) override
    {
        // Other contexts pass straight through. The lock ends with this block, so the base class
        // runs without it and release() cannot be blocked by the outcome's own work.
        if (context.get() == m_held) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_holding = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        ArHttpCacheConnector::onConnect(cookieOut, id, context, isSecure, message);
    }

private:
    ArObject* m_held = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

TEST_F(RunningConnectorTest, FullConnectQueueClosesTheClientWithoutReply)
{
    load("<Connector><HTTPCache><MaxConnectionQueueSize>0</MaxConnectionQueueSize></HTTPCache></Connector>");
    transportfakes::FakeAsyncIO upstreamEngine;
    // Nothing listens on this port, so the connects end as refused once the gate opens.
    GatedConnector connector(netpeers::freePort(SOCK_STREAM));
    ASSERT_TRUE(connector.start());
    EXPECT_EQ(0u, connector.getQueueLimit());

    DzBufferedTransportPtr held(new DzBufferedTransport(&upstreamEngine, false));
    DzBufferedTransportPtr queued(new DzBufferedTransport(&upstreamEngine, false));
    connector.hold(held.get());
    ASSERT_TRUE(connector.connect(*held));
    // Only when the connect thread is known to sit in the gate is it certain that the next request
    // stays in the queue. Without this wait the thread could take both, and the client below would
    // find room.
    ASSERT_TRUE(connector.waitUntilHeld());
    // This request is still accepted with a limit of 0; it is the one after it, made for the
    // client, that is turned away.
    ASSERT_TRUE(connector.connect(*queued));

    ArHttpCacheProtocol protocol(ArString(u"i"), ArString(u"_defaultRoot_"), ArString(),
                                 ArString(u"proxy.test"), &connector, nullptr,
                                 ArHttpCacheProtocol::kSecureOff);
    ASSERT_TRUE(protocol.isConfigLoaded());
    transportfakes::FakeAsyncIO clientEngine;
    ArHttpCacheTransportPtr client(
        new ArHttpCacheTransport(&protocol, &clientEngine, false, ArString(u"proxy.test"), ArString()));
    clientEngine.serve(client.get());
    client->setConnectionId(5);
    client->queueRead();
    {
        ConsoleCapture console;
        const std::string request = "GET /x HTTP/1.1\r\nHost: o\r\n\r\n";
        ArBuffer data = bufferOf(request);
        // Delivering a whole request makes the client ask for its upstream connection within this
        // call, so the refusal is complete when the capture is read.
        client->onReadComplete(data, static_cast<unsigned>(request.size()));
        EXPECT_NE(std::string::npos, console.text().find("Cannot connect to server"));
    }
    // The client, known to its engine as connection 5, is closed once and receives no bytes at
    // all, not even an error reply.
    EXPECT_EQ(std::vector<unsigned>{5u}, clientEngine.closes());
    EXPECT_EQ("", clientEngine.writtenBytes());
    const auto full = m_capture.eventsWithId(msgid::kConnectQueueFull);
    ASSERT_EQ(1u, full.size());
    EXPECT_EQ(u"0", full[0].params[0]);

    // The gate must open before stop(), because the connect thread is still waiting inside
    // onConnect.
    connector.release();
    EXPECT_TRUE(connector.stop());
    // Both queued requests had their outcome: a refused connect each.
    EXPECT_EQ(0u, connector.getPendingCount());
    EXPECT_EQ(DzBufferedTransport::kDetached, held->getWriteState());
    EXPECT_EQ(DzBufferedTransport::kDetached, queued->getWriteState());
    // The fake engine merely recorded the close, so the test delivers the disconnect itself.
    client->onDisconnect();
}

} // namespace
