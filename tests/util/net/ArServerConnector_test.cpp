// The outgoing connector against real loopback peers: queue limit, failed and refused
// connects, stop with queued targets, pool refusal, a connection that carries data, and a
// burst from several threads in which every request ends in exactly one outcome.
#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/EngineFakes.h"
#include "util/core/ArConfigNode.h"
#include "util/core/MessageIds.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ArServerConnector.h"
#include "util/platform/ArThreadId.h"
#include "util/thread/ArThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultMessageMarker = 256;

// The owner's context: counts the outcomes it received.
class Ctx : public ArObject {
public:
    explicit Ctx(int tag) : m_tag(tag) {}
    const int m_tag;
    std::atomic<int> outcomes{0};
    std::atomic<unsigned> id{0};
    std::atomic<int> marker{-1};
    std::atomic<bool> secure{false};
    std::atomic<int> thread{0};
};

class ConnCookie : public ArObject {
public:
    explicit ConnCookie(unsigned id) : m_id(id) {}
    const unsigned m_id;
};

class TestConnector : public ArServerConnector {
public:
    TestConnector() : ArServerConnector(ArString(u"Test"), false) {}
    ~TestConnector() override = default;

    bool start() override { return true; }
    bool refusePool = false;
    std::atomic<bool> issueReads{false};

    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool isSecure,
                   ArMessagePtr& message) override
    {
        if (auto* c = static_cast<Ctx*>(context.get())) {
            c->id.store(id);
            c->marker.store(message.marker);
            c->secure.store(isSecure);
            c->thread.store(arCurrentThreadId());
            c->outcomes.fetch_add(1);
        }
        if (id != 0)
            cookieOut = ArObjectPtr(new ConnCookie(id));
        note();
    }
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override
    {
        disconnects.fetch_add(1);
        note();
    }
    bool queueRead(ArObjectPtr& cookie) override
    {
        if (!issueReads.load())
            return true;
        return readAsync(static_cast<ConnCookie*>(cookie.get())->m_id);
    }
    bool queueWrite(ArObjectPtr&) override { return true; }
    void onReadComplete(ArObjectPtr&, ArBuffer& data, unsigned) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            received.append(reinterpret_cast<const char*>(data.beginPtr()), data.length());
        }
        note();
    }
    void onWriteComplete(ArObjectPtr&, unsigned) override {}
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return false; }

    std::atomic<int> disconnects{0};
    std::string received;

    std::string receivedText()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return received;
    }
    template <class Pred> bool waitFor(Pred pred, std::chrono::milliseconds limit = 20000ms)
    {
        std::unique_lock<std::mutex> g(m_mutex);
        return m_changed.wait_for(g, limit, [&] {
            g.unlock();
            const bool done = pred();
            g.lock();
            return done;
        });
    }

protected:
    ArThreadPool* createPool(int minThreads, int maxThreads, int idleMs) override
    {
        if (refusePool)
            return new ArThreadPool(minThreads, maxThreads, 0, idleMs, false, 0, ArThreadPool::QueueLimitForTest{0});
        return ArServerConnector::createPool(minThreads, maxThreads, idleMs);
    }

private:
    void note()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A listening socket that never accepts: connects complete in the kernel's queue.
int silentListener(int backlog, uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = netpeers::loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = netpeers::localPort(fd);
    return fd;
}

// Fills the accept queue of a backlog-0 listener, so that further SYNs go unanswered.
std::vector<int> fillBacklog(uint16_t port)
{
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = netpeers::loopback(port);
        const int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
        if (r != 0) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0)
                break;
        }
    }
    return fillers;
}

// Whether a pool worker is busy (inside a request) within 10 s.
bool waitUntilBusy(ArThreadPool* pool)
{
    for (int i = 0; i < 1000; ++i) {
        if (pool->getBusyWorkers() > 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        enginefakes::installMessageScope();
        m_previousScope = ArServerConnector::setDefaultMessageScope([](arnet::MessageStep step, void* argument) {
            ArMessagePtr message;
            message.marker = kDefaultMessageMarker;
            step(argument, message);
        });
        ArServerConnector::setStopTimesForTest(5000, 5000);
    }
    void TearDown() override
    {
        ArServerConnector::setDefaultMessageScope(m_previousScope);
        ArServerConnector::setStopTimesForTest(0, 0);
    }
    static bool initConnector(TestConnector& c, int minConn = 2, int maxConn = 8)
    {
        return c.init(2, 8, minConn, maxConn, ArServerConnector::kDefaultQueueLimit, 60000, 1024, 16, 0);
    }

    ReportCapture m_capture;
    arnet::MessageScope m_previousScope = nullptr;
};

TEST_F(ConnectorTest, QueueTakesOneMoreThanTheLimitAndEachQueuedTargetEndsOnceAtStop)
{
    TestConnector connector;
    std::vector<ArPtr<Ctx>> contexts;
    int accepted = 0;
    for (int i = 0; i < 1002; ++i) {
        contexts.emplace_back(new Ctx(i));
        ArObjectPtr ctx(contexts.back().get());
        if (connector.connect(ArStringA("127.0.0.1"), 9, ctx, nullptr, nullptr))
            ++accepted;
    }
    EXPECT_EQ(accepted, 1001);
    EXPECT_EQ(connector.getPendingCount(), 1001u);
    auto full = m_capture.eventsWithId(msgid::kConnectQueueFull);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].kind, arreport::EventKind::Warning);
    EXPECT_EQ(full[0].category, 266);
    ASSERT_EQ(full[0].params.size(), 3u);
    EXPECT_EQ(full[0].params[0], u"1000");
    EXPECT_EQ(full[0].params[1], u"127.0.0.1");
    EXPECT_EQ(full[0].params[2], u"9");

    // No connect thread ever ran: stop still answers every queued target, once, with id 0.
    EXPECT_TRUE(connector.stop());
    for (int i = 0; i < 1002; ++i) {
        EXPECT_EQ(contexts[i]->outcomes.load(), i < 1001 ? 1 : 0) << i;
        if (i < 1001) {
            EXPECT_EQ(contexts[i]->id.load(), 0u);
            EXPECT_EQ(contexts[i]->marker.load(), kDefaultMessageMarker);
        }
    }
    EXPECT_EQ(connector.getPendingCount(), 0u);
    // Once stopped, nothing more is queued.
    ArObjectPtr late(new Ctx(-1));
    EXPECT_FALSE(connector.connect(ArStringA("127.0.0.1"), 9, late, nullptr, nullptr));
}

TEST_F(ConnectorTest, TargetsQueuedBeforeTheThreadStartsEndOnceWhenItRuns)
{
    TestConnector connector;
    const uint16_t refused = netpeers::freePort(SOCK_STREAM);
    std::vector<ArPtr<Ctx>> contexts;
    for (int i = 0; i < 300; ++i) {
        contexts.emplace_back(new Ctx(i));
        ArObjectPtr ctx(contexts.back().get());
        ASSERT_TRUE(connector.connect(ArStringA("127.0.0.1"), refused, ctx, nullptr, nullptr));
    }
    ASSERT_TRUE(initConnector(connector));
    ASSERT_TRUE(connector.waitFor([&] {
        for (auto& c : contexts)
            if (c->outcomes.load() == 0)
                return false;
        return true;
    }));
    connector.stop();
    for (auto& c : contexts) {
        EXPECT_EQ(c->outcomes.load(), 1);
        EXPECT_EQ(c->id.load(), 0u);
    }
    // Each failure is a log line at level 3, never a system-log event.
    auto failed = m_capture.eventsWithId(msgid::kUpstreamConnectFailed);
    ASSERT_EQ(failed.size(), contexts.size());
    EXPECT_EQ(failed[0].level, 3);
    EXPECT_EQ(failed[0].category, 266);
    ASSERT_EQ(failed[0].params.size(), 3u);
    EXPECT_EQ(failed[0].params[0], u"127.0.0.1");
    EXPECT_EQ(failed[0].params[1], ArString(arFormatted, u"%d", refused).c_str());
    EXPECT_NE(failed[0].params[2].find(u"Connect failed"), std::u16string::npos);
}

ArConfigNodePtr connectorSettings(const ArString& kind, const ArString& name, int*, int*, uint8_t*, uint8_t*)
{
    if (kind != ArString(u"Connector") || name != ArString(u"Test"))
        return ArConfigNodePtr();
    ArConfigNodePtr node(new ArConfigNode(ArString(u"Test")));
    auto* timeout = new ArConfigNode(ArString(u"ConnectionTimeout"));
    timeout->setText(ArString(u"0"), false, false);
    node->addChild(timeout);
    return node;
}

TEST_F(ConnectorTest, TimeOutZeroFailsAgainstAFullBacklog)
{
    uint16_t port = 0;
    const int listenFd = silentListener(0, port);
    ASSERT_GE(listenFd, 0);
    std::vector<int> fillers = fillBacklog(port);

    arnet::SocketConfigReader previous = arnet::setSocketConfigReader(&connectorSettings);
    TestConnector connector;
    const bool started = initConnector(connector);
    arnet::setSocketConfigReader(previous);
    ASSERT_TRUE(started);
    EXPECT_EQ(connector.getConnectTimeout(), 0);
    EXPECT_EQ(connector.getPlainBridge()->getConnectTimeout(), 0);
    EXPECT_EQ(connector.getTlsBridge()->getConnectTimeout(), 0);
    EXPECT_TRUE(connector.getTlsBridge()->isSecure());
    EXPECT_FALSE(connector.getPlainBridge()->isSecure());

    ArPtr<Ctx> ctx(new Ctx(1));
    ArObjectPtr c(ctx.get());
    ASSERT_TRUE(connector.connect(ArStringA("127.0.0.1"), port, c, nullptr, nullptr));
    ASSERT_TRUE(connector.waitFor([&] { return ctx->outcomes.load() > 0; }));
    EXPECT_EQ(ctx->id.load(), 0u);
    EXPECT_EQ(ctx->marker.load(), kDefaultMessageMarker);
    auto failed = m_capture.eventsWithId(msgid::kUpstreamConnectFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 3);
    connector.stop();
    EXPECT_EQ(ctx->outcomes.load(), 1);
    for (int fd : fillers)
        ::close(fd);
    ::close(listenFd);
}

TEST_F(ConnectorTest, StopAbandonsAPoolStuckInABlockingConnectAndKeepsItsBridges)
{
    uint16_t port = 0;
    int listenFd = silentListener(0, port);
    ASSERT_GE(listenFd, 0);
    std::vector<int> fillers = fillBacklog(port);

    TestConnector connector;
    ASSERT_TRUE(initConnector(connector, 1, 1));
    ASSERT_EQ(connector.getConnectTimeout(), -1);
    ArPtr<Ctx> ctx(new Ctx(1));
    ArObjectPtr c(ctx.get());
    ASSERT_TRUE(connector.connect(ArStringA("127.0.0.1"), port, c, nullptr, nullptr));
    ArThreadPool* pool = connector.getPool();
    ArCommBridge* plain = connector.getPlainBridge();
    ArCommBridge* tls = connector.getTlsBridge();
    ASSERT_TRUE(waitUntilBusy(pool));

    ArServerConnector::setStopTimesForTest(5000, 1000);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(connector.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(connector.getPool(), nullptr);
    EXPECT_TRUE(connector.bridgesAbandoned());
    EXPECT_EQ(ctx->outcomes.load(), 0) << "still connecting";

    // The peer goes: the blocked connect fails on the bridge that was kept for it.
    ::close(listenFd);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_TRUE(connector.waitFor([&] { return ctx->outcomes.load() > 0; }, 60000ms));
    EXPECT_EQ(ctx->id.load(), 0u);
    ASSERT_TRUE(connector.waitFor([&] { return pool->getLiveWorkers() == 0 && pool->getBusyWorkers() == 0; }));
    EXPECT_EQ(ctx->outcomes.load(), 1);
    // In a normal stop the bridges go with it.
    ArServerConnector::setStopTimesForTest(5000, 5000);
    {
        TestConnector other;
        ASSERT_TRUE(initConnector(other));
        other.stop();
        EXPECT_FALSE(other.bridgesAbandoned());
        EXPECT_EQ(other.getPlainBridge(), nullptr);
    }
    // What the process would leave behind on its way out, let go here for the leak check.
    delete pool;
    delete plain;
    delete tls;
}

TEST_F(ConnectorTest, RefusedPoolPostAnswersIdZeroAndWarnsWithTheQueueLength)
{
    TestConnector connector;
    connector.refusePool = true;
    ASSERT_TRUE(initConnector(connector, 1, 1));
    ArPtr<Ctx> ctx(new Ctx(1));
    ArObjectPtr c(ctx.get());
    ASSERT_TRUE(connector.connect(ArStringA("upstream.test"), 8080, c, nullptr, nullptr));
    ASSERT_TRUE(connector.waitFor([&] { return ctx->outcomes.load() > 0; }));
    connector.stop();
    EXPECT_EQ(ctx->outcomes.load(), 1);
    EXPECT_EQ(ctx->id.load(), 0u);
    EXPECT_EQ(ctx->marker.load(), kDefaultMessageMarker);
    auto full = m_capture.eventsWithId(msgid::kConnectQueueFull);
    ASSERT_EQ(full.size(), 1u);
    ASSERT_EQ(full[0].params.size(), 3u);
    EXPECT_EQ(full[0].params[0], u"0");
    EXPECT_EQ(full[0].params[1], u"upstream.test");
    EXPECT_EQ(full[0].params[2], u"8080");
}

TEST_F(ConnectorTest, SecondSignalStopReturnsAtOnce)
{
    TestConnector connector;
    ASSERT_TRUE(initConnector(connector));
    EXPECT_TRUE(connector.signalStop());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(connector.signalStop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_TRUE(connector.stop());
}

TEST_F(ConnectorTest, ConnectionToASocatListenerCarriesData)
{
    const uint16_t port = netpeers::freePort(SOCK_STREAM);
    netpeers::Spawned socat(
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
    ASSERT_TRUE(socat.started());
    const int probe = netpeers::connectWhenListening(port, 10000);
    ASSERT_GE(probe, 0);
    ::close(probe);

    TestConnector connector;
    connector.issueReads = true;
    ASSERT_TRUE(initConnector(connector));
    ArPtr<Ctx> ctx(new Ctx(1));
    ArObjectPtr c(ctx.get());
    ASSERT_TRUE(connector.connect(ArStringA("127.0.0.1"), port, c, nullptr, nullptr));
    ASSERT_TRUE(connector.waitFor([&] { return ctx->outcomes.load() > 0; }));
    const unsigned id = ctx->id.load();
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(ctx->secure.load());
    // The engine's own hand-off passes an empty message, not the default one.
    EXPECT_EQ(ctx->marker.load(), 0);
    // onConnect ran on the connect-pool thread that opened the connection, not here.
    EXPECT_NE(ctx->thread.load(), arCurrentThreadId());

    const std::string text = "through the connector\n";
    EXPECT_EQ(connector.writeSync(id, text.data(), static_cast<unsigned>(text.size()), true),
              static_cast<int>(text.size()));
    EXPECT_TRUE(connector.waitFor([&] { return connector.receivedText() == text; }));
    connector.stop();
    EXPECT_EQ(connector.disconnects.load(), 1);
    EXPECT_EQ(ctx->outcomes.load(), 1);
}

TEST_F(ConnectorTest, BurstFromSeveralThreadsGivesEveryRequestExactlyOneOutcome)
{
    uint16_t goodPort = 0;
    const int listenFd = silentListener(1024, goodPort);
    ASSERT_GE(listenFd, 0);
    const uint16_t refusedPort = netpeers::freePort(SOCK_STREAM);

    TestConnector connector;
    ASSERT_TRUE(initConnector(connector, 4, 16));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500 / kThreads + 1;
    std::vector<std::vector<ArPtr<Ctx>>> contexts(kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> queued{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int tag = t * kPerThread + i;
                ArPtr<Ctx> ctx(new Ctx(tag));
                contexts[t].push_back(ctx);
                ArObjectPtr c(ctx.get());
                const uint16_t port = tag % 2 ? refusedPort : goodPort;
                if (connector.connect(ArStringA("127.0.0.1"), port, c, nullptr, nullptr))
                    queued.fetch_add(1);
                else
                    ctx->outcomes.store(-1000);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(queued.load(), kThreads * kPerThread);
    auto allDone = [&] {
        for (auto& list : contexts)
            for (auto& c : list)
                if (c->outcomes.load() == 0)
                    return false;
        return true;
    };
    ASSERT_TRUE(connector.waitFor(allDone, 60000ms));
    int connected = 0;
    for (auto& list : contexts)
        for (auto& c : list) {
            EXPECT_EQ(c->outcomes.load(), 1) << c->m_tag;
            if (c->m_tag % 2) {
                EXPECT_EQ(c->id.load(), 0u) << c->m_tag;
            } else {
                EXPECT_NE(c->id.load(), 0u) << c->m_tag;
                ++connected;
            }
        }
    connector.stop();
    EXPECT_EQ(connector.disconnects.load(), connected);
    for (auto& list : contexts)
        for (auto& c : list)
            EXPECT_EQ(c->outcomes.load(), 1);
    ::close(listenFd);
}

} // namespace
