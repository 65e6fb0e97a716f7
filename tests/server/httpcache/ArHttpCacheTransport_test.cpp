// The caching transport on real buffered transports: a fake engine on each side records what
// is written and completes writes on command; a fake connector hands out the upstream.
#include "server/httpcache/ArHttpCacheTransport.h"

#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/ArHttpCacheTransportUpstream.h"
#include "server/httpcache/HttpCacheKey.h"
#include "server/httpcache/IHttpCacheConnectorSide.h"
#include "tests/server/common/TransportFakes.h"
#include "tests/server/httpcache/ConsoleCapture.h"
#include "util/core/ArFileUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using transportfakes::bufferOf;
using transportfakes::FakeApcRoot;
using transportfakes::FakeAsyncIO;
using transportfakes::RootScope;

// Plays the connector to the upstream server. With a nonzero m_id the connection is complete
// before connect() returns, so tests need not wait for it. With m_id 0 it stays pending, and with
// m_accept false it is refused.
class FakeConnector : public IHttpCacheConnectorSide {
public:
    IAsyncIO* asyncIO() override { return &m_owner; }
    bool connect(DzBufferedTransport& transport) override
    {
        ++m_requests;
        if (!m_accept)
            return false;
        m_transport = &transport;
        m_owner.serve(&transport);
        // The id is set before the transport is told that it is ready. The read is queued last, so
        // one is outstanding on return, as upstreamSends() expects.
        if (m_id != 0) {
            transport.setConnectionId(m_id);
            transport.onConnectionReady();
            transport.queueRead();
        }
        return true;
    }
    FakeAsyncIO m_owner;
    // Not owned: it points to the transport last passed to connect() and must not be used once
    // that object is gone.
    DzBufferedTransport* m_transport = nullptr;
    bool m_accept = true;
    // This id turns up in the closes() of m_owner when the upstream connection is closed.
    unsigned m_id = 9;
    int m_requests = 0;
};

// Hands out the same connector for any request, or null to play a server that cannot be reached.
class FakeProtocol : public IHttpCacheProtocolSide {
public:
    IHttpCacheConnectorSide* selectConnector(unsigned) override
    {
        return m_hasConnector ? &m_connector : nullptr;
    }
    ArMemoryPool* largeMemoryPool() override { return nullptr; }
    ArSegmentsPool* segmentsPool() override { return nullptr; }
    FakeConnector m_connector;
    bool m_hasConnector = true;
};

// What the proxy puts in place of the blank line that ends a forwarded header, the same in both
// directions. Expected texts are therefore the sender's header lines, then kProxy, then the body.
const std::string kProxy = "X-HttpCache-Host: proxy.test\r\nX-HttpCache: v1.0\r\n\r\n";

// Sets up one client transport with id 5 and a cache folder of its own for each test. Unless a
// test starts worker threads, nothing moves by itself: sends wait for runApcs() and writes for
// completeWrite(), so a test can stop between any two steps.
class CachingTransportTest : public ::testing::Test {
protected:
    CachingTransportTest()
    {
        // mkdtemp() replaces the trailing X characters in place, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/httpcache-tx-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        m_root = made != nullptr ? made : "";
        ConsoleCapture quiet;
        EXPECT_TRUE(ArHttpCacheEntry::setupFolder(ArString(m_root.c_str())));
        // The key mode is shared by the whole process; the destructor sets it back to 0.
        setKeyMode(1);
        m_client = ArHttpCacheTransportPtr(new ArHttpCacheTransport(&m_protocol, &m_clientOwner, false,
                                                                    ArString(u"proxy.test"), ArString()));
        // The engine must know the transport and the id must be set before the read is queued. The
        // read left outstanding is what clientSends() relies on.
        m_clientOwner.serve(m_client.get());
        m_client->setConnectionId(5);
        m_client->queueRead();
    }
    ~CachingTransportTest() override
    {
        // Disconnecting and releasing the client comes before the folder is removed, so that it no
        // longer works on files there when the tree is deleted.
        if (m_client->isConnected())
            m_client->onDisconnect();
        m_client.reset();
        setKeyMode(0);
        ArFileUtil::removeAll(ArString(m_root.c_str()));
    }

    // One read of the client connection, as the engine completes it and then asks for the
    // next. The tests deliver only while a read is outstanding.
    void clientSends(const std::string& bytes)
    {
        EXPECT_EQ(m_client->getReadState(), DzBufferedTransport::kReading);
        ArBuffer data = bufferOf(bytes);
        m_client->onReadComplete(data, static_cast<unsigned>(bytes.size()));
        m_client->queueRead();
    }
    void upstreamSends(const std::string& bytes)
    {
        DzBufferedTransport* up = m_protocol.m_connector.m_transport;
        // A failed ASSERT leaves this helper but not the test that called it, which then runs on.
        ASSERT_NE(up, nullptr);
        EXPECT_EQ(up->getReadState(), DzBufferedTransport::kReading);
        ArBuffer data = bufferOf(bytes);
        up->onReadComplete(data, static_cast<unsigned>(bytes.size()));
        up->queueRead();
    }
    // Runs sends and completes every write on both sides until nothing moves.
    void settle()
    {
        // A completed write can allow a further send, and a send produces a further write, so the
        // passes repeat until one of them moves nothing.
        for (bool moved = true; moved;) {
            moved = m_apc.runApcs() > 0;
            while (m_clientOwner.completeWrite())
                moved = true;
            while (m_protocol.m_connector.m_owner.completeWrite())
                moved = true;
        }
    }
    bool exists(const std::string& key)
    {
        // lstat() looks at the name itself and does not follow a link. The key starts with a
        // slash, so it can be appended to the root as it is.
        struct stat st;
        return lstat((m_root + key).c_str(), &st) == 0;
    }

    // The order of these members matters. The scope takes the address of m_apc, and m_client comes
    // last so that it is destroyed before the engine and protocol it was given.
    FakeApcRoot m_apc;
    RootScope m_scope{&m_apc};
    std::string m_root;
    FakeProtocol m_protocol;
    FakeAsyncIO m_clientOwner;
    ArHttpCacheTransportPtr m_client;
};

TEST_F(CachingTransportTest, MissStoreAndHitOverBufferedTransports)
{
    clientSends("GET /f HTTP/1.1\r\nHost: o\r\n\r\n");
    settle();
    EXPECT_EQ(m_protocol.m_connector.m_owner.writtenBytes(), "GET /f HTTP/1.1\r\nHost: o\r\n" + kProxy);
    upstreamSends("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    // Checked before settle(): the entry is complete as soon as the body has been read, without
    // waiting for the client to take it.
    EXPECT_TRUE(exists("/f.cxi"));
    settle();
    EXPECT_EQ(m_clientOwner.writtenBytes(),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + kProxy + "0123456789");

    // Marks where the second reply begins among the recorded writes.
    const size_t before = m_clientOwner.writes().size();
    clientSends("GET /f HTTP/1.1\r\n\r\n");
    settle();
    const std::vector<std::string> writes = m_clientOwner.writes();
    // This engine cannot send a file: the body is read into blocks and leaves with the header.
    ASSERT_EQ(writes.size(), before + 1);
    // The last 14 bytes are the 4 that end the header and the 10 of the body, which shows that
    // both left in one write.
    EXPECT_EQ(writes.back().substr(writes.back().size() - 14), "\r\n\r\n0123456789");
    // 33 characters cover the status line (17 with its line end), the X-Length line (14) and the
    // first two letters of the next. The stored header carries the upstream's length under the
    // name X-Length.
    EXPECT_EQ(writes[before].substr(0, 33), "HTTP/1.1 200 OK\r\nX-Length: 10\r\nCo");
    EXPECT_EQ(m_protocol.m_connector.m_requests, 1);
    // The connection is ready for another request after a hit.
    EXPECT_EQ(m_client->getReadState(), DzBufferedTransport::kReading);
}

TEST_F(CachingTransportTest, UpstreamReadsPauseWhileTheClientIsSlow)
{
    clientSends("GET /big HTTP/1.1\r\n\r\n");
    settle();
    // 64 pieces of 16384 bytes make up exactly the 1048576 announced, so the entry is finished by
    // the last piece.
    const std::string chunk(16384, 'x');
    upstreamSends("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
    DzBufferedTransport* up = m_protocol.m_connector.m_transport;
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n" + kProxy;
    int paused = 0;
    for (int i = 0; i < 64; ++i) {
        std::string piece = chunk;
        // A letter that changes from piece to piece makes lost or swapped pieces visible in the
        // final comparison.
        piece[0] = static_cast<char>('a' + i % 26);
        expected += piece;
        upstreamSends(piece);
        m_apc.runApcs(); // sends go out, but their completions are withheld
        if (up->getReadState() == DzBufferedTransport::kPaused) {
            ++paused;
            EXPECT_GT(m_client->getPendingBytes() + 16384u, 8192u);
            // Completing the withheld writes must resume the reads, otherwise the next
            // upstreamSends() would find none outstanding.
            settle();
            EXPECT_EQ(up->getReadState(), DzBufferedTransport::kReading);
        }
    }
    settle();
    // Without at least one pause the loop would have passed without trying the flow control at
    // all.
    EXPECT_GT(paused, 0);
    EXPECT_EQ(m_clientOwner.writtenBytes(), expected);
    EXPECT_TRUE(exists("/big.cxi"));
}

TEST_F(CachingTransportTest, ClientReadsPauseWhileTheUpstreamIsSlow)
{
    clientSends("POST /p HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n");
    // Sends go out to the upstream, but its writes are not completed, which lets unsent bytes pile
    // up on that side.
    m_apc.runApcs();
    std::string expected = "POST /p HTTP/1.1\r\nContent-Length: 1048576\r\n" + kProxy;
    int paused = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string piece(16384, static_cast<char>('a' + i % 26));
        expected += piece;
        clientSends(piece);
        m_apc.runApcs();
        if (m_client->getReadState() == DzBufferedTransport::kPaused) {
            ++paused;
            settle();
            // This checks just that the pause has ended; clientSends() checks on the next turn
            // that a read is outstanding.
            EXPECT_NE(m_client->getReadState(), DzBufferedTransport::kPaused);
        }
    }
    settle();
    EXPECT_GT(paused, 0);
    EXPECT_EQ(m_protocol.m_connector.m_owner.writtenBytes(), expected);
}

TEST_F(CachingTransportTest, PeersThatCannotConnect)
{
    {
        m_protocol.m_hasConnector = false;
        // The message is printed while clientSends() runs, so the capture has to start before it.
        ConsoleCapture console;
        clientSends("GET /x HTTP/1.1\r\n\r\n");
        EXPECT_NE(console.text().find("Cannot connect to server"), std::string::npos);
        // There is no settle() before this check: the close is requested within the call that
        // delivered the request.
        EXPECT_EQ(m_clientOwner.closes(), std::vector<unsigned>{5u});
        EXPECT_EQ(m_clientOwner.writtenBytes(), "");
    }
}

TEST_F(CachingTransportTest, RefusedConnectClosesTheClientWithoutReply)
{
    // Must be set before the request arrives, because connect() reads it then and leaves the
    // connection pending.
    m_protocol.m_connector.m_id = 0;
    clientSends("GET /x HTTP/1.1\r\n\r\n");
    // The connector's id-0 outcome: the upstream transport is disconnected.
    m_protocol.m_connector.m_transport->onDisconnect();
    settle();
    EXPECT_EQ(m_clientOwner.closes(), std::vector<unsigned>{5u});
    EXPECT_EQ(m_clientOwner.writtenBytes(), "");
}

TEST_F(CachingTransportTest, UpstreamCloseMidBodyAndClientDisconnectLeaveNoEntry)
{
    clientSends("GET /mid HTTP/1.1\r\n\r\n");
    // Three of the ten announced bytes arrive before the upstream goes away, so the entry cannot
    // be completed.
    upstreamSends("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    m_protocol.m_connector.m_transport->onDisconnect();
    settle();
    EXPECT_FALSE(m_client->upstream());
    EXPECT_FALSE(exists("/mid.cxi"));
    EXPECT_EQ(m_clientOwner.closes(), std::vector<unsigned>{5u});
    // The fake engine merely records a close, so the test itself reports the disconnect; the pairs
    // still queued are dropped then.
    m_client->onDisconnect();
    EXPECT_EQ(m_client->core().queuedPairs(), 0u);
    EXPECT_FALSE(exists("/mid.cxi~"));
}

TEST_F(CachingTransportTest, ClientDisconnectClosesTheUpstream)
{
    clientSends("GET /c HTTP/1.1\r\n\r\n");
    settle();
    // This reference keeps the upstream object alive while the client gives up its own.
    ArHttpCacheTransportUpstreamPtr up = m_client->upstream();
    ASSERT_TRUE(up);
    m_client->onDisconnect();
    settle();
    EXPECT_EQ(m_protocol.m_connector.m_owner.closes(), std::vector<unsigned>{9u});
    EXPECT_FALSE(m_client->upstream());
}

// A 304 that closes (an HTTP/1.0 request, or one with "Connection: close"): the engine asks
// for the next read while reads are paused for the reply, sends run on two APC threads and
// writes complete on a third; in every run the 304 is written and completed before the close.
TEST_F(CachingTransportTest, NotModifiedThatClosesIsWrittenBeforeTheClose)
{
    // Stores an entry with the date that the later requests send back, so that each of them is
    // answered with a 304.
    clientSends("GET /n HTTP/1.1\r\n\r\n");
    upstreamSends(
        "HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 1\r\n\r\nn");
    settle();
    ASSERT_TRUE(exists("/n.cxi"));
    const std::string since = "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n";
    const std::string requests[] = {"GET /n HTTP/1.0\r\n" + since,
                                    "GET /n HTTP/1.1\r\nConnection: close\r\n" + since};
    // A deque does not move its elements when it grows, and the transports keep pointers to these
    // engines. Being declared first, the engines also outlive the transports.
    std::deque<FakeAsyncIO> owners;
    std::vector<ArHttpCacheTransportPtr> transports;
    m_apc.startWorkers(2);
    constexpr int kRuns = 200;
    int good = 0;
    for (int i = 0; i < kRuns; ++i) {
        FakeAsyncIO& owner = owners.emplace_back();
        ArHttpCacheTransportPtr t(
            new ArHttpCacheTransport(&m_protocol, &owner, false, ArString(u"proxy.test"), ArString()));
        transports.push_back(t);
        owner.serve(t.get());
        const unsigned id = 100 + static_cast<unsigned>(i);
        t->setConnectionId(id);
        t->queueRead();
        owner.startAutoComplete();
        // The two ways of asking for a close take turns, 100 runs each.
        const std::string& request = requests[i % 2];
        ArBuffer data = bufferOf(request);
        t->onReadComplete(data, static_cast<unsigned>(request.size()));
        t->queueRead();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The wait ends with the close or after 20 seconds; in the latter case the event check
        // below fails the run.
        while (owner.closes().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Stopping the completing thread first keeps it from adding events while they are
        // compared.
        owner.stopAutoComplete();
        const std::vector<std::string> events = owner.events();
        const std::string written = owner.writtenBytes();
        // Exactly one write, its completion and then the close: "close" ahead of "done" would mean
        // that the connection was shut while the 304 was still under way.
        const bool ok = events == std::vector<std::string>{"write", "done", "close"} &&
                        written.rfind("HTTP/1.1 304 Not Modified\r\n", 0) == 0 &&
                        written.find("Connection: Close\r\n") != std::string::npos &&
                        owner.closes() == std::vector<unsigned>{id};
        EXPECT_TRUE(ok) << "run " << i << ": " << events.size() << " events, wrote " << written;
        good += ok ? 1 : 0;
        t->onDisconnect();
    }
    m_apc.stopWorkers();
    EXPECT_EQ(good, kRuns);
}

// A reply without length or chunking on a keep-alive upstream is relayed as it comes and ends
// with the upstream's close; the client closes after the last byte; nothing is stored.
TEST_F(CachingTransportTest, CloseDelimitedReplyOnAKeepAliveUpstream)
{
    clientSends("GET /u HTTP/1.1\r\n\r\n");
    settle();
    upstreamSends("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsome");
    settle();
    upstreamSends(" more");
    settle();
    // All bytes so far are written, but without a length the reply is not over until the upstream
    // closes.
    EXPECT_TRUE(m_clientOwner.closes().empty());
    m_protocol.m_connector.m_transport->onDisconnect();
    settle();
    EXPECT_EQ(m_clientOwner.writtenBytes(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kProxy + "some more");
    EXPECT_EQ(m_clientOwner.closes(), std::vector<unsigned>{5u});
    EXPECT_EQ(m_clientOwner.events().back(), "close");
    // Neither the body file nor the header file may exist.
    EXPECT_FALSE(exists("/u"));
    EXPECT_FALSE(exists("/u.cxi"));
}

// Bytes past a reply's Content-Length fail the upstream side, but the reply already accepted
// for the client is written whole before the client closes.
TEST_F(CachingTransportTest, OverLongReplyIsWrittenWholeBeforeTheClose)
{
    clientSends("GET /o HTTP/1.1\r\n\r\n");
    settle();
    {
        ConsoleCapture console;
        upstreamSends("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789EXTRA");
        EXPECT_NE(console.text().find("m_responseQ is empty"), std::string::npos);
    }
    // The reply is still waiting to be written, so the client close must not have been requested
    // yet.
    EXPECT_TRUE(m_clientOwner.closes().empty());
    settle();
    EXPECT_EQ(m_clientOwner.writtenBytes(),
              "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + kProxy + "0123456789");
    EXPECT_EQ(m_clientOwner.closes(), std::vector<unsigned>{5u});
    const std::vector<std::string> events = m_clientOwner.events();
    ASSERT_GE(events.size(), 2u);
    // The completion of the last write comes directly before the close.
    EXPECT_EQ(events[events.size() - 2], "done");
    EXPECT_EQ(events.back(), "close");
    // The ten announced bytes had arrived before the surplus, so the entry is complete and stays.
    EXPECT_TRUE(exists("/o.cxi"));
}

// Upstream reads on one thread, client reads and write completions on another, sends on two
// APC threads: many misses and hits pipelined, every reply byte-exact and in request order.
TEST_F(CachingTransportTest, TwoThreadsManyMissesAndHits)
{
    // The hit entry is written by hand as a header file and a body file. It states no length, so
    // the 7 in the expected reply comes from the size of "HITBODY".
    std::ofstream(m_root + "/hit.cxi", std::ios::binary) << "HTTP/1.1 200 OK\r\n";
    std::ofstream(m_root + "/hit", std::ios::binary) << "HITBODY";
    constexpr int kRequests = 150;
    std::string expected;
    std::vector<int> misses;
    for (int i = 0; i < kRequests; ++i) {
        // Indices 2, 5, 8 and so on up to 149 are hits: 50 of them, among 100 misses. The expected
        // text is built in request order, however the threads interleave.
        if (i % 3 == 2) {
            expected += "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nDate: <now>\r\nConnection: Keep-Alive\r\n"
                        "X-HttpCache: v1.0\r\n\r\nHITBODY";
        } else {
            misses.push_back(i);
            const std::string body = "body-" + std::to_string(i);
            expected +=
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + kProxy + body;
        }
    }
    // The first request makes the upstream, so the upstream thread has a transport to feed.
    clientSends("GET /m0 HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n");
    ASSERT_NE(m_protocol.m_connector.m_transport, nullptr);
    m_apc.startWorkers(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Bounds the waiting loops, so that a stall ends as a failed check and not as a hanging run.
    auto late = [&] { return std::chrono::steady_clock::now() > deadline; };
    FakeAsyncIO& upOwner = m_protocol.m_connector.m_owner;
    DzBufferedTransport* up = m_protocol.m_connector.m_transport;

    std::thread upstream([&] {
        for (size_t j = 0; j < misses.size() && !late(); ++j) {
            // The blank at the end keeps "/m1 " from matching "/m10 ".
            const std::string marker = "GET /m" + std::to_string(misses[j]) + " ";
            while (upOwner.writtenBytes().find(marker) == std::string::npos && !late()) {
                // The thread completes its own side's writes while it waits, because later
                // requests may depend on earlier writes being done.
                upOwner.completeWrite();
                std::this_thread::yield();
            }
            const std::string body = "body-" + std::to_string(misses[j]);
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
            // The cut after 20 bytes falls inside the Content-Length name (17 bytes of status line
            // plus "Con"), so the transport has to join a header line from two reads.
            for (const std::string& piece : {reply.substr(0, 20), reply.substr(20)}) {
                // Reads may be paused while the client is slow, and data may be delivered only
                // while a read is outstanding.
                while (up->getReadState() != DzBufferedTransport::kReading && !late()) {
                    upOwner.completeWrite();
                    std::this_thread::yield();
                }
                ArBuffer data = bufferOf(piece);
                up->onReadComplete(data, static_cast<unsigned>(piece.size()));
                up->queueRead();
            }
        }
        while (upOwner.completeWrite()) {
        }
    });
    // Starts at 1 because request 0 was sent above to create the upstream.
    for (int i = 1; i < kRequests && !late(); ++i) {
        const std::string request =
            i % 3 == 2 ? "GET /hit HTTP/1.1\r\n\r\n"
                       : "GET /m" + std::to_string(i) + " HTTP/1.1\r\nCache-Control: no-cache\r\n\r\n";
        while (m_client->getReadState() != DzBufferedTransport::kReading && !late()) {
            m_clientOwner.completeWrite();
            std::this_thread::yield();
        }
        ArBuffer data = bufferOf(request);
        m_client->onReadComplete(data, static_cast<unsigned>(request.size()));
        m_client->queueRead();
        m_clientOwner.completeWrite();
    }
    // Hits carry the current time, so their Date lines are replaced by a fixed mark before
    // comparing.
    static const std::regex date("Date: [^\r]*\r\n");
    std::string got;
    while (!late()) {
        m_clientOwner.completeWrite();
        got = std::regex_replace(m_clientOwner.writtenBytes(), date, "Date: <now>\r\n");
        // Testing for "at least" lets surplus output end the loop too; the comparison at the end
        // then reports it.
        if (got.size() >= expected.size() && m_client->core().queuedPairs() == 0)
            break;
        std::this_thread::yield();
    }
    // The feeding thread is joined before the APC workers stop, as its reads can still cause
    // sends.
    upstream.join();
    m_apc.stopWorkers();
    EXPECT_FALSE(late());
    EXPECT_EQ(got, expected);
}

} // namespace
