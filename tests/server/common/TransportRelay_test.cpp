// Two engines coupled through buffered transports: a listener engine whose clients each get
// one upstream connection from a connector engine, every byte relayed by reference in both
// directions. Real peers on loopback (curl, python3's http.server, socat, a slow python3
// reader); ports come from bind(0).
//
#include "tests/server/common/TransportFakes.h"
#include "tests/util/net/ConnectionPeers.h"

#include "server/common/DzBufferedTransport.h"
#include "shared_arserver/ArMessage.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArListenerInfo.h"
#include "util/net/ArMessageScope.h"
#include "util/net/ArProtocolAdaptor.h"
#include "util/net/ArServerConnector.h"
#include "util/net/SockAddrStore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using transportfakes::FakeApcRoot;
using transportfakes::RootScope;

int fdCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string sha256Of(const std::string& path)
{
    const std::string out = run("sha256sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp), waiting up to `ms`.
bool listeningWithin(uint16_t port, int ms)
{
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in("/proc/net/tcp");
        std::string line;
        while (std::getline(in, line))
            if (line.find(local) != std::string::npos && line.find(" 0A ") != std::string::npos)
                return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void writeRandomFile(const std::string& path, size_t bytes)
{
    std::mt19937_64 random(12345);
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> chunk(8192);
    for (size_t done = 0; done < bytes;) {
        for (uint64_t& v : chunk)
            v = random();
        const size_t n = std::min(bytes - done, chunk.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string utf8Of(const ArString& text)
{
    return text.toUTF8().c_str();
}

DzBufferedTransport* transportOf(ArObjectPtr& cookie)
{
    return static_cast<DzBufferedTransport*>(cookie.get());
}

// Forwards the engine's callbacks to the transport behind the cookie.
template <class Base> class Forwarding : public Base {
public:
    using Base::Base;
    bool onConnectionReady(ArObjectPtr& cookie) override
    {
        transportOf(cookie)->onConnectionReady();
        return true;
    }
    void onDisconnect(ArObjectPtr& cookie) override { transportOf(cookie)->onDisconnect(); }
    bool queueRead(ArObjectPtr& cookie) override { return transportOf(cookie)->queueRead(); }
    bool queueWrite(ArObjectPtr& cookie) override { return transportOf(cookie)->queueWrite(); }
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override
    {
        transportOf(cookie)->onReadComplete(data, bytes);
    }
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override
    {
        transportOf(cookie)->onWriteComplete(bytes);
    }
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return false; }
};

// The upstream side: a connected upstream transport takes its id; a failed one makes the
// client side close once drained.
class UpstreamConnector : public Forwarding<ArServerConnector> {
public:
    UpstreamConnector() : Forwarding<ArServerConnector>(ArString(u"Relay"), false) {}
    bool start() override { return true; }
    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool, ArMessagePtr&) override
    {
        auto* upstream = transportOf(context);
        if (id == 0) {
            upstream->onDisconnect();
            return;
        }
        upstream->setConnectionId(id);
        cookieOut = context;
    }
};

// The client side, a listener protocol: each client is coupled with one new upstream
// connection.
class RelayListener : public Forwarding<ArProtocolAdaptor> {
public:
    RelayListener(UpstreamConnector& connector, uint16_t upstreamPort)
        : Forwarding<ArProtocolAdaptor>(ArString(u"Relay"), false), m_connector(connector),
          m_upstreamPort(upstreamPort)
    {
    }
    bool start() override { return true; }
    bool stopProtocol() override { return true; }
    ArConfigNodePtr getConfigNode() override { return ArConfigNodePtr(); }
    void onFatalListenerError() override {}
    ArDNSCache* getDNSCache() override { return nullptr; }

    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool, ArMessagePtr&) override
    {
        DzBufferedTransportPtr client(new DzBufferedTransport(this, false));
        DzBufferedTransportPtr upstream(new DzBufferedTransport(&m_connector, false));
        client->setConnectionId(id);
        client->setPeer(upstream);
        upstream->setPeer(client);
        ArObjectPtr context(upstream.get());
        if (!m_connector.connect(ArStringA("127.0.0.1"), m_upstreamPort, context, nullptr, nullptr)) {
            client->setPeer(DzBufferedTransportPtr());
            upstream->setPeer(DzBufferedTransportPtr());
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_clients.push_back(client);
            m_upstreams.push_back(upstream);
        }
        cookieOut = ArObjectPtr(client.get());
    }
    DzBufferedTransportPtr client(size_t i)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return i < m_clients.size() ? m_clients[i] : DzBufferedTransportPtr();
    }
    DzBufferedTransportPtr upstream(size_t i)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return i < m_upstreams.size() ? m_upstreams[i] : DzBufferedTransportPtr();
    }
    void forget()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_clients.clear();
        m_upstreams.clear();
    }

private:
    UpstreamConnector& m_connector;
    const uint16_t m_upstreamPort;
    std::mutex m_mutex;
    std::vector<DzBufferedTransportPtr> m_clients;
    std::vector<DzBufferedTransportPtr> m_upstreams;
};

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        arnet::setMessageScope([](arnet::MessageStep step, void* argument) {
            ArMessagePtr empty(nullptr);
            step(argument, empty);
        });
        ArServerConnector::setDefaultMessageScope([](arnet::MessageStep step, void* argument) {
            ArMessagePtr message;
            step(argument, message);
        });
        char pattern[] = "/tmp/relay-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_root.startWorkers(4);
        m_fdBaseline = fdCount();
    }
    void TearDown() override
    {
        stopRelay();
        m_root.stopWorkers();
        ArServerConnector::setDefaultMessageScope(nullptr);
        arnet::setMessageScope(nullptr);
        run("rm -rf '" + m_dir + "'");
    }

    // Both engines, the listener on a port of its own; answers the relay's port.
    // `clientSendBuffer` > 0: the SO_SNDBUF of the client connections (accepted sockets inherit
    // the listening socket's), so that a slow client backs up into the relay and not into a
    // kernel buffer of megabytes.
    uint16_t startRelay(uint16_t upstreamPort, int clientSendBuffer = 0)
    {
        m_connector = std::make_unique<UpstreamConnector>();
        EXPECT_TRUE(m_connector->init(4, 16, 2, 8, 1000, 60000, 1024, 16, 0));
        m_listener = std::make_unique<RelayListener>(*m_connector, upstreamPort);
        // Client connections are served on the CR workers, as the listener protocol's are.
        m_listener->setUseCompletionPort(false);
        ArListenerInfo* record = m_listener->makeListenerInfo(ArString(u"127.0.0.1"), 0,
                                                              SockAddrStore(netpeers::loopback(0)), false, nullptr);
        ArString error;
        EXPECT_TRUE(m_listener->createListener(*record, error)) << utf8Of(error);
        m_relayPort = netpeers::localPort(record->getBridge()->getListenSocket());
        if (clientSendBuffer > 0) {
            EXPECT_EQ(::setsockopt(record->getBridge()->getListenSocket(), SOL_SOCKET, SO_SNDBUF,
                                   &clientSendBuffer, sizeof clientSendBuffer),
                      0);
        }
        m_listener->adoptListener(record);
        EXPECT_TRUE(m_listener->init(2, 8, 2, 1024, 16, 0));
        return m_relayPort;
    }
    void stopRelay()
    {
        if (!m_listener)
            return;
        EXPECT_TRUE(m_listener->stop());
        m_connector->stop();
        m_listener->forget();
        m_listener.reset();
        m_connector.reset();
    }
    // No close-wait socket on the relay's or the upstream's port.
    bool noCloseWait(uint16_t upstreamPort)
    {
        const std::string out = run("ss -Htan state close-wait");
        for (uint16_t p : {m_relayPort, upstreamPort})
            if (out.find(":" + std::to_string(p) + " ") != std::string::npos)
                return false;
        return true;
    }
    void expectCleanAfterStop(uint16_t upstreamPort)
    {
        stopRelay();
        EXPECT_TRUE(waitUntil([&] { return noCloseWait(upstreamPort); }, 10000ms)) << run("ss -Htan");
        EXPECT_TRUE(waitUntil([&] { return fdCount() <= m_fdBaseline; }, 10000ms))
            << fdCount() << " descriptors, " << m_fdBaseline << " before";
    }

    FakeApcRoot m_root;
    RootScope m_scope{&m_root};
    std::string m_dir;
    int m_fdBaseline = 0;
    uint16_t m_relayPort = 0;
    std::unique_ptr<UpstreamConnector> m_connector;
    std::unique_ptr<RelayListener> m_listener;
};

TEST_F(RelayTest, CurlDownloadsFiftyMegabytesFromAnHttpServerThroughTheRelay)
{
    const std::string served = m_dir + "/served";
    ASSERT_EQ(::mkdir(served.c_str(), 0700), 0);
    writeRandomFile(served + "/big.bin", 50u << 20);
    const uint16_t upstreamPort = netpeers::freePort(SOCK_STREAM);
    netpeers::Spawned http({"/usr/bin/python3", "-m", "http.server", std::to_string(upstreamPort), "--bind",
                            "127.0.0.1", "--directory", served},
                           "/dev/null", m_dir + "/http.log");
    ASSERT_TRUE(http.started());
    ASSERT_TRUE(listeningWithin(upstreamPort, 20000));
    const uint16_t port = startRelay(upstreamPort);

    const std::string out = m_dir + "/got.bin";
    const std::string status = run("curl -s -S --max-time 120 -o '" + out + "' -w '%{http_code}' http://127.0.0.1:" +
                                   std::to_string(port) + "/big.bin");
    EXPECT_EQ(status, "200");
    EXPECT_EQ(sha256Of(out), sha256Of(served + "/big.bin"));
    expectCleanAfterStop(upstreamPort);
}

TEST_F(RelayTest, SocatSendsTenMegabytesToAnEchoAndGetsTheSameBytesBack)
{
    const std::string in = m_dir + "/in.bin";
    const std::string out = m_dir + "/out.bin";
    writeRandomFile(in, 10u << 20);
    const uint16_t upstreamPort = netpeers::freePort(SOCK_STREAM);
    netpeers::Spawned echo(
        {"socat", "TCP-LISTEN:" + std::to_string(upstreamPort) + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
    ASSERT_TRUE(echo.started());
    ASSERT_TRUE(listeningWithin(upstreamPort, 10000));
    const uint16_t port = startRelay(upstreamPort);

    // The client keeps its side open after the file (ignoreeof) and ends after 5 s without
    // traffic, so the whole echo comes back before anything closes.
    netpeers::Spawned client({"socat", "-T", "5", "OPEN:" + in + ",ignoreeof!!CREATE:" + out,
                              "TCP:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(client.started());
    EXPECT_EQ(client.waitExit(120000), 0);
    EXPECT_EQ(run("cmp '" + in + "' '" + out + "' && echo same"), "same\n");
    // The client's close reached the upstream: the echo ended.
    EXPECT_EQ(echo.waitExit(10000), 0);
    expectCleanAfterStop(upstreamPort);
}

TEST_F(RelayTest, ASlowReaderPausesAndResumesTheUpstreamWithBoundedPendingOutput)
{
    const std::string file = m_dir + "/stream.bin";
    writeRandomFile(file, 3u << 20);
    const uint16_t upstreamPort = netpeers::freePort(SOCK_STREAM);
    netpeers::Spawned source(
        {"socat", "-u", "OPEN:" + file, "TCP-LISTEN:" + std::to_string(upstreamPort) + ",bind=127.0.0.1,reuseaddr"});
    ASSERT_TRUE(source.started());
    ASSERT_TRUE(listeningWithin(upstreamPort, 10000));
    const uint16_t port = startRelay(upstreamPort, 16384);

    const std::string script = m_dir + "/slow.py";
    {
        std::ofstream py(script);
        py << "import hashlib, socket, sys, time\n"
              "s = socket.socket()\n"
              "s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
              "s.connect(('127.0.0.1', int(sys.argv[1])))\n"
              "h = hashlib.sha256(); n = 0\n"
              "while True:\n"
              "    b = s.recv(8192)\n"
              "    if not b: break\n"
              "    h.update(b); n += len(b)\n"
              "    time.sleep(0.002)\n"
              "print(n, h.hexdigest())\n";
    }
    netpeers::Spawned reader({"/usr/bin/python3", script, std::to_string(port)}, "/dev/null", m_dir + "/slow.out");
    ASSERT_TRUE(reader.started());

    ASSERT_TRUE(waitUntil([&] { return !m_listener->client(0).isNull(); }, 20000ms));
    DzBufferedTransportPtr client = m_listener->client(0);
    DzBufferedTransportPtr upstream = m_listener->upstream(0);
    uint32_t maxPending = 0;
    int pausedSeen = 0;
    int resumedAfterPause = 0;
    bool wasPaused = false;
    for (;;) {
        maxPending = std::max(maxPending, client->getPendingBytes());
        const int32_t state = upstream->getReadState();
        const bool paused = state == DzBufferedTransport::kPaused || state == DzBufferedTransport::kPausedReading;
        if (paused && !wasPaused)
            ++pausedSeen;
        if (!paused && wasPaused)
            ++resumedAfterPause;
        wasPaused = paused;
        if (reader.waitExit(0) >= 0 || client->getWriteState() == DzBufferedTransport::kDetached)
            break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(reader.waitExit(60000), 0);
    size_t bytes = 0;
    std::string digest;
    std::ifstream(m_dir + "/slow.out") >> bytes >> digest;
    EXPECT_EQ(bytes, 3u << 20);
    EXPECT_EQ(digest, sha256Of(file));
    EXPECT_GT(pausedSeen, 0);
    EXPECT_GT(resumedAfterPause, 0);
    // Above the mark only what was already on its way: a read or two of at most 8192 bytes.
    EXPECT_LE(maxPending, DzBufferedTransport::kDefaultHighWaterMark + 4 * 8192u);
    client = DzBufferedTransportPtr();
    upstream = DzBufferedTransportPtr();
    expectCleanAfterStop(upstreamPort);
}

TEST_F(RelayTest, ClosingEitherEndClosesTheOther)
{
    // The client closes first: the upstream echo sees its end.
    {
        const uint16_t upstreamPort = netpeers::freePort(SOCK_STREAM);
        netpeers::Spawned echo(
            {"socat", "TCP-LISTEN:" + std::to_string(upstreamPort) + ",bind=127.0.0.1,reuseaddr", "EXEC:cat"});
        ASSERT_TRUE(echo.started());
        ASSERT_TRUE(listeningWithin(upstreamPort, 10000));
        const uint16_t port = startRelay(upstreamPort);
        const int fd = netpeers::connectWhenListening(port, 5000);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, "ping\n", 5, MSG_NOSIGNAL), 5);
        char buf[16] = {};
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
        EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 5);
        ::close(fd);
        EXPECT_EQ(echo.waitExit(10000), 0);
        expectCleanAfterStop(upstreamPort);
    }
    // The upstream closes first: the client reads its last bytes, then the end.
    {
        const uint16_t upstreamPort = netpeers::freePort(SOCK_STREAM);
        netpeers::Spawned talker({"socat", "TCP-LISTEN:" + std::to_string(upstreamPort) + ",bind=127.0.0.1,reuseaddr",
                                  "SYSTEM:echo bye"});
        ASSERT_TRUE(talker.started());
        ASSERT_TRUE(listeningWithin(upstreamPort, 10000));
        const uint16_t port = startRelay(upstreamPort);
        const int fd = netpeers::connectWhenListening(port, 5000);
        ASSERT_GE(fd, 0);
        std::string got;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
            char buf[64];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "bye\n");
        ::close(fd);
        EXPECT_EQ(talker.waitExit(10000), 0);
        expectCleanAfterStop(upstreamPort);
    }
}

} // namespace
