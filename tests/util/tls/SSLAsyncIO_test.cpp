// The TLS companion through a real engine with a recording owner: handshakes, reads and
// writes over loopback TLS, readiness slots and threads, and the failure paths.
#include "util/tls/SSLAsyncIO.h"

#include "tests/util/net/EngineFakes.h"
#include "tests/util/tls/SSLPeers.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/net/ArGatherBuffer.h"
#include "util/tls/SSLConnection.h"
#include "util/tls/SSLLibrary.h"
#include "util/tls/SSLPollThread.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using enginefakes::RecordingEngine;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
    return s;
}

// A blocking TLS client on its own thread, running `script` once connected.
class Client {
public:
    using Script = std::function<void(SSL*, int fd)>;
    Client(SSL_CTX* context, int port, Script script)
    {
        m_thread = std::thread([=, this] {
            const int fd = tlspeers::connectLoopback(port);
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_connect(ssl) == 1) {
                m_connected = true;
                script(ssl, fd);
            }
            SSL_free(ssl);
            ::close(fd);
            m_done = true;
        });
    }
    ~Client()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    void join() { m_thread.join(); }
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_done{false};

private:
    std::thread m_thread;
};

std::string readExactly(SSL* ssl, size_t n)
{
    std::string got;
    char buffer[16384];
    while (got.size() < n) {
        const int r = SSL_read(ssl, buffer, static_cast<int>(std::min(sizeof buffer, n - got.size())));
        if (r <= 0)
            break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

class SSLAsyncIOTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tlstest::folder().empty()) << "the openssl tool made no fixtures";
        installTlsFactories();
        enginefakes::installMessageScope();
        m_server = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(m_server, tlstest::file("server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(m_server, tlstest::file("server.key").c_str(), SSL_FILETYPE_PEM);
        m_client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(m_client, SSL_VERIFY_NONE, nullptr);
        m_engine = std::make_unique<RecordingEngine>(true, true);
        m_engine->init(2, 4, 0, 256, 4, 1);
        m_tls = dynamic_cast<SSLAsyncIO*>(m_engine->getTlsCompanion());
        ASSERT_NE(nullptr, m_tls);
        m_listener = tlspeers::listenLoopback();
        m_port = tlspeers::localPort(m_listener);
    }
    void TearDown() override
    {
        if (m_engine)
            m_engine->term();
        m_engine.reset();
        ::close(m_listener);
        SSL_CTX_free(m_server);
        SSL_CTX_free(m_client);
    }
    // Accepts the next connection and hands it to the engine as a listener thread does.
    bool acceptOne()
    {
        const int fd = tlspeers::acceptWithin(m_listener);
        if (fd < 0)
            return false;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        auto* c = new SSLConnection(m_server);
        c->setSocket(fd);
        c->setPeerAddressText(ArString(u"127.0.0.1"));
        ArObjectPtr context;
        m_engine->acceptConnection(c, context);
        return true;
    }
    // The id of the connection once the engine has asked for its first read (it is open).
    unsigned waitConnected(size_t n = 1)
    {
        m_engine->waitFor([&] { return m_engine->callsOf("queueRead").size() >= n; });
        return m_engine->lastId();
    }
    // Every slot back and, once collected, no on-demand thread (one may have been made while
    // many handshakes were in flight).
    bool slotsBackAndOneThread()
    {
        return m_engine->waitFor([&] {
            m_tls->gcPollThreads();
            std::vector<int> slots = m_tls->freeSlots();
            return m_tls->threadCount() == 1 && !slots.empty() && slots[0] == SSLPollThread::kSlots;
        });
    }

    SSL_CTX* m_server = nullptr;
    SSL_CTX* m_client = nullptr;
    std::unique_ptr<RecordingEngine> m_engine;
    SSLAsyncIO* m_tls = nullptr;
    int m_listener = -1;
    int m_port = 0;
};

TEST_F(SSLAsyncIOTest, HandshakeConnectsAndEchoesRecordsDrainedInOneRead)
{
    m_engine->echo = true;
    const std::string records = pattern(5 * 3000);
    std::string echoed;
    Client client(m_client, m_port, [&](SSL* ssl, int) {
        // Five records in one burst: each read step drains what the TLS object holds.
        for (int i = 0; i < 5; ++i)
            SSL_write(ssl, records.data() + i * 3000, 3000);
        echoed = readExactly(ssl, records.size());
    });
    ASSERT_TRUE(acceptOne());
    const unsigned id = waitConnected();
    client.join();
    EXPECT_EQ(records, echoed);
    EXPECT_EQ(1u, m_engine->callsOf("onConnect").size());
    EXPECT_TRUE(m_engine->waitFor([&] { return m_engine->disconnects(id) == 1; }));
    ArIOStats stats;
    m_engine->getStatistics(stats);
    EXPECT_GE(stats.getBytesRead(), records.size());
    EXPECT_TRUE(slotsBackAndOneThread());
}

TEST_F(SSLAsyncIOTest, GatherWriteOfOneMebibyteCompletesOnce)
{
    m_engine->issueReads = false;
    const std::string body = pattern(1 << 20);
    std::string got;
    std::atomic<bool> go{false};
    Client client(m_client, m_port, [&](SSL* ssl, int) {
        for (int waited = 0; !go && waited < 20000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        got = readExactly(ssl, body.size());
    });
    ASSERT_TRUE(acceptOne());
    const unsigned id = waitConnected();
    ArGatherBuffer data(ArSegmentsPtr(32, nullptr));
    for (size_t at = 0; at < body.size(); at += 65536)
        data.append(body.data() + at, 65536, nullptr, ArGatherBuffer::kMayGrow);
    ASSERT_EQ(body.size(), data.total());
    EXPECT_FALSE(m_engine->canSendFile(id));
    const bool issued = m_engine->writeAsync(id, data);
    go = true;
    ASSERT_TRUE(issued);
    ASSERT_TRUE(m_engine->waitFor([&] { return !m_engine->callsOf("onWriteComplete", id).empty(); }));
    client.join();
    EXPECT_EQ(body, got);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto writes = m_engine->callsOf("onWriteComplete", id);
    ASSERT_EQ(1u, writes.size());
    EXPECT_EQ(body.size(), writes[0].bytes);
}

TEST_F(SSLAsyncIOTest, CloseWithReadPendingFinishesWithOneDisconnect)
{
    std::atomic<bool> release{false};
    Client client(m_client, m_port, [&](SSL*, int) {
        for (int waited = 0; !release && waited < 20000; waited += 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(acceptOne());
    const unsigned id = waitConnected();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_engine->close(id, true);
    EXPECT_TRUE(m_engine->waitFor([&] { return m_engine->disconnects(id) == 1; }));
    release = true;
    client.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(1, m_engine->disconnects(id));
    EXPECT_TRUE(slotsBackAndOneThread());
}

// The peer's last record arrives with its end, once the handshake is done (the client waits
// for it: a peer gone while the server still writes its session tickets fails the handshake,
// its data unread). Closing with those tickets unread resets the connection, so the end is a
// hang-up or a reset, and the poll thread may see it in the same event as the record (input
// with an error); the record is read first either way.
TEST_F(SSLAsyncIOTest, DataBeforeTheHangUpOrAResetIsReadThenOneDisconnect)
{
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "hang-up");
        std::atomic<bool> serverReady{false};
        Client client(m_client, m_port, [&](SSL* ssl, int fd) {
            for (int waited = 0; !serverReady && waited < 20000; waited += 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SSL_write(ssl, "last words", 10);
            if (reset) {
                linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            } else {
                ::shutdown(fd, SHUT_RDWR);
            }
        });
        ASSERT_TRUE(acceptOne());
        const unsigned id = waitConnected(reset ? 2 : 1);
        serverReady = true;
        client.join();
        EXPECT_TRUE(m_engine->waitFor([&] { return m_engine->disconnects(id) == 1; }));
        EXPECT_EQ("last words", m_engine->received(id));
    }
    EXPECT_TRUE(slotsBackAndOneThread());
}

TEST_F(SSLAsyncIOTest, GarbageAndDroppedHandshakesLeaveThreadsAndSlotsAsTheyWere)
{
    const int fdsBefore = enginefakes::fdCount();
    for (int i = 0; i < 200; ++i) {
        const int fd = tlspeers::connectLoopback(m_port);
        ASSERT_GE(fd, 0);
        if (i % 2 == 0)
            (void)!::write(fd, "GET / HTTP/1.0\r\n\r\n", 18);
        ASSERT_TRUE(acceptOne());
        ::close(fd);
    }
    EXPECT_TRUE(slotsBackAndOneThread()) << "free slots " << m_tls->freeSlots()[0];
    EXPECT_TRUE(m_engine->callsOf("onConnect").empty());
    EXPECT_TRUE(m_engine->waitFor([&] { return enginefakes::fdCount() <= fdsBefore; }));
}

TEST_F(SSLAsyncIOTest, SixtyFourthConnectionGetsAnOnDemandThreadCollectedOnceEmpty)
{
    std::vector<std::unique_ptr<SSLConnection>> connections;
    std::vector<int> clients;
    for (int i = 0; i < SSLPollThread::kSlots + 1; ++i) {
        const int client = tlspeers::connectLoopback(m_port);
        const int fd = tlspeers::acceptWithin(m_listener);
        ASSERT_GE(fd, 0);
        clients.push_back(client);
        connections.emplace_back(new SSLConnection(m_server));
        connections.back()->setSocket(fd);
        ASSERT_TRUE(m_tls->attachConnection(connections.back().get()));
    }
    EXPECT_EQ(2, m_tls->threadCount());
    EXPECT_EQ(1, connections.back()->pollIndex());
    EXPECT_EQ((std::vector<int>{0, SSLPollThread::kSlots - 1}), m_tls->freeSlots());
    m_tls->gcPollThreads();
    EXPECT_EQ(2, m_tls->threadCount());
    // Deleting attached connections that were never added gives their slots back.
    connections.clear();
    EXPECT_EQ((std::vector<int>{SSLPollThread::kSlots, SSLPollThread::kSlots}), m_tls->freeSlots());
    m_tls->gcPollThreads();
    EXPECT_EQ(1, m_tls->threadCount());
    EXPECT_EQ((std::vector<int>{SSLPollThread::kSlots, -1}), m_tls->freeSlots());
    // The freed position is taken by the next on-demand thread.
    for (int i = 0; i < SSLPollThread::kSlots + 1; ++i) {
        const int fd = ::dup(clients[static_cast<size_t>(i)]);
        connections.emplace_back(new SSLConnection(m_server));
        connections.back()->setSocket(fd);
        ASSERT_TRUE(m_tls->attachConnection(connections.back().get()));
    }
    EXPECT_EQ(1, connections.back()->pollIndex());
    connections.clear();
    for (int fd : clients)
        ::close(fd);
}

TEST_F(SSLAsyncIOTest, StoppedCompanionRefusesHandshakes)
{
    // A handshake refused by a stopped companion: the connection goes, its slot with it.
    m_tls->shutdown();
    const int client = tlspeers::connectLoopback(m_port);
    ASSERT_TRUE(acceptOne());
    ::close(client);
    EXPECT_TRUE(m_engine->callsOf("onConnect").empty());
}

} // namespace
