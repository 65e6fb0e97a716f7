// Stored replies over the real socket engine: the caching transport serves a loopback client
// whose socket has a small send buffer and which reads slowly, so sends meet a full socket
// part-way. The upstream is a fake engine that completes on command. Each case runs with a
// connection that sends the body from the file and with one that cannot (the body is read
// into blocks).
#include "server/httpcache/ArHttpCacheTransport.h"

#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/ArHttpCacheTransportUpstream.h"
#include "server/httpcache/HttpCacheKey.h"
#include "server/httpcache/IHttpCacheConnectorSide.h"
#include "shared_arserver/ArMessage.h"
#include "tests/server/common/TransportFakes.h"
#include "tests/server/httpcache/ConsoleCapture.h"
#include "tests/util/net/ConnectionPeers.h"
#include "util/core/ArFileUtil.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArConnection.h"
#include "util/net/ArIOStats.h"
#include "util/net/ArMessageScope.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using transportfakes::FakeAsyncIO;

// A plain socket that refuses file sends, as a TLS connection does; a range reaching it is
// counted (it must never come).
class NoFileConnection : public ArConnection {
public:
    // Keeps a reference to the engine's counter, so the engine has to outlive the connection.
    explicit NoFileConnection(std::atomic<int>& ranges) : ArConnection(AF_INET), m_ranges(ranges) {}
    bool canSendFile() const override { return false; }
    // Counts the call and still performs it, so a range that comes here shows up as a wrong count
    // and not as a stalled reply.
    bool writeAsync(ArGatherBuffer& data, ArFileRange& range) override
    {
        ++m_ranges;
        return ArConnection::writeAsync(data, range);
    }
    using ArConnection::writeAsync;

private:
    std::atomic<int>& m_ranges;
};

// The upstream side without a socket: connect() ties the transport to a fake engine, whose written
// bytes the test reads and whose writes it completes. The transport pointer is not owned, and the
// mutex covers it because connecting and inspecting may happen on different threads.
class FakeConnector : public IHttpCacheConnectorSide {
public:
    IAsyncIO* asyncIO() override { return &m_owner; }
    // Succeeds at once and in the caller's thread, taking the steps of a real connection in order:
    // id, ready, first read.
    bool connect(DzBufferedTransport& transport) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_transport = &transport;
        m_owner.serve(&transport);
        transport.setConnectionId(9);
        transport.onConnectionReady();
        transport.queueRead();
        return true;
    }
    DzBufferedTransport* transport()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_transport;
    }
    FakeAsyncIO m_owner;

private:
    std::mutex m_mutex;
    DzBufferedTransport* m_transport = nullptr;
};

class FakeProtocol : public IHttpCacheProtocolSide {
public:
    // Every client connection gets the same connector, so a test finds the upstream transport
    // through m_connector.
    IHttpCacheConnectorSide* selectConnector(unsigned) override { return &m_connector; }
    ArMemoryPool* largeMemoryPool() override { return nullptr; }
    ArSegmentsPool* segmentsPool() override { return nullptr; }
    FakeConnector m_connector;
};

// The listener's part: a caching transport per client connection, callbacks forwarded.
class CacheEngine : public ArAsyncIO {
public:
    explicit CacheEngine(FakeProtocol& protocol) : ArAsyncIO(false), m_protocol(protocol)
    {
        setUseCompletionPort(false);
    }
    void readConfig(ArConfigNodePtr) override {}

    // Returns the id that onConnect() stored while the connection was being added. It is zeroed
    // first, so 0 means that onConnect() did not run, which the fixture's connect() treats as a
    // failure.
    unsigned addSocket(int fd, bool fileSends)
    {
        ArConnection* c = fileSends ? new ArConnection(AF_INET) : new NoFileConnection(m_rangesRefused);
        c->setSocket(fd);
        ArObjectPtr context;
        ArMessagePtr message;
        ArBuffer none;
        m_lastId = 0;
        addConnection(c, context, none, message);
        return m_lastId.load();
    }
    // Hands out a counted reference, so a test can still look at the transport after the engine
    // has dropped the connection.
    ArHttpCacheTransportPtr transport()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_transport;
    }
    int disconnects() const { return m_disconnects.load(); }
    int rangesRefused() const { return m_rangesRefused.load(); }

    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool, ArMessagePtr&) override
    {
        ArHttpCacheTransportPtr t(
            new ArHttpCacheTransport(&m_protocol, this, false, ArString(u"proxy.test"), ArString()));
        t->setConnectionId(id);
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_transport = t;
        }
        m_lastId = id;
        // The engine's reference to the transport; m_transport holds a second one for the test.
        cookieOut = ArObjectPtr(t.get());
    }
    bool onConnectionReady(ArObjectPtr& cookie) override
    {
        of(cookie)->onConnectionReady();
        return true;
    }
    // The count rises only after the transport has finished its own disconnect, so a test that
    // sees it change can check what the transport left behind.
    void onDisconnect(ArObjectPtr& cookie) override
    {
        of(cookie)->onDisconnect();
        ++m_disconnects;
    }
    bool queueRead(ArObjectPtr& cookie) override { return of(cookie)->queueRead(); }
    bool queueWrite(ArObjectPtr& cookie) override { return of(cookie)->queueWrite(); }
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override
    {
        of(cookie)->onReadComplete(data, bytes);
    }
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override { of(cookie)->onWriteComplete(bytes); }
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    // Never idle, so a client that reads slowly on purpose is not taken for an abandoned one.
    bool isIdle(ArObjectPtr&, int64_t, int) override { return false; }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }

private:
    // The cast needs no check because onConnect() is the one place that fills a cookie, and it
    // puts this type there. The cookie must not be empty.
    static ArHttpCacheTransport* of(ArObjectPtr& cookie)
    {
        return static_cast<ArHttpCacheTransport*>(cookie.get());
    }

    FakeProtocol& m_protocol;
    std::mutex m_mutex;
    ArHttpCacheTransportPtr m_transport;
    std::atomic<unsigned> m_lastId{0};
    std::atomic<int> m_disconnects{0};
    std::atomic<int> m_rangesRefused{0};
};

// Polls every 5 ms. The condition is tested before the deadline, so one that already holds returns
// true at once; false means the limit ran out.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Reproducible noise: the same size and seed give the same bytes, and a lost, repeated or swapped
// block breaks the comparison. The unsigned arithmetic wraps by definition. The top byte is used
// because the low bits of such a generator repeat quickly. With seed 0, x goes from 1 to
// 1103527590, whose top byte is 65, an 'A'.
std::string bodyOf(size_t size, unsigned seed)
{
    std::string b(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return b;
}

// Whether any descriptor of this process is open on `path`.
bool isOpen(const std::string& path)
{
    bool found = false;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char link[4096];
            const std::string entry = std::string("/proc/self/fd/") + e->d_name;
            // readlink() adds no terminator, hence the explicit length below. For "." and ".." it
            // fails and the entry is skipped. Linux appends " (deleted)" to the link of a removed
            // file, so ask before the file is deleted.
            const ssize_t n = ::readlink(entry.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == path)
                found = true;
        }
        ::closedir(d);
    }
    return found;
}

// The parameter says whether the connection can send files: true runs on a plain connection, false
// on NoFileConnection.
class StoredReplyTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Runs each step of the engine with an empty message. Set before the engine is initialised
        // and taken back after it has stopped.
        arnet::setMessageScope([](arnet::MessageStep step, void* argument) {
            ArMessagePtr empty(nullptr);
            step(argument, empty);
        });
        char pattern[] = "/tmp/httpcache-stored-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        ConsoleCapture quiet;
        ASSERT_TRUE(ArHttpCacheEntry::setupFolder(ArString(m_root.c_str())));
        // Process-wide. In this mode the key is the request path, which lets storeEntry() place
        // files by hand under the names the requests will look up.
        setKeyMode(1);
        m_engine.init(2, 4, 2, 64, 4, 0);
    }
    void TearDown() override
    {
        if (m_client >= 0)
            ::close(m_client);
        // The engine stops first: the key mode, the folder and the message scope below are all
        // things a running connection may still use.
        m_engine.term();
        setKeyMode(0);
        ArFileUtil::removeAll(ArString(m_root.c_str()));
        arnet::setMessageScope(nullptr);
    }

    // A stored entry under `key` with `body`.
    void storeEntry(const std::string& key, const std::string& body)
    {
        // The key begins with a slash and is appended directly to the root. X-Length states the
        // size of the body file, and both streams close at the end of their statements, so the
        // entry is complete before a request asks for it.
        std::ofstream(m_root + key, std::ios::binary) << body;
        std::ofstream(m_root + key + ".cxi", std::ios::binary)
            << "HTTP/1.1 200 OK\r\nX-Length: " << body.size() << "\r\n";
    }
    // A client connection with a small send buffer on the engine's side, so a large reply
    // fills the socket many times over.
    void connect()
    {
        int server = -1;
        ASSERT_TRUE(netpeers::tcpPair(m_client, server));
        // Linux doubles the value given for SO_SNDBUF, so roughly 32 KiB fit; a 10 MiB body fills
        // that some 320 times.
        const int small = 16384;
        const int on = 1;
        // As the listener sets up every client connection.
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        m_id = m_engine.addSocket(server, GetParam());
        ASSERT_NE(m_id, 0u);
    }
    void send(const std::string& bytes)
    {
        // MSG_NOSIGNAL turns a peer that is already gone into a failed assertion instead of a
        // SIGPIPE that ends the test program.
        ASSERT_EQ(::send(m_client, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until `n` bytes came or the peer ended, pausing now and then as a slow reader.
    std::string receive(size_t n)
    {
        std::string out;
        char buf[8192];
        while (out.size() < n) {
            pollfd p{m_client, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                break;
            // Never asks for more than is still wanted, so the bytes of a following reply stay in
            // the socket for the next call.
            const ssize_t got = ::recv(m_client, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
            // Pauses when the total lies within the first 8 KiB of a 128 KiB stretch: 135168
            // leaves 4096 and pauses, 150000 leaves 18928 and does not. Small totals pause too, so
            // each receive(1) takes at least a millisecond.
            if (out.size() % (128 << 10) < sizeof buf)
                std::this_thread::sleep_for(1ms);
        }
        return out;
    }
    // One reply: the header block up to the empty line, then its Content-Length of body
    // (or what came before the end).
    std::string receiveReply(std::string& header)
    {
        header.clear();
        while (header.find("\r\n\r\n") == std::string::npos) {
            // One byte at a time, so that reading the header takes nothing from the body.
            const std::string byte = receive(1);
            if (byte.empty())
                return {};
            header += byte;
        }
        const size_t at = header.find("\r\nContent-Length: ");
        // 18 is the length of the searched text with its leading line end; stoul() stops at the
        // following CR. Without the header the length is 0 and no body is read.
        const size_t length = at == std::string::npos ? 0 : std::stoul(header.substr(at + 18));
        return receive(length);
    }
    // Discards what is still in flight until the peer ends. A reset counts as an end as well; a
    // timeout of ten seconds does not.
    bool seesEof()
    {
        char buf[4096];
        for (;;) {
            pollfd p{m_client, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return false;
            const ssize_t got = ::recv(m_client, buf, sizeof buf, 0);
            if (got == 0)
                return true;
            if (got < 0)
                return errno != EAGAIN && errno != EINTR;
        }
    }
    // Nothing of a stored reply is left in the transport.
    void expectNothingPending(ArHttpCacheTransport& t)
    {
        // Other threads change these values, so callers first wait until the reply or the
        // connection has ended.
        EXPECT_FALSE(t.hasPendingRange());
        EXPECT_EQ(t.getPendingBytes(), 0u);
        EXPECT_EQ(t.core().queuedPairs(), 0u);
    }

    std::string m_root;
    FakeProtocol m_protocol;
    // Declared after the protocol because it refers to it; members go in reverse order, the engine
    // first.
    CacheEngine m_engine{m_protocol};
    int m_client = -1;
    unsigned m_id = 0;
};

TEST_P(StoredReplyTest, HitsThroughAFullSocketArriveWholeAndCountEveryByte)
{
    connect();
    // From a reply that fits the socket at once to one that fills it over and over, all on the
    // same connection.
    const size_t sizes[] = {1024, 64 << 10, 10 << 20};
    uint64_t received = 0;
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string key = "/b" + std::to_string(size);
        const std::string body = bodyOf(size, static_cast<unsigned>(size));
        storeEntry(key, body);
        send("GET " + key + " HTTP/1.1\r\nHost: o\r\n\r\n");
        std::string header;
        const std::string got = receiveReply(header);
        EXPECT_EQ(header.substr(0, 17), "HTTP/1.1 200 OK\r\n");
        EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
        ASSERT_EQ(got.size(), body.size());
        // Compared as a truth value, so that a mismatch does not print megabytes of noise.
        EXPECT_TRUE(got == body);
        received += header.size() + got.size();
        ArHttpCacheTransportPtr t = m_engine.transport();
        // The client may hold the last byte before the engine has handled the completion of that
        // write, so the state is waited for and not read at once.
        ASSERT_TRUE(waitUntil([&] { return t->core().queuedPairs() == 0; }));
        EXPECT_TRUE(waitUntil([&] { return !isOpen(m_root + key); })) << "body file still open";
    }
    ArHttpCacheTransportPtr t = m_engine.transport();
    expectNothingPending(*t);
    // The last completion has to be handled before the engine's byte count can equal what the
    // client received.
    ASSERT_TRUE(waitUntil([&] { return !t->isWriteInFlight(); }));
    ArIOStats stats;
    m_engine.getStatistics(stats);
    EXPECT_EQ(stats.getBytesWritten(), received);
    EXPECT_EQ(m_engine.rangesRefused(), 0);
    EXPECT_EQ(m_engine.disconnects(), 0);
}

TEST_P(StoredReplyTest, BodyFileCutAfterTheHeaderWentOutClosesAfterTheBytesThatExist)
{
    const std::string body = bodyOf(1 << 20, 7);
    storeEntry("/cut", body);
    connect();
    send("GET /cut HTTP/1.1\r\n\r\n");
    std::string header;
    while (header.find("\r\n\r\n") == std::string::npos) {
        const std::string byte = receive(1);
        ASSERT_FALSE(byte.empty());
        header += byte;
    }
    // Little of the body fits in the two small buffers yet.
    const size_t kept = 300000;
    // The header has already announced 1048576 bytes, so after 300000 the only way to tell the
    // client is to close. The receive() below asks for the whole body and ends early at that
    // close.
    ASSERT_EQ(::truncate((m_root + "/cut").c_str(), static_cast<off_t>(kept)), 0);
    const std::string got = receive(body.size());
    EXPECT_EQ(got.size(), kept);
    EXPECT_TRUE(got == body.substr(0, kept));
    EXPECT_TRUE(seesEof());
    ASSERT_TRUE(waitUntil([&] { return m_engine.disconnects() == 1; }));
    EXPECT_FALSE(isOpen(m_root + "/cut"));
}

TEST_P(StoredReplyTest, StoredReplyQueuedBehindAForwardedOneLeavesAfterIt)
{
    const std::string stored = bodyOf(300000, 3);
    storeEntry("/hit", stored);
    connect();
    // Both requests leave in one send: the first has to go upstream, the second could be answered
    // from the store at once.
    send("GET /miss HTTP/1.1\r\n\r\nGET /hit HTTP/1.1\r\n\r\n");
    FakeConnector& connector = m_protocol.m_connector;
    ASSERT_TRUE(waitUntil([&] { return connector.m_owner.writtenBytes().find("GET /miss") == 0; }));
    // Finishes every upstream write, so that the missing reply is the only thing the stored one
    // waits for.
    while (connector.m_owner.completeWrite()) {
    }
    // Nothing of the stored reply goes ahead of the forwarded one.
    pollfd p{m_client, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);
    const std::string forwarded = bodyOf(50000, 4);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n";
    DzBufferedTransport* up = connector.transport();
    ASSERT_NE(up, nullptr);
    ArBuffer data = transportfakes::bufferOf(reply + forwarded);
    // Delivers the whole forwarded reply in one read, from the test's own thread.
    up->onReadComplete(data, data.length());
    std::string header;
    EXPECT_TRUE(receiveReply(header) == forwarded);
    EXPECT_EQ(header.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // Overwrites `header`, which is why the first reply's status line is checked before this call.
    EXPECT_TRUE(receiveReply(header) == stored);
    EXPECT_NE(header.find("X-Length: 300000\r\n"), std::string::npos);
    ArHttpCacheTransportPtr t = m_engine.transport();
    ASSERT_TRUE(waitUntil([&] { return t->core().queuedPairs() == 0; }));
    expectNothingPending(*t);
}

TEST_P(StoredReplyTest, ClientGoneMidBodyLeavesNothingAndOneDisconnect)
{
    const std::string body = bodyOf(10 << 20, 5);
    storeEntry("/gone", body);
    connect();
    send("GET /gone HTTP/1.1\r\n\r\n");
    // Takes 200000 bytes of 10 MiB, which leaves the reply stuck part-way in a full socket when
    // the client goes.
    ASSERT_EQ(receive(200000).size(), 200000u);
    // Lingering with a time of zero makes close() send a reset and drop unsent data instead of
    // ending the connection in order.
    linger l{1, 0};
    ::setsockopt(m_client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(m_client);
    // Keeps TearDown() from closing the number again, which another descriptor may have taken by
    // then.
    m_client = -1;
    ASSERT_TRUE(waitUntil([&] { return m_engine.disconnects() == 1; }));
    ArHttpCacheTransportPtr t = m_engine.transport();
    expectNothingPending(*t);
    EXPECT_FALSE(t->isConnected());
    EXPECT_TRUE(waitUntil([&] { return !isOpen(m_root + "/gone"); })) << "body file still open";
    // Leaves time for a second disconnect to turn up, if one were to come.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_engine.disconnects(), 1);
}

INSTANTIATE_TEST_SUITE_P(Connections, StoredReplyTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "SendsFiles" : "ReadsIntoBlocks";
                         });

} // namespace
