/*
 * Drives an adaptor over real loopback sockets and reads the outcome from captured reports,
 * counters and echoed bytes. The usual path has a fixed order: settings are read before a record
 * is added, because adding it already opens the listening socket; init then starts the listener
 * threads, and stop ends them before it shuts the protocol down. The accept limiter is also tested
 * alone against a scripted clock, whose state is global because the clock is passed as a plain
 * function pointer. Thread starter, wait bound, settings readers and bridge factory are
 * process-wide, so a replaced one has to be put back.
 */
#include "util/net/ArProtocolAdaptor.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/AdaptorFakes.h"
#include "tests/util/net/ConnectionPeers.h"
#include "tests/util/net/EngineFakes.h"
#include "util/core/MessageIds.h"
#include "util/net/ArAcceptLimiter.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ArSecureBridgeFactory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

using adaptorfakes::TestAdaptor;

std::string utf8Of(const std::u16string& text)
{
    return ArString(text.c_str()).toUTF8().c_str();
}

// A listener record on `host`, listening on `port` (0: the system picks one), adopted.
ArListenerInfo* addRecord(TestAdaptor& adaptor, bool secure = false, int port = 0,
                          const char* host = "127.0.0.1")
{
    const SockAddrStore address(ArString(host), SockAddrStore::kNumeric, port, 0, 0);
    // Ownership passes to the adaptor at adoptListener; the returned pointer is borrowed and lives
    // as long as the adaptor's list or a listener thread holds the record. A failed createListener
    // is only noted, because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    ArListenerInfo* record = adaptor.makeListenerInfo(ArString(host), port, address, secure, nullptr);
    ArString error;
    EXPECT_TRUE(adaptor.createListener(*record, error)) << error.toUTF8().c_str();
    adaptor.adoptListener(record);
    return record;
}

uint16_t portOf(const ArListenerInfo* record)
{
    return netpeers::localPort(record->getBridge()->getListenSocket());
}

// A client of 127.0.0.1:port, bound to `from` first when given; -1 when it cannot connect.
int connectFrom(uint16_t port, const char* from = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a = netpeers::loopback(port);
    // Success only means that the kernel queued the connection. The adaptor may not have accepted
    // it yet, so callers wait on connectCount or on an echo before judging.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `text` and reads the echo back; empty when the peer closed first.
std::string echoThrough(int fd, const std::string& text)
{
    // Without MSG_NOSIGNAL a send to a closed peer could raise SIGPIPE and end the whole test
    // process.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return std::string();
    std::string out;
    char buf[256];
    // TCP may return the echo in pieces, so reading goes on until the full length is there. A
    // timeout or a close ends the loop with what has arrived, and the caller's comparison then
    // fails instead of hanging.
    while (out.size() < text.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Whether the peer ended the connection (EOF or reset) within the time.
bool closedByPeer(int fd, int timeoutMs = 10000)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
        return false;
    char c;
    // 0 is an orderly close and -1 a reset; a byte received means that the connection still
    // carries data. A quiet connection never gets here, since the poll above times out and answers
    // false.
    return ::recv(fd, &c, 1, 0) <= 0;
}

class AdaptorTest : public ::testing::Test {
protected:
    void SetUp() override { enginefakes::installMessageScope(); }
    void TearDown() override
    {
        // Done here and not at the end of a test, because a failed ASSERT leaves the test early
        // while TearDown still runs. Left in place, a replaced starter or bound would act on the
        // tests that follow.
        ArProtocolAdaptor::setWaitTotalForTest(0);
        ArProtocolAdaptor::setThreadStarterForTest(nullptr);
    }
    static bool init(TestAdaptor& adaptor) { return adaptor.init(2, 4, 0, 64, 4, 0); }
};

// ---- start ------------------------------------------------------------------------------------

TEST_F(AdaptorTest, SecureEndpointWithoutTlsContextIsDroppedAndTheOtherServes)
{
    TestAdaptor adaptor;
    ReportCapture capture;
    ArListenerInfo* plain = addRecord(adaptor);
    const uint16_t securePort = netpeers::freePort(SOCK_STREAM);
    ArListenerInfo* secure = addRecord(adaptor, true, securePort);
    EXPECT_TRUE(secure->getBridge()->isSecure());
    EXPECT_FALSE(plain->getBridge()->isSecure());
    // One endpoint that can serve is enough for init to succeed; the secure one is dropped with
    // two reports, of category 271 for the missing TLS context and 263 for the listener that did
    // not start.
    ASSERT_TRUE(init(adaptor));

    const auto noTls = capture.eventsWithId(msgid::kSecureListenerWithoutTls);
    ASSERT_EQ(noTls.size(), 1u);
    EXPECT_EQ(noTls[0].category, 271);
    ASSERT_EQ(noTls[0].params.size(), 2u);
    EXPECT_EQ(utf8Of(noTls[0].params[0]), "TestProtocol");
    EXPECT_EQ(utf8Of(noTls[0].params[1]), std::to_string(securePort));
    const auto notStarted = capture.eventsWithId(msgid::kListenersNotStarted);
    ASSERT_EQ(notStarted.size(), 1u);
    EXPECT_EQ(notStarted[0].category, 263);
    EXPECT_EQ(utf8Of(notStarted[0].params[0]), "TestProtocol");
    EXPECT_EQ(utf8Of(notStarted[0].params[1]), "127.0.0.1:" + std::to_string(securePort));
    const auto started = capture.eventsWithId(msgid::kListenerStarted);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(utf8Of(started[0].params[1]), "127.0.0.1:0/v4");
    ASSERT_EQ(adaptor.getListeners().size(), 1u);
    EXPECT_EQ(adaptor.getListeners()[0].get(), plain);

    // The dropped secure endpoint no longer listens; the plain one serves.
    EXPECT_LT(connectFrom(securePort), 0);
    const int client = connectFrom(portOf(plain));
    ASSERT_GE(client, 0);
    EXPECT_EQ(echoThrough(client, "ping"), "ping");
    ::close(client);
    EXPECT_TRUE(adaptor.stop());
    EXPECT_EQ(adaptor.listenerThreadCount(), 0);
}

TEST_F(AdaptorTest, ThreadThatCannotStartDropsItsRecord)
{
    static std::atomic<int> calls{0};
    calls = 0;
    ArProtocolAdaptor::setThreadStarterForTest([](ArThreadProc procedure, void* argument) -> uint32_t {
        // A thread id of 0 means failure. The first call belongs to the first record, so that one
        // is dropped and the second must remain.
        if (calls++ == 0)
            return 0;
        return arCreateThread(nullptr, procedure, argument, 0);
    });
    TestAdaptor adaptor;
    ReportCapture capture;
    addRecord(adaptor);
    ArListenerInfo* second = addRecord(adaptor);
    ASSERT_TRUE(init(adaptor));
    const auto e = capture.eventsWithId(msgid::kThreadNotCreated);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(utf8Of(e[0].params[0]), "ArProtocolAdaptor::startListenerThread");
    ASSERT_EQ(adaptor.getListeners().size(), 1u);
    EXPECT_EQ(adaptor.getListeners()[0].get(), second);
    EXPECT_TRUE(capture.eventsWithId(msgid::kListenersNotStarted).empty());
    EXPECT_TRUE(adaptor.stop());
}

TEST_F(AdaptorTest, NoEndpointListeningFailsInit)
{
    // First an adaptor whose only record is dropped for want of a TLS context, then one without a
    // record; both must fail init with the same single error.
    for (const bool withSecure : {true, false}) {
        TestAdaptor adaptor;
        ReportCapture capture;
        if (withSecure)
            addRecord(adaptor, true);
        EXPECT_FALSE(init(adaptor));
        const auto e = capture.eventsWithId(msgid::kNoListenerListening);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].category, 263);
        EXPECT_EQ(e[0].kind, arreport::EventKind::Error);
        EXPECT_EQ(utf8Of(e[0].params[0]), "TestProtocol");
        EXPECT_TRUE(adaptor.getListeners().empty());
        adaptor.term();
    }
}

TEST_F(AdaptorTest, AdaptorWithoutDisplayNameReportsAnEmptyOne)
{
    // The constructor without display name, through a minimal subclass of its own.
    class Bare : public ArProtocolAdaptor {
    public:
        Bare() : ArProtocolAdaptor(ArString(u"Bare"), false) {}
        bool start() override { return true; }
        bool stopProtocol() override { return true; }
        ArConfigNodePtr getConfigNode() override { return ArConfigNodePtr(); }
        void onFatalListenerError() override {}
        ArDNSCache* getDNSCache() override { return nullptr; }
        void onConnect(ArObjectPtr&, unsigned, ArObjectPtr&, bool, ArMessagePtr&) override {}
        bool onConnectionReady(ArObjectPtr&) override { return true; }
        void onDisconnect(ArObjectPtr&) override {}
        bool queueRead(ArObjectPtr&) override { return true; }
        bool queueWrite(ArObjectPtr&) override { return true; }
        ArTransportPtr createTransport() override { return ArTransportPtr(); }
        bool isIdle(ArObjectPtr&, int64_t, int) override { return true; }
    };
    Bare adaptor;
    ReportCapture capture;
    EXPECT_FALSE(adaptor.init(1, 1, 0, 16, 1, 0));
    const auto e = capture.eventsWithId(msgid::kNoListenerListening);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(utf8Of(e[0].params[0]), "");
    ArBuffer record;
    ArObjectPtr context;
    ArBuffer first;
    ArMessagePtr message;
    EXPECT_FALSE(adaptor.adoptSocket(record, context, first, message)); // no own bridge
    adaptor.term();
}

// ---- settings ---------------------------------------------------------------------------------

ArConfigNodePtr protocolNode(const char* rate, const char* queue)
{
    ArConfigNodePtr node(new ArConfigNode(ArString(u"TestProtocol")));
    if (rate)
        node->getChild(ArString(u"MaxConnectionRate"), true)->setText(ArString(rate), false, false);
    if (queue)
        node->getChild(ArString(u"MaxListenQueueSize"), true)->setText(ArString(queue), false, false);
    return node;
}

TEST_F(AdaptorTest, ReadConfigTable)
{
    struct Case {
        const char* rate;
        const char* queue;
        // Milliseconds per accept, 1000 / rate cut to a whole number: rate 3 gives 333, and 1001
        // gives 0, the same as no limit. Zero, negative, missing and non-numeric rates also give
        // 0. For 1e-300 the quotient of 1e303 does not fit an int64_t, so a cap of
        // 4000000000000000000 applies.
        int64_t interval;
        uint32_t backlog;
    };
    const Case cases[] = {
        {"4", nullptr, 250, 20},
        {"3", nullptr, 333, 20},
        {"0.5", nullptr, 2000, 20},
        {"0", nullptr, 0, 20},
        {"-1", nullptr, 0, 20},
        {nullptr, nullptr, 0, 20},
        {"1001", nullptr, 0, 20},
        {"1000", nullptr, 1, 20},
        {"abc", nullptr, 0, 20},
        {nullptr, "0", 0, 20},
        {nullptr, "50", 0, 50},
        {nullptr, "-5", 0, 20},
        {"1e-300", nullptr, 4000000000000000000, 20},
    };
    for (const Case& c : cases) {
        TestAdaptor adaptor;
        adaptor.readConfig(protocolNode(c.rate, c.queue));
        EXPECT_EQ(adaptor.getAcceptInterval(), c.interval) << (c.rate ? c.rate : "(none)");
        EXPECT_EQ(adaptor.getListenBacklog(), c.backlog) << (c.queue ? c.queue : "(none)");
    }
}

ArConfigNodePtr g_seamNode;

ArConfigNodePtr readSeamNode(const ArString& kind, const ArString& name, int*, int*, uint8_t*, uint8_t*)
{
    if (kind == ArString(u"Protocol") && name == ArString(u"TestProtocol"))
        return g_seamNode;
    return ArConfigNodePtr();
}

bool readPerProcess(const ArConfigNodePtr& node, const ArString& key, ArString& out)
{
    // As the root does: the process type's child first.
    out.clear();
    ArConfigNodePtr(ArConfigNodePtr(node, ArString(u"HttpCache")), key).getValue(out);
    if (out.isEmpty())
        ArConfigNodePtr(node, key).getValue(out);
    return !out.isEmpty();
}

TEST_F(AdaptorTest, ConstructionReadsItsElementThroughTheSettingsSeams)
{
    g_seamNode = protocolNode("4", "50");
    ArConfigNodePtr perType = g_seamNode->getChild(ArString(u"HttpCache"), true);
    perType->getChild(ArString(u"MaxConnectionRate"), true)->setText(ArString(u"2"), false, false);
    // Installed before the adaptor is built, because the constructor does the reading. The setter
    // returns the reader it replaces, which is kept to be restored at the end.
    const arnet::SocketConfigReader previous = arnet::setSocketConfigReader(&readSeamNode);
    {
        TestAdaptor adaptor;
        EXPECT_EQ(adaptor.getAcceptInterval(), 250); // the element's own child
        EXPECT_EQ(adaptor.getListenBacklog(), 50u);
    }
    const arnet::ConfigStringReader previousLookup = arnet::setConfigStringReader(&readPerProcess);
    {
        TestAdaptor adaptor;
        // The element's own child still says 4 per second (250 ms) and the HttpCache child says 2,
        // so 1000 / 2 = 500 shows which one was used.
        EXPECT_EQ(adaptor.getAcceptInterval(), 500); // the process type's child wins
    }
    arnet::setConfigStringReader(previousLookup);
    arnet::setSocketConfigReader(previous);
    g_seamNode = ArConfigNodePtr();
}

// The Send-Q column of the listening socket on `port` (ss shows the backlog there).
int sendQueueOf(uint16_t port)
{
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char state[32] = {0};
    int recvQ = -1, sendQ = -1;
    // If ss is not available or shows no such socket, fewer than three fields are read and the
    // answer is -1, which matches no expected backlog. The width 31 leaves room for the terminator
    // in `state`.
    const int n = std::fscanf(pipe, "%31s %d %d", state, &recvQ, &sendQ);
    ::pclose(pipe);
    return n == 3 ? sendQ : -1;
}

TEST_F(AdaptorTest, ListenQueueSizeBecomesTheBacklogOfTheListeningSocket)
{
    for (const auto& [queue, expected] : {std::pair<const char*, int>{"50", 50}, {"0", 20}}) {
        TestAdaptor adaptor;
        // Must precede addRecord: the backlog goes to the system when the listener is created.
        // init is not needed, since the socket already listens by then.
        adaptor.readConfig(protocolNode(nullptr, queue));
        ArListenerInfo* record = addRecord(adaptor);
        EXPECT_EQ(sendQueueOf(portOf(record)), expected) << queue;
    }
}

// ---- the limiter ------------------------------------------------------------------------------

std::vector<int64_t> g_ticks;
size_t g_tick = 0;

int64_t scriptedClock()
{
    // The last value repeats once the script is used up, so extra looks at the clock see time
    // standing still. g_ticks must not be empty, or back() is undefined.
    return g_tick < g_ticks.size() ? g_ticks[g_tick++] : g_ticks.back();
}

TEST(ArAcceptLimiter, PendingTable)
{
    struct Case {
        int64_t interval;
        int64_t start;
        int64_t now;
        int64_t pending;
    };
    const Case cases[] = {
        {0, 0, 0, 0},         {-5, 0, 0, 0},        {250, 1000, 1000, 250}, {250, 1000, 1100, 150},
        {250, 1000, 1250, 0}, {250, 1000, 1400, 0}, {250, 1000, 900, 250}, // the clock went back
    };
    for (const Case& c : cases) {
        g_ticks = {c.start};
        g_tick = 0;
        ArAcceptLimiter limiter(0, &scriptedClock);
        limiter.reset(c.interval);
        limiter.begin();
        // What is left of the interval, held between 0 and the full interval: 250 - (1100 - 1000)
        // = 150, 1400 is past the end and gives 0, and 900 lies before the start and gives the
        // full 250.
        EXPECT_EQ(limiter.pending(c.now), c.pending) << c.interval << " " << c.start << " " << c.now;
    }
}

TEST(ArAcceptLimiter, WaitKeepsItsExcessAsCarryAndTheCarryShortensTheNextWait)
{
    // begin, wait's start, a first look (too early: a real 15 ms wait), a second look 25 ms on.
    g_ticks = {1000, 1005, 1005, 1030};
    g_tick = 0;
    ArAcceptLimiter limiter(20, &scriptedClock);
    limiter.begin();
    // Of the 20 ms, 5 had passed between 1000 and 1005, so 15 are planned. The look at 1030 finds
    // 25 ms gone since 1005, and the 10 too many become the carry. The return value is the planned
    // wait, not the time spent.
    EXPECT_EQ(limiter.wait(), 15);
    EXPECT_EQ(limiter.carry(), 10);
    // The next accept took 10 ms: with the carry that is enough, and the carry is used up.
    g_ticks = {1030, 1040};
    g_tick = 0;
    limiter.begin();
    EXPECT_EQ(limiter.wait(), 0);
    EXPECT_EQ(limiter.carry(), 0);
    // A clock that went back counts as no time elapsed.
    g_ticks = {2000, 1500, 1520};
    g_tick = 0;
    limiter.begin();
    EXPECT_EQ(limiter.wait(), 20);
    EXPECT_EQ(limiter.carry(), 0);
}

TEST(ArAcceptLimiter, OverlongWaitIsAFailedCheckAndStopEndsAWait)
{
    ReportCapture capture;
    ArAcceptLimiter limiter(int64_t(1) << 40);
    // The stop is remembered across begin, so the wait below returns without sitting out its time.
    // 2^40 ms is over the limit, so the wait is cut to kMaxWaitMs and counted as one failed check.
    limiter.stop();
    limiter.begin();
    EXPECT_EQ(limiter.wait(), ArAcceptLimiter::kMaxWaitMs);
    EXPECT_EQ(capture.checkCount(), 1u);

    limiter.reset(60000);
    limiter.begin();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        limiter.stop();
    });
    const int64_t before = arGetTickMs();
    limiter.wait();
    // The stop comes after about 50 ms of a 60000 ms wait; 10000 leaves slack for a loaded
    // machine. A wait cut short must leave no carry, or the next accept would come early.
    EXPECT_LT(arGetTickMs() - before, 10000);
    EXPECT_EQ(limiter.carry(), 0);
    stopper.join();
}

TEST_F(AdaptorTest, RateFourSpacesTheFirstAndFifthAcceptBySecond)
{
    TestAdaptor adaptor;
    adaptor.readConfig(protocolNode("4", nullptr));
    ArListenerInfo* record = addRecord(adaptor);
    ASSERT_TRUE(init(adaptor));
    // The first accept then finds its interval already over: no wait to overshoot.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> clients;
    // All five connect at once and sit in the listen queue, so the spacing measured below comes
    // from the limiter, not from the clients.
    for (int i = 0; i < 5; ++i)
        clients.push_back(connectFrom(portOf(record)));
    ASSERT_TRUE(adaptor.waitFor([&] { return adaptor.connectCount() == 5; }));
    const auto c = adaptor.connects();
    // Five accepts have four gaps of 250 ms. An overshoot in the wait before the first would be
    // carried over and shorten the next gap, and the sum could then fall just under 1000.
    EXPECT_GE(c[4].tickMs - c[0].tickMs, 1000);
    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(adaptor.stop());
}

// ---- the accept loop --------------------------------------------------------------------------

TEST_F(AdaptorTest, DeniedClientIsClosedAndTheLoopGoesOn)
{
    TestAdaptor adaptor;
    adaptor.getPermissionSet().setDeny(ArString(u"127.0.0.2"));
    ArListenerInfo* record = addRecord(adaptor);
    ReportCapture capture;
    ASSERT_TRUE(init(adaptor));
    const int denied = connectFrom(portOf(record), "127.0.0.2");
    ASSERT_GE(denied, 0);
    EXPECT_TRUE(closedByPeer(denied));
    ::close(denied);
    const int allowed = connectFrom(portOf(record));
    ASSERT_GE(allowed, 0);
    EXPECT_EQ(echoThrough(allowed, "after the refusal"), "after the refusal");
    ::close(allowed);
    ASSERT_EQ(adaptor.connectCount(), 1u);
    EXPECT_EQ(adaptor.connects()[0].peer, "127.0.0.1");
    const auto e = capture.eventsWithId(msgid::kClientDenied);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(utf8Of(e[0].params[0]), "127.0.0.2/v4");
    EXPECT_TRUE(adaptor.stop());
}

TEST_F(AdaptorTest, ExceptionInTheLoopRestartsTheThread)
{
    TestAdaptor adaptor;
    adaptor.dnsThrows = 1;
    ArListenerInfo* record = addRecord(adaptor);
    ReportCapture capture;
    ASSERT_TRUE(init(adaptor));
    ASSERT_TRUE(adaptor.waitFor([&] { return !capture.eventsWithId(msgid::kListenerRestarting).empty(); }));
    const auto e = capture.eventsWithId(msgid::kListenerRestarting);
    EXPECT_EQ(e[0].category, 263);
    EXPECT_EQ(utf8Of(e[0].params[0]), "TestProtocol");
    EXPECT_EQ(utf8Of(e[0].params[1]), "127.0.0.1:0/v4");
    const int client = connectFrom(portOf(record));
    EXPECT_EQ(echoThrough(client, "still served"), "still served");
    ::close(client);
    // One report comes from the thread that failed and one from its replacement. The listening
    // socket outlives the change, as the client above connects through the same record, and the
    // thread count is back at 1.
    EXPECT_EQ(capture.eventsWithId(msgid::kListenerStarted).size(), 2u);
    EXPECT_EQ(adaptor.listenerThreadCount(), 1);
    EXPECT_EQ(adaptor.fatalErrors.load(), 0);
    EXPECT_TRUE(adaptor.stop());
}

TEST_F(AdaptorTest, RestartThatCannotStartIsFatal)
{
    TestAdaptor adaptor;
    adaptor.dnsThrows = 1;
    addRecord(adaptor);
    static std::atomic<int> calls{0};
    calls = 0;
    ArProtocolAdaptor::setThreadStarterForTest([](ArThreadProc procedure, void* argument) -> uint32_t {
        // The reverse of the earlier starter: the first thread starts, and the attempt to replace
        // it gets 0. With no thread left to serve the record, the adaptor counts one fatal error.
        return calls++ == 0 ? arCreateThread(nullptr, procedure, argument, 0) : 0;
    });
    ReportCapture capture;
    init(adaptor);
    ASSERT_TRUE(adaptor.waitFor([&] { return adaptor.fatalErrors.load() == 1; }));
    EXPECT_EQ(capture.eventsWithId(msgid::kThreadNotCreated).size(), 1u);
    ASSERT_TRUE(adaptor.waitFor([&] { return adaptor.listenerThreadCount() == 0; }));
    adaptor.stop();
}

// ---- stop -------------------------------------------------------------------------------------

TEST_F(AdaptorTest, StopAfterEveryThreadLeftIsQuiet)
{
    const int repeat = enginefakes::repeatCount(3);
    for (int i = 0; i < repeat; ++i) {
        TestAdaptor adaptor;
        ArListenerInfo* a = addRecord(adaptor);
        addRecord(adaptor);
        ReportCapture capture;
        ASSERT_TRUE(init(adaptor));
        const int client = connectFrom(portOf(a));
        EXPECT_EQ(echoThrough(client, "x"), "x");
        EXPECT_TRUE(adaptor.stop());
        EXPECT_TRUE(capture.eventsWithId(msgid::kListenersNotStopped).empty());
        EXPECT_TRUE(adaptor.getListeners().empty());
        EXPECT_EQ(adaptor.listenerThreadCount(), 0);
        ::close(client);
    }
}

TEST_F(AdaptorTest, ThreadHeldPastTheBoundIsNamedAndItsRecordOutlivesTheList)
{
    ArProtocolAdaptor::setWaitTotalForTest(200);
    TestAdaptor adaptor;
    adaptor.holdConnects = true;
    ArListenerInfo* held = addRecord(adaptor);
    addRecord(adaptor);
    // A weak pointer watches the record without keeping it alive; a shared one would make the
    // expiry check below fail.
    const std::weak_ptr<ArListenerInfo> heldRecord = adaptor.getListeners()[0];
    ReportCapture capture;
    ASSERT_TRUE(init(adaptor));
    const uint16_t port = portOf(held);
    const int client = connectFrom(port);
    // stop may only be called once the thread sits in the connect callback; earlier, the thread
    // could still leave in time and stop would succeed.
    ASSERT_TRUE(adaptor.waitFor([&] { return adaptor.heldNow() == 1; }));

    EXPECT_FALSE(adaptor.stop());
    EXPECT_EQ(adaptor.stopProtocolCalls.load(), 0); // a failed stopListeners skips the rest
    EXPECT_FALSE(adaptor.isShutdown());
    const auto e = capture.eventsWithId(msgid::kListenersNotStopped);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].category, 263);
    EXPECT_EQ(utf8Of(e[0].params[0]), "127.0.0.1:0");
    EXPECT_EQ(utf8Of(e[0].params[1]), "TestProtocol");
    EXPECT_TRUE(adaptor.getListeners().empty());
    EXPECT_FALSE(heldRecord.expired()); // its thread still holds it

    adaptor.release();
    ASSERT_TRUE(adaptor.waitFor([&] { return adaptor.listenerThreadCount() == 0; }));
    // The last owner went with the thread, so `held` must not be used from here on.
    EXPECT_TRUE(heldRecord.expired());
    EXPECT_EQ(adaptor.connectCount(), 1u);
    ::close(client);
    adaptor.term();
}

TEST_F(AdaptorTest, FailedStopProtocolSkipsTerm)
{
    TestAdaptor adaptor;
    addRecord(adaptor);
    ASSERT_TRUE(init(adaptor));
    adaptor.stopProtocolAnswer = false;
    EXPECT_FALSE(adaptor.stop());
    EXPECT_EQ(adaptor.stopProtocolCalls.load(), 1);
    EXPECT_FALSE(adaptor.isShutdown());
    // The listeners are stopped before stopProtocol is asked, so their threads are gone even
    // though the stop as a whole failed. The second call repeats stopProtocol and, with a true
    // answer, goes on to term.
    EXPECT_EQ(adaptor.listenerThreadCount(), 0);
    adaptor.stopProtocolAnswer = true;
    EXPECT_TRUE(adaptor.stop());
    EXPECT_TRUE(adaptor.isShutdown());
}

TEST_F(AdaptorTest, StopDuringALongLimiterWaitIsPromptAndClean)
{
    const int repeat = enginefakes::repeatCount(2);
    for (int i = 0; i < repeat; ++i) {
        TestAdaptor adaptor;
        adaptor.readConfig(protocolNode("0.001", nullptr)); // one accept per 1000 s
        ArListenerInfo* record = addRecord(adaptor);
        ReportCapture capture;
        ASSERT_TRUE(init(adaptor));
        const int client = connectFrom(portOf(record));
        ASSERT_GE(client, 0);
        // The accept took place; the limiter now waits about 1000 s before handing it on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t before = arGetTickMs();
        EXPECT_TRUE(adaptor.stop());
        // The interval is 1000 / 0.001 = 1000000 ms, so finishing within 5000 shows that stop
        // wakes the limiter rather than waiting for it.
        EXPECT_LT(arGetTickMs() - before, 5000);
        EXPECT_TRUE(capture.eventsWithId(msgid::kListenersNotStopped).empty());
        EXPECT_EQ(adaptor.listenerThreadCount(), 0);
        ::close(client);
    }
}

TEST(ArSecureBridgeFactory, StandInIsAStreamBridgeThatCountsAsSecureUntilAFactoryIsInstalled)
{
    std::unique_ptr<ArCommBridge> standIn(ArSecureBridgeFactory::make());
    EXPECT_TRUE(standIn->isSecure());
    EXPECT_EQ(standIn->getKind(), ArCommBridge::kStream);
    std::unique_ptr<ArCommBridge> plain(ArSecureBridgeFactory::makeFor(false));
    EXPECT_FALSE(plain->isSecure());

    static int made = 0;
    const ArSecureBridgeFactory::Factory previous = ArSecureBridgeFactory::install([]() -> ArCommBridge* {
        ++made;
        return new ArCommBridge(ArCommBridge::kStream);
    });
    EXPECT_EQ(previous, nullptr);
    std::unique_ptr<ArCommBridge> installed(ArSecureBridgeFactory::makeFor(true));
    EXPECT_EQ(made, 1);
    // The installed factory's bridge is passed on as it is: this one is a plain stream bridge, so
    // it does not count as secure although makeFor(true) was asked.
    EXPECT_FALSE(installed->isSecure());
    ArSecureBridgeFactory::install(nullptr);
}

} // namespace
