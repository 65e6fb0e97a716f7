/*
 * Drives the engine over real loopback sockets and checks which callbacks the owner gets, on which
 * thread, how often and with which bytes. A typical test starts a Running, hands the server socket
 * of a Pair to its RecordingEngine, acts through the client socket and waits with waitFor until
 * the recorded calls meet a condition. Calls that run on the handing thread are checked without
 * waiting. Term times, the config reader, the companion factory and the fiber pool are shared by
 * the process, so tests that change them set them back at their end. The IoPort tests use the
 * completion queue directly, without an engine.
 */
#include "util/net/ArAsyncIO.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionPeers.h"
#include "tests/util/net/EngineFakes.h"
#include "util/core/ArSegments.h"
#include "util/core/MessageIds.h"
#include "util/net/ArFileRange.h"
#include "util/net/ArIORequest.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ITlsCompanion.h"
#include "util/net/UDPConnection.h"
#include "util/platform/ArThreadId.h"
#include "util/platform/IoPort.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/WdxFiberGlobals.h"
#include "util/thread/WdxFiberPool.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <utility>
#include <vector>

namespace {

using enginefakes::Call;
using enginefakes::RecordingEngine;

// An engine with its workers running, terminated and destroyed at the end of the scope.
struct Running {
    // The dispatch mode is set before init, which starts the workers, so no completion runs under
    // the other mode.
    explicit Running(bool useCompletionPort = true, uint32_t io = 2, uint32_t maxIo = 4, uint32_t cr = 2,
                     bool secure = false, bool fibers = false)
        : engine(useCompletionPort, secure)
    {
        enginefakes::installMessageScope();
        engine.setFiberDispatch(fibers);
        engine.init(io, maxIo, cr, 64, 4, 0);
    }
    ~Running()
    {
        // The gate has to open first: a worker held in a gated read would keep term waiting until
        // its timeout. A test may have called term already, so term runs a second time here.
        engine.openGate();
        engine.term();
    }
    RecordingEngine engine;
};

// A loopback pair: the client's socket and the server side handed to the engine.
struct Pair {
    // Only the client socket is closed by the destructor. The server socket belongs to the engine
    // once it is handed over.
    Pair() { ok = netpeers::tcpPair(client, server); }
    ~Pair()
    {
        if (client >= 0)
            ::close(client);
    }
    void send(const std::string& data) const
    {
        size_t sent = 0;
        while (sent < data.size()) {
            // send may take part of the data, so the loop continues from the offset reached. With
            // MSG_NOSIGNAL a peer that is gone gives an error instead of a SIGPIPE that would end
            // the test process.
            const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }
    // Reads until `n` bytes came or the peer ended.
    std::string receive(size_t n) const
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            // Each wait is bounded to ten seconds. On a timeout the caller gets the short text and
            // its comparison fails, where a plain recv could hang.
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                break;
            const ssize_t got = ::recv(client, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // Whether the client reads end of file within the time.
    bool seesEof(int ms = 10000) const
    {
        // Data that is still queued ahead of the end is read and thrown away.
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t got = ::recv(client, buf, sizeof buf, 0);
            if (got == 0)
                return true;
            // An error such as a connection reset counts as the end too, because the engine may
            // close with data unread and the kernel then sends a reset.
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                return true;
        }
        return false;
    }
    void reset()
    {
        // Lingering switched on with a time of 0 makes close drop unsent data and send a reset
        // instead of a normal end.
        linger l{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(client);
        // Keeps the destructor from closing the same number again, which might belong to another
        // socket by then.
        client = -1;
    }
    int client = -1;
    int server = -1;
    bool ok = false;
};

// The cases that run with completions dispatched on the workers and on fibers alike.
const struct DispatchMode {
    const char* name;
    bool fibers;
} kDispatchModes[] = {{"on workers", false}, {"on fibers", true}};

// Read and write completions reached the owner on a fiber exactly when dispatched on fibers.
void expectCompletionsOnFibers(const RecordingEngine& e, bool fibers)
{
    // Counts the completions checked, so that a run without a single one fails instead of passing
    // with nothing compared.
    size_t n = 0;
    for (const Call& c : e.calls()) {
        if (c.what == "onReadComplete" || c.what == "onWriteComplete") {
            ++n;
            EXPECT_EQ(c.fiber, fibers) << c.what << " of " << c.id;
        }
    }
    EXPECT_GT(n, 0u);
}

TEST(ArAsyncIO, EchoRoundTripOnLoopback)
{
    for (const DispatchMode& mode : kDispatchModes) {
        SCOPED_TRACE(mode.name);
        Running r(true, 2, 4, 2, false, mode.fibers);
        r.engine.echo = true;
        Pair p;
        ASSERT_TRUE(p.ok);
        const unsigned id = r.engine.addSocket(p.server);
        ASSERT_NE(id, 0u);
        p.send("hello engine");
        EXPECT_EQ(p.receive(12), "hello engine");
        ::shutdown(p.client, SHUT_WR);
        // The half-close above reaches the engine as a read of 0 bytes, which ends the connection.
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
        EXPECT_EQ(r.engine.disconnectsStillListed(), 0);
        expectCompletionsOnFibers(r.engine, mode.fibers);
        // term comes before the fiber count is read, so no dispatch is still on its way out when 0
        // is expected.
        r.engine.term();
        EXPECT_EQ(r.engine.statistics().activeFibers.load(), 0);
    }
}

// Counts the process's open epoll descriptors by their link text under /proc/self/fd. readlink
// adds no terminating zero, so the array starts zeroed and its last byte is kept out of reach.
int eventPollDescriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            char link[256] = {0};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strstr(link, "eventpoll"))
                ++n;
        }
        ::closedir(d);
    }
    return n;
}

// kNoWorker as the group shows that the callback ran outside both worker groups, here on the
// thread that called addSocket.
void expectOnlyOnThread(const std::vector<Call>& calls, int thread)
{
    for (const Call& c : calls) {
        EXPECT_EQ(c.thread, thread) << c.what;
        EXPECT_EQ(c.group, ArAsyncIO::kNoWorker) << c.what;
    }
}

TEST(ArAsyncIO, FirstCallbacksRunOnTheHandingThreadAndCompletionsOnTheGroupsWorkers)
{
    for (const bool cp : {true, false}) {
        SCOPED_TRACE(cp ? "completion port" : "completion routines");
        Running r(cp);
        const int group = cp ? ArAsyncIO::kCpWorker : ArAsyncIO::kCrWorker;
        Pair p;
        ASSERT_TRUE(p.ok);
        // Already there when the first queueRead issues its read.
        p.send("early");
        // "first" is handed over with the socket, while "early" already waits in the kernel. The
        // first is delivered as a read completion by addSocket itself, the second by the read that
        // queueRead issues.
        const unsigned id = r.engine.addSocket(p.server, "first");
        ASSERT_NE(id, 0u);
        std::vector<Call> first = r.engine.calls();
        ASSERT_GE(first.size(), 4u);
        // A worker may have added the completion of "early" to the list by now, so only the four
        // calls made by the handing thread are kept.
        first.resize(4);
        EXPECT_EQ(first[0].what, "onConnect");
        EXPECT_EQ(first[1].what, "onConnectionReady");
        EXPECT_EQ(first[2].what, "onReadComplete");
        EXPECT_EQ(first[2].bytes, 5u);
        EXPECT_EQ(first[3].what, "queueRead");
        expectOnlyOnThread(first, arCurrentThreadId());

        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.received(id) == "firstearly"; }));
        const std::vector<Call> reads = r.engine.callsOf("onReadComplete", id);
        ASSERT_EQ(reads.size(), 2u);
        // The data was there before the read was issued, and still its completion went to a worker
        // instead of running inside addSocket.
        EXPECT_NE(reads[1].thread, arCurrentThreadId());
        EXPECT_EQ(reads[1].group, group);
        EXPECT_EQ(r.engine.inlineCompletions(), 0);

        p.send("later");
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.received(id) == "firstearlylater"; }));
        // The first queueRead ran on the handing thread, so the check of the group starts with the
        // second.
        const std::vector<Call> queued = r.engine.callsOf("queueRead", id);
        for (size_t i = 1; i < queued.size(); ++i)
            EXPECT_EQ(queued[i].group, group);
        ::shutdown(p.client, SHUT_WR);
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
        EXPECT_EQ(r.engine.callsOf("onDisconnect", id)[0].group, group);

        // Without I/O pending, close(id) finishes the connection and a CP worker removes it.
        r.engine.issueReads = false;
        Pair q;
        ASSERT_TRUE(q.ok);
        const unsigned quiet = r.engine.addSocket(q.server);
        EXPECT_TRUE(r.engine.close(quiet, true));
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(quiet) == 1; }));
        // This holds in completion routine mode as well: with no I/O left to complete there, the
        // removal goes to the completion port's workers.
        EXPECT_EQ(r.engine.callsOf("onDisconnect", quiet)[0].group, ArAsyncIO::kCpWorker);
        EXPECT_TRUE(q.seesEof());
        EXPECT_EQ(r.engine.disconnectsStillListed(), 0);
    }
}

// Each way a connection ends gives exactly one onDisconnect, after its id left the table.
struct EndPath {
    const char* name;
    // Runs one connection to its end; answers the id.
    unsigned (*run)(RecordingEngine& engine, Pair& pair);
};

unsigned endByPeerFin(RecordingEngine& e, Pair& p)
{
    // The read issued while the socket is added is what notices the peer's end.
    const unsigned id = e.addSocket(p.server);
    ::shutdown(p.client, SHUT_WR);
    return id;
}

unsigned endByPeerReset(RecordingEngine& e, Pair& p)
{
    const unsigned id = e.addSocket(p.server);
    p.reset();
    return id;
}

unsigned endByCloseWithReadPending(RecordingEngine& e, Pair& p)
{
    const unsigned id = e.addSocket(p.server);
    // false means the connection is not finished yet: the pending read has to come back first, and
    // the disconnect follows it. With nothing pending, close answers true.
    EXPECT_FALSE(e.close(id, true));
    EXPECT_TRUE(p.seesEof());
    return id;
}

unsigned endByCloseWithWritePending(RecordingEngine& e, Pair& p)
{
    // Small buffers on both sides and a client that does not read keep the 4 MB write from
    // finishing, so it is still pending when close is called.
    const int small = 4096;
    ::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(p.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const unsigned id = e.addSocket(p.server);
    ArBuffer big(new ArMemory(4 << 20, nullptr), 0, 4 << 20);
    EXPECT_TRUE(e.writeAsync(id, big));
    EXPECT_FALSE(e.close(id, true));
    return id;
}

// The time fakeClock reports to the idle sweep; the test sets it before it installs the clock.
int64_t g_fakeNow = 0;
int64_t fakeClock()
{
    return g_fakeNow;
}

unsigned endByIdleSweep(RecordingEngine& e, Pair& p)
{
    const unsigned id = e.addSocket(p.server);
    // Moves the sweep's time 1000 past the real one, so a connection opened just now looks idle
    // for far longer than the 60 passed to the sweep.
    g_fakeNow = ArIOHandle::now() + 1000;
    ArConnectionPool::Clock previous = ArConnectionPool::setClockForTest(&fakeClock);
    e.collectIdleConnections(60, 1024);
    // Put back before returning, because the clock is static and the next repetition adds its
    // connection under the real time.
    ArConnectionPool::setClockForTest(previous);
    return id;
}

unsigned endByWriteToResetPeer(RecordingEngine& e, Pair& p)
{
    // With no read pending, nothing but a write can notice the reset. The flag has to be cleared
    // before the socket is added, since adding it would issue the first read.
    e.issueReads = false;
    const unsigned id = e.addSocket(p.server);
    p.reset();
    // The reset may still be on its way: write until the connection is gone.
    for (int i = 0; i < 200 && e.disconnects(id) == 0; ++i) {
        // The count from before the write lets the wait below recognise this write's completion,
        // so the loop has one write outstanding at a time.
        const size_t before = e.callsOf("onWriteComplete", id).size();
        ArBuffer one(new ArMemory(1, nullptr), 0, 1);
        // A refused write means the connection is already closing or gone, which is the end this
        // path waits for.
        if (!e.writeAsync(id, one))
            break;
        e.waitFor([&] { return e.callsOf("onWriteComplete", id).size() > before || e.disconnects(id) > 0; });
    }
    // The flag belongs to the engine, which serves all repetitions of this path.
    e.issueReads = true;
    return id;
}

TEST(ArAsyncIO, EveryEndGivesExactlyOneDisconnectAfterTheIdLeftTheTable)
{
    const EndPath paths[] = {
        {"peer FIN", &endByPeerFin},
        {"peer reset", &endByPeerReset},
        {"close with a read pending", &endByCloseWithReadPending},
        {"close with a write pending", &endByCloseWithWritePending},
        {"idle sweep", &endByIdleSweep},
        {"write to a reset peer", &endByWriteToResetPeer},
    };
    const int repeat = enginefakes::repeatCount(20);
    // Builds each pairing of dispatch mode and end path, 2 times 6, so 12 runs with a fresh engine
    // each.
    for (const auto& [mode, path] : [&] {
             std::vector<std::pair<DispatchMode, EndPath>> all;
             for (const DispatchMode& m : kDispatchModes)
                 for (const EndPath& e : paths)
                     all.emplace_back(m, e);
             return all;
         }()) {
        SCOPED_TRACE(std::string(path.name) + ", " + mode.name);
        Running r(true, 2, 4, 2, false, mode.fibers);
        for (int i = 0; i < repeat; ++i) {
            Pair p;
            ASSERT_TRUE(p.ok);
            const unsigned id = path.run(r.engine, p);
            ASSERT_NE(id, 0u);
            ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; })) << i;
        }
        // Ending the engine first makes the totals final: a second disconnect for some connection
        // would have arrived by now and would push the count above the number of repetitions.
        r.engine.term();
        EXPECT_EQ(r.engine.totalDisconnects(), repeat);
        EXPECT_EQ(r.engine.disconnectsStillListed(), 0);
        ArIOStats stats;
        r.engine.getStatistics(stats);
        EXPECT_EQ(stats.plainOpened.load(), static_cast<uint32_t>(repeat));
        EXPECT_EQ(stats.plainClosed.load(), static_cast<uint32_t>(repeat));
        EXPECT_EQ(stats.activeFibers.load(), 0);
        for (const Call& c : r.engine.calls()) {
            if (c.what == "onWriteComplete") {
                EXPECT_EQ(c.fiber, mode.fibers);
            }
        }
    }
}

TEST(ArAsyncIO, TermEndsLiveConnectionsWithOneDisconnectEach)
{
    const int repeat = enginefakes::repeatCount(10);
    // The term times are static and apply to engines made later, so they are put back at the end
    // of the test.
    ArAsyncIO::setTermTimesForTest(5, 120000);
    for (int i = 0; i < repeat; ++i) {
        Running r;
        Pair a, b;
        ASSERT_TRUE(a.ok && b.ok);
        const unsigned ida = r.engine.addSocket(a.server);
        // Cleared between the two additions: the first connection has a read pending when term
        // comes, the second has no I/O at all. Both must be ended by term.
        r.engine.issueReads = false;
        const unsigned idb = r.engine.addSocket(b.server);
        r.engine.term();
        // Checked without waiting, because term must have delivered both disconnects before it
        // returns.
        EXPECT_EQ(r.engine.disconnects(ida), 1);
        EXPECT_EQ(r.engine.disconnects(idb), 1);
        EXPECT_EQ(r.engine.statistics().liveThreads.load(), 0);
        EXPECT_TRUE(a.seesEof());
        EXPECT_TRUE(b.seesEof());
    }
    ArAsyncIO::setTermTimesForTest(200, 120000);
}

TEST(ArAsyncIO, RefusedConnectionIsClosedAtOnceWithoutAnyCallback)
{
    const int repeat = enginefakes::repeatCount(20);
    Running r;
    r.engine.refuse = true;
    for (int i = 0; i < repeat; ++i) {
        Pair p;
        ASSERT_TRUE(p.ok);
        const unsigned id = r.engine.addSocket(p.server);
        // An id is given out even though the owner refuses the connection; it just leads to no
        // connection afterwards.
        ASSERT_NE(id, 0u);
        EXPECT_EQ(r.engine.getConnection(id), nullptr);
        EXPECT_TRUE(p.seesEof());
    }
    for (const Call& c : r.engine.calls())
        EXPECT_EQ(c.what, "onConnect");
    // onConnect left no cookie, so the owner has nothing to release and must not hear of a
    // disconnect.
    EXPECT_EQ(r.engine.totalDisconnects(), 0);
}

TEST(ArAsyncIO, PeerResetFromPython)
{
    Running r;
    const int l = netpeers::listener();
    ASSERT_GE(l, 0);
    const std::string script = "import socket,struct\n"
                               "s=socket.create_connection(('127.0.0.1'," +
                               std::to_string(netpeers::localPort(l)) +
                               "))\n"
                               "s.sendall(b'bye')\n"
                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0))\n"
                               "s.close()\n";
    // The script sends three bytes and then closes with lingering on and a time of 0, so another
    // process resets the connection.
    netpeers::Spawned peer({"/usr/bin/python3", "-c", script});
    ASSERT_TRUE(peer.started());
    const int fd = netpeers::acceptWithin(l, 10000);
    ::close(l);
    ASSERT_GE(fd, 0);
    // Waiting for the script to exit first means the reset is already sent when the engine gets
    // the socket.
    EXPECT_EQ(peer.waitExit(10000), 0);
    const unsigned id = r.engine.addSocket(fd);
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
    // The data that came before the reset, when the kernel kept it, was delivered first.
    const std::string got = r.engine.received(id);
    EXPECT_TRUE(got.empty() || got == "bye") << got;
    EXPECT_EQ(r.engine.disconnectsStillListed(), 0);
}

TEST(ArAsyncIO, ZeroByteWriteStillCompletes)
{
    for (const DispatchMode& mode : kDispatchModes) {
        SCOPED_TRACE(mode.name);
        Running r(true, 2, 4, 2, false, mode.fibers);
        r.engine.issueReads = false;
        Pair p;
        ASSERT_TRUE(p.ok);
        const unsigned id = r.engine.addSocket(p.server);
        // The memory holds 16 bytes, but start and end are both 0, so there is nothing to send.
        // The write must still complete, with a count of 0.
        ArBuffer empty(new ArMemory(16, nullptr), 0, 0);
        ASSERT_TRUE(r.engine.writeAsync(id, empty));
        // queueWrite follows onWriteComplete on the same dispatch: waited for, not raced.
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.callsOf("queueWrite", id).size() == 1; }));
        ASSERT_EQ(r.engine.callsOf("onWriteComplete", id).size(), 1u);
        EXPECT_EQ(r.engine.callsOf("onWriteComplete", id)[0].bytes, 0u);
        expectCompletionsOnFibers(r.engine, mode.fibers);
    }
}

TEST(ArAsyncIO, ReadSizeGrowsWithFullReadsUpToTheSetting)
{
    struct Case {
        uint32_t setting;
        bool fullSize;
        std::vector<unsigned> sizes;
    };
    // The size doubles after a full read while it is below the setting. With 6000, 4096 is still
    // below and grows to 8192, which is not, so it stays there. Full-size reads start at the
    // setting but not under 4096, which is why 2048 gives 4096.
    const Case cases[] = {
        {65536, false, {4096, 8192, 16384, 32768, 65536}},
        // May pass the setting once.
        {6000, false, {4096, 8192}},
        // An engine of full-size reads starts at the setting.
        {65536, true, {65536}},
        {2048, true, {4096}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.setting) + (c.fullSize ? " full size" : ""));
        arnet::setReadBufferSize(c.setting);
        arnet::setReadBufferThreshold(70);
        {
            Running r;
            r.engine.setFullSizeReads(c.fullSize);
            Pair p;
            ASSERT_TRUE(p.ok);
            const size_t total = 4 << 20;
            // The sender needs its own thread: 4 MB do not fit the socket buffers, so it blocks
            // until the engine reads, and the engine gets the socket after this line.
            std::thread sender([&] { p.send(std::string(total, 'g')); });
            const unsigned id = r.engine.addSocket(p.server);
            ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.received(id).size() == total; }, 30000));
            sender.join();
            // Repeated neighbours are merged: 4096, 4096, 8192 becomes 4096, 8192. A size that
            // shrank again would add an entry and fail the comparison.
            std::vector<unsigned> distinct;
            for (unsigned s : r.engine.readSizes(id))
                if (distinct.empty() || distinct.back() != s)
                    distinct.push_back(s);
            EXPECT_EQ(distinct, c.sizes);
        }
        arnet::setReadBufferSize(4096);
    }
}

TEST(ArAsyncIO, LargeWriteToASlowReaderCompletesOnceWithItsFullCount)
{
    Running r;
    r.engine.issueReads = false;
    Pair p;
    ASSERT_TRUE(p.ok);
    // A small send buffer fills many times during the 3 MB write, so the engine has to carry on
    // from where the kernel stopped each time.
    const int small = 4096;
    ::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const unsigned id = r.engine.addSocket(p.server);
    const uint32_t size = 3 << 20;
    ArBuffer big(new ArMemory(size, nullptr), 0, size);
    for (uint32_t i = 0; i < size; ++i)
        big.data()[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    // Copied before the write, so the comparison does not depend on what happens to the buffer
    // after the engine gets it.
    const std::string expected(reinterpret_cast<const char*>(big.data()), size);
    ASSERT_TRUE(r.engine.writeAsync(id, big));
    std::string got;
    char buf[8192];
    while (got.size() < size) {
        pollfd pf{p.client, POLLIN, 0};
        ASSERT_EQ(::poll(&pf, 1, 10000), 1);
        const ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
        // True when the total has just passed a multiple of 256 KB, since one receive adds at most
        // 8192 bytes. The reader then pauses for 2 ms, about twelve times in all.
        if (got.size() % (256 << 10) < sizeof buf)
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the reader's own pace
    }
    EXPECT_TRUE(got == expected);
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.callsOf("onWriteComplete", id).size() == 1; }));
    // However many partial sends it took, the owner sees one completion carrying the whole size.
    EXPECT_EQ(r.engine.callsOf("onWriteComplete", id)[0].bytes, size);
    EXPECT_EQ(r.engine.statistics().getBytesWritten(), size);
}

// A write of pieces and a file range: the pieces, then the file's bytes, through a socket that
// fills many times over; one completion counting both. A range past the end of its file ends
// there without an error, and the connection goes on.
TEST(ArAsyncIO, FileRangeAfterPiecesReachesASlowReaderAndCountsBoth)
{
    Running r;
    r.engine.issueReads = false;
    Pair p;
    ASSERT_TRUE(p.ok);
    const int small = 4096;
    ::setsockopt(p.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const unsigned id = r.engine.addSocket(p.server);
    // The name is removed right after the file is opened. The descriptor keeps the content
    // readable, and nothing stays in /tmp if an assertion ends the test early.
    char path[] = "/tmp/file-range-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const uint32_t size = 3 << 20;
    std::string content(size, '\0');
    for (uint32_t i = 0; i < size; ++i)
        content[i] = static_cast<char>(i * 13 + i / 4096);
    ASSERT_EQ(::write(fd, content.data(), size), static_cast<ssize_t>(size));

    struct Step {
        const char* pieces;
        int64_t offset;
        uint32_t length;
        uint32_t fileBytes; // what the file holds of the range
    };
    // The first step sends 5 piece bytes and the whole file. The second asks for 1000 bytes where
    // 100 are left, so it completes with 5 + 100 = 105. The third has no pieces and sends 5 bytes
    // from offset 7.
    const Step steps[] = {{"HEAD:", 0, size, size}, {"tail:", size - 100, 1000, 100}, {"", 7, 5, 5}};
    uint64_t written = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(i);
        ArGatherBuffer pieces(ArSegmentsPtr(16, nullptr));
        const uint32_t pieceBytes = static_cast<uint32_t>(std::strlen(step.pieces));
        if (pieceBytes > 0)
            pieces.append(step.pieces, pieceBytes, nullptr, 0);
        ArFileRange range;
        // The owner is a plain object here, which does not close the descriptor. The test uses the
        // same descriptor for each step and closes it at the end.
        range.m_owner = ArObjectPtr(new ArObject());
        range.m_fd = fd;
        range.m_offset = step.offset;
        range.m_length = step.length;
        ASSERT_TRUE(r.engine.writeAsync(id, pieces, range));
        EXPECT_TRUE(range.isEmpty()); // taken over
        const std::string expected =
            std::string(step.pieces) + content.substr(static_cast<size_t>(step.offset), step.fileBytes);
        EXPECT_TRUE(p.receive(expected.size()) == expected);
        // One completion per step, so i + 1 in total after step i. Separate completions for pieces
        // and file would break this count.
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.callsOf("onWriteComplete", id).size() == i + 1; }));
        EXPECT_EQ(r.engine.callsOf("onWriteComplete", id)[i].bytes, pieceBytes + step.fileBytes);
        written += pieceBytes + step.fileBytes;
    }
    EXPECT_EQ(r.engine.statistics().getBytesWritten(), written);
    EXPECT_EQ(r.engine.disconnects(id), 0);
    // The range that ended early must not have left the connection unable to send files.
    EXPECT_TRUE(r.engine.canSendFile(id));
    ::close(fd);
}

TEST(ArAsyncIO, DefaultThreadCountsInBothModes)
{
    for (const bool cp : {true, false}) {
        SCOPED_TRACE(cp ? "completion port" : "completion routines");
        // A sanitizer's helper thread starts with the first thread made; workers of earlier
        // engines may still be on their way out.
        std::thread([] {}).join();
        RecordingEngine engine(cp);
        ASSERT_TRUE(engine.waitFor([] { return arRunningThreadCount() == 0; }));
        int before = enginefakes::threadCount();
        // Three samples in a row, 30 ms apart, have to agree before the count serves as the base.
        // A change starts the count of agreeing samples over.
        for (int settled = 0; settled < 3;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const int now = enginefakes::threadCount();
            settled = now == before ? settled + 1 : 0;
            before = now;
        }
        engine.init(0, 0, 0, 16, 4, 0);
        // Zeros ask init for its defaults. With the completion port that is 10 I/O workers;
        // without it 10 completion routine workers come on top, which makes 20.
        const int expected = cp ? 10 : 20;
        EXPECT_EQ(enginefakes::threadCount() - before, expected);
        EXPECT_EQ(engine.statistics().liveThreads.load(), expected);
        EXPECT_EQ(engine.getIoThreads(), 10u);
        EXPECT_EQ(engine.getMaxIoThreads(), 10u);
        EXPECT_EQ(engine.getCrThreads(), cp ? 0u : 10u);
        engine.term();
        EXPECT_EQ(engine.statistics().liveThreads.load(), 0);
        // The kernel may still list a worker shortly after the engine counted it out, so this
        // waits instead of comparing once.
        EXPECT_TRUE(engine.waitFor([&] { return enginefakes::threadCount() <= before; }));
    }
}

TEST(ArAsyncIO, WorkersGrowWhileAllAreBusyAndTrimBack)
{
    // Starts with 2 workers and allows 4, so the last two reads can run only if the engine adds
    // workers while the first two are held.
    Running r(true, 2, 4);
    r.engine.gateReads = true;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 4; ++i) {
        pairs.emplace_back(new Pair());
        ASSERT_TRUE(pairs.back()->ok);
        r.engine.addSocket(pairs.back()->server);
        pairs.back()->send("x");
    }
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.blockedReads() == 4; }));
    EXPECT_EQ(r.engine.statistics().liveThreads.load(), 4);
    r.engine.openGate();
    // Trimming waits until no worker is busy, so that there are idle ones to let go.
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.statistics().busyThreads.load() == 0; }));
    r.engine.trimThreads();
    // One call takes away one worker: 4 become 3, not 2.
    EXPECT_TRUE(r.engine.waitFor([&] { return r.engine.statistics().liveThreads.load() == 3; }));
}

TEST(ArAsyncIO, TermAfterOneSweepWhenConnectionsCloseAtOnce)
{
    Running r;
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.emplace_back(new Pair());
        r.engine.addSocket(pairs.back()->server);
    }
    const auto start = std::chrono::steady_clock::now();
    r.engine.term();
    const auto took = std::chrono::steady_clock::now() - start;
    // A generous bound for connections that have nothing but a read to abort; it lies far under
    // the two minutes term may wait.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(r.engine.totalDisconnects(), 3);
}

TEST(ArAsyncIO, TermGivesUpOnABlockingOwnerAndLeavesThePortsOpen)
{
    // Shortens the longest wait from 120000 to 300, so that term gives up on the held worker
    // quickly.
    ArAsyncIO::setTermTimesForTest(10, 300);
    {
        Running r(true, 2, 2);
        r.engine.gateReads = true;
        Pair p;
        const unsigned id = r.engine.addSocket(p.server);
        p.send("hold");
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.blockedReads() == 1; }));
        // Counted while the engine runs, for the comparison after term gave up.
        const int ports = eventPollDescriptors();
        ReportCapture capture;
        r.engine.term();
        bool reported = false;
        // The text of the report is fixed and names two minutes whatever limit a test has set. One
        // thread is the worker held in its read; the other has ended.
        for (const auto& e : capture.events())
            if (e.id == msgid::kSystemCallFailed && e.params.size() == 2 && e.params[0] == u"ArAsyncIO::term")
                reported = e.params[1] ==
                           u"Work shutdown 2 minute timeout elapsed, IO may not have completed. 1 "
                           u"threads, 0 fibers still active.";
        EXPECT_TRUE(reported);
        // The held worker will come back to its port, so the descriptors have to stay open until
        // it has left.
        EXPECT_EQ(eventPollDescriptors(), ports);
        // Once released, the worker finishes its read, the connection gets its one disconnect and
        // the last thread ends, although term returned before.
        r.engine.openGate();
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.statistics().liveThreads.load() == 0; }));
        EXPECT_EQ(r.engine.disconnects(id), 1);
    }
    ArAsyncIO::setTermTimesForTest(200, 120000);
}

TEST(ArAsyncIO, LastWorkerThatDiesOfAnExceptionIsReplaced)
{
    ArAsyncIO::setTermTimesForTest(10, 5000);
    {
        // One worker and a maximum of one: if the failing worker were not replaced, nobody would
        // be left to serve the second connection.
        Running r(true, 1, 1);
        r.engine.echo = true;
        std::atomic<bool> thrown{false};
        r.engine.readHook = [&](unsigned, ArBuffer&, unsigned) {
            // exchange answers the old value, so the first read throws and later ones pass,
            // including those on the replacement.
            if (!thrown.exchange(true))
                throw ArException(ArString(u"test"));
        };
        ReportCapture capture;
        Pair a, b;
        const unsigned failed = r.engine.addSocket(a.server);
        a.send("boom");
        ASSERT_TRUE(r.engine.waitFor([&] { return thrown.load(); }));
        // The connection whose completion threw is not left behind.
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(failed) == 1; }));
        EXPECT_TRUE(a.seesEof());
        r.engine.addSocket(b.server);
        b.send("still served");
        EXPECT_EQ(b.receive(12), "still served");
        // The failing worker reports on its way out, perhaps after its replacement served b.
        EXPECT_TRUE(r.engine.waitFor([&] {
            for (const auto& e : capture.events())
                if (e.id == msgid::kUncaughtException && e.params.size() >= 1 &&
                    e.params[0] == u"ArAsyncIO::run_GCQS()")
                    return true;
            return false;
        }));
        // The old worker and its replacement may both be counted for a moment, so the test waits
        // for the count to return to 1.
        EXPECT_TRUE(r.engine.waitFor([&] { return r.engine.statistics().liveThreads.load() == 1; }));
    }
    ArAsyncIO::setTermTimesForTest(200, 120000);
}

// Does nothing, but it has to be a real handler: the default action of SIGUSR1 would end the
// process, and an ignored signal would not interrupt a wait.
void ignoreSignal(int) {}

// A completion that throws ends its own connection only: the next connection is served, and
// the exception is reported once, with the completion routine's name.
void throwingCompletionEndsOnlyItsConnection(Running& r)
{
    // Shared by the completion routine test and the fiber test. The caller passes an engine with a
    // single worker for the reads, so the second connection proves that this worker is still at
    // work.
    r.engine.echo = true;
    std::atomic<bool> thrown{false};
    r.engine.readHook = [&](unsigned, ArBuffer&, unsigned) {
        if (!thrown.exchange(true))
            throw ArException(ArString(u"test"));
    };
    ReportCapture capture;
    Pair a, b;
    const unsigned failed = r.engine.addSocket(a.server);
    a.send("boom");
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(failed) == 1; }));
    EXPECT_TRUE(a.seesEof());
    r.engine.addSocket(b.server);
    b.send("served");
    EXPECT_EQ(b.receive(6), "served");
    size_t reported = 0;
    // Events with the same id but another name in the first parameter are not counted, so the 1
    // below stands for this routine's own report.
    for (const auto& e : capture.eventsWithId(msgid::kUncaughtException))
        reported += e.params.size() >= 1 && e.params[0] == u"ArAsyncIO::__CompletionRoutine()" ? 1 : 0;
    EXPECT_EQ(reported, 1u);
}

TEST(ArAsyncIO, ExceptionInACompletionRoutineIsReportedAndTheWorkerGoesOn)
{
    // Without the completion port, reads complete on the single completion routine worker.
    Running r(false, 1, 1, 1);
    throwingCompletionEndsOnlyItsConnection(r);
    EXPECT_EQ(r.engine.getCrThreads(), 1u);
}

TEST(ArAsyncIO, SignalsNeverEndAWorker)
{
    struct sigaction action {};
    action.sa_handler = &ignoreSignal; // no SA_RESTART: epoll_wait fails with EINTR
    struct sigaction previous {};
    ::sigaction(SIGUSR1, &action, &previous);
    Running r(false, 2, 2, 2);
    r.engine.echo = true;
    for (int round = 0; round < 5; ++round) {
        // Lists the threads of the process and signals each by its id with tgkill. A signal sent
        // to the process would reach just one thread of the kernel's choice.
        if (DIR* d = ::opendir("/proc/self/task")) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    ::syscall(SYS_tgkill, ::getpid(), std::atoi(e->d_name), SIGUSR1);
            ::closedir(d);
        }
    }
    Pair p;
    r.engine.addSocket(p.server);
    p.send("after signals");
    EXPECT_EQ(p.receive(13), "after signals");
    // Two I/O workers and two completion routine workers, as many as were started.
    EXPECT_EQ(r.engine.statistics().liveThreads.load(), 4);
    // The workers end before the old action is put back, so none of them can still receive one of
    // these signals under the default action.
    r.engine.term();
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ArAsyncIO, DataAndEndOfFileThatArriveTogetherAreBothSeen)
{
    const int repeat = enginefakes::repeatCount(20);
    Running r;
    for (int i = 0; i < repeat; ++i) {
        Pair p;
        // Data and end of file are both queued before the engine sees the socket. An engine that
        // acted on the end first would lose the four bytes.
        p.send("tail");
        ::shutdown(p.client, SHUT_WR);
        const unsigned id = r.engine.addSocket(p.server);
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
        EXPECT_EQ(r.engine.received(id), "tail");
    }
}

TEST(ArAsyncIO, FailedPreparationRemovesWithoutReady)
{
    Running r;
    r.engine.prepareAnswer = false;
    Pair p;
    const unsigned id = r.engine.addSocket(p.server);
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
    // The owner accepted the connection in onConnect, so it still gets its disconnect, but neither
    // the ready call nor a request to read.
    EXPECT_TRUE(r.engine.callsOf("onConnectionReady").empty());
    EXPECT_TRUE(r.engine.callsOf("queueRead").empty());
    EXPECT_TRUE(p.seesEof());
}

TEST(ArAsyncIO, OutOfMemoryFromOnConnectIsAWarningWithItsText)
{
    Running r;
    r.engine.throwOutOfMemory = true;
    ReportCapture capture;
    Pair p;
    r.engine.addSocket(p.server);
    // onConnect runs on the thread that adds the socket, so the warning is there when addSocket
    // returns and needs no waiting.
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, arreport::EventKind::Warning);
    EXPECT_EQ(events[0].id, msgid::kText);
    EXPECT_EQ(events[0].category, 265);
    ASSERT_EQ(events[0].params.size(), 1u);
    EXPECT_EQ(events[0].params[0], u"no memory for the test");
}

TEST(ArAsyncIO, AbortedReadAfterCloseRemovesAtOnceWithoutAskingAgain)
{
    Running r;
    Pair p;
    const unsigned id = r.engine.addSocket(p.server);
    // From now on a queueRead would answer true without reading, as a transport does that
    // believes its read is still outstanding: asked again, the connection would linger.
    r.engine.issueReads = false;
    // The first queueRead ran inside addSocket and its read is outstanding. The count must stay at
    // this value while close aborts that read.
    const size_t asked = r.engine.callsOf("queueRead", id).size();
    EXPECT_FALSE(r.engine.close(id, true));
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
    EXPECT_EQ(r.engine.callsOf("queueRead", id).size(), asked);
}

// A secure connection without a real TLS layer: the companion watches it.
class SecureConnection : public ArConnection {
public:
    explicit SecureConnection(std::atomic<int>* destroyed) : ArConnection(AF_INET), m_destroyed(destroyed) {}
    // Counting destructions shows when the engine deletes the connection, since the tests give it
    // a bare pointer and delete nothing themselves.
    ~SecureConnection() override { ++*m_destroyed; }
    bool isSecure() const override { return true; }

private:
    std::atomic<int>* m_destroyed;
};

// Takes the place of the TLS layer: it lets connections be attached, refuses to accept or remove
// them, and counts what the engine asks of it.
class FakeCompanion : public ITlsCompanion {
public:
    void init(ArConnectionPool*, uint32_t, uint32_t maxThreads, int) override { initMax = maxThreads; }
    bool attachConnection(ArConnection*) override { return true; }
    void dropConnection(ArConnection*) override { ++drops; }
    bool queueRemoveConnection(unsigned) override
    {
        ++removeRequests;
        // Refusing makes the engine remove the connection itself.
        return false;
    }
    bool queueAccept(ArConnection*, ArObjectPtr&) override { return false; }
    void connectFailed(ArObjectPtr& context) override { failedContexts.push_back(context.get()); }
    void collectPollThreads() override { ++collections; }
    void shutdown() override { ++shutdowns; }
    // Adds a number that one test connection cannot reach, so the total shows that the engine
    // merged the companion's figures into its own.
    void addStatistics(ArIOStats& into) override { into.secureOpened += 100; }

    // The engine creates the companion through the factory, so this pointer is the tests' way to
    // reach it. Each new engine with a companion replaces it.
    static inline FakeCompanion* last = nullptr;
    static ITlsCompanion* make(ArAsyncIO&)
    {
        last = new FakeCompanion();
        return last;
    }
    uint32_t initMax = 0;
    int drops = 0;
    int removeRequests = 0;
    int collections = 0;
    int shutdowns = 0;
    std::vector<ArObject*> failedContexts;
};

TEST(ArAsyncIO, SecureCloseThatTheCompanionRefusesStillDisconnects)
{
    // Set before the engine is made, because a secure engine gets its companion from this factory
    // while it is being set up.
    TlsCompanionFactory previous = setTlsCompanionFactory(&FakeCompanion::make);
    {
        Running r(true, 2, 7, 2, true);
        FakeCompanion* companion = FakeCompanion::last;
        ASSERT_NE(companion, nullptr);
        // The engine passes on its maximum number of I/O workers, 7 here, and not the 2 it starts
        // with.
        EXPECT_EQ(companion->initMax, 7u);
        r.engine.issueReads = false;
        std::atomic<int> destroyed{0};
        Pair p;
        auto* c = new SecureConnection(&destroyed);
        c->setSocket(p.server);
        ArObjectPtr context;
        ArMessagePtr message;
        ArBuffer none;
        r.engine.addConnection(c, context, none, message);
        const unsigned id = r.engine.lastId();
        EXPECT_TRUE(r.engine.isSecure(id));
        // A secure connection is not attached to the port; it is left to the companion.
        EXPECT_FALSE(c->isAttached());
        EXPECT_TRUE(r.engine.close(id, true));
        // Removed here, on the calling thread, when the companion refuses.
        EXPECT_EQ(r.engine.disconnects(id), 1);
        EXPECT_EQ(companion->removeRequests, 1);
        EXPECT_EQ(companion->drops, 1);
        EXPECT_EQ(destroyed.load(), 1);
        ArIOStats stats;
        r.engine.getStatistics(stats);
        // One connection counted by the engine plus the 100 the companion adds.
        EXPECT_EQ(stats.secureOpened.load(), 101u);
        EXPECT_EQ(stats.secureClosed.load(), 1u);
        r.engine.trimThreads();
        EXPECT_EQ(companion->collections, 1);
        r.engine.term();
        EXPECT_EQ(companion->shutdowns, 1);
    }
    // Put back after the scope above, when the engine that used the fake companion is gone.
    setTlsCompanionFactory(previous);
}

TEST(ArAsyncIO, RefusedSecureHandOffTellsTheRequesterFirst)
{
    TlsCompanionFactory previous = setTlsCompanionFactory(&FakeCompanion::make);
    {
        Running r(true, 2, 2, 2, true);
        std::atomic<int> destroyed{0};
        Pair p;
        auto* c = new SecureConnection(&destroyed);
        c->setSocket(p.server);
        ArObjectPtr context(new ArObject());
        r.engine.acceptConnection(c, context);
        ASSERT_EQ(FakeCompanion::last->failedContexts.size(), 1u);
        // The context has to be the very object the caller passed, so the pointers are compared.
        EXPECT_EQ(FakeCompanion::last->failedContexts[0], context.get());
        EXPECT_EQ(destroyed.load(), 1);
        EXPECT_TRUE(p.seesEof());
        // The owner hears nothing, because the hand-off failed before the connection was added.
        // All the checks here run without waiting, so the refusal is complete when
        // acceptConnection returns.
        EXPECT_TRUE(r.engine.calls().empty());
    }
    setTlsCompanionFactory(previous);
}

TEST(ArAsyncIO, PlainHandOffAddsTheConnection)
{
    Running r;
    r.engine.echo = true;
    Pair p;
    auto* c = new ArConnection(AF_INET);
    c->setSocket(p.server);
    ArObjectPtr context;
    r.engine.acceptConnection(c, context);
    p.send("accepted");
    EXPECT_EQ(p.receive(8), "accepted");
    // The context went in empty, so the object found here is the one the owner set in onConnect.
    EXPECT_FALSE(context.isNull()); // replaced by the cookie
}

TEST(ArAsyncIO, OperationsOnUnknownIdsAnswerNothing)
{
    Running r;
    Pair p;
    r.engine.issueReads = false;
    const unsigned departed = r.engine.addSocket(p.server);
    ASSERT_TRUE(r.engine.close(departed, true));
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(departed) == 1; }));
    // Two ids that were not given out, one with the top bit set, and one that was valid until its
    // connection ended. All of them must be treated alike.
    for (const unsigned id : {0u, 12345u, 0x80000003u, departed}) {
        SCOPED_TRACE(id);
        ArBuffer b(new ArMemory(8, nullptr), 0, 4);
        ArGatherBuffer g;
        SockAddrStore to;
        EXPECT_FALSE(r.engine.readAsync(id));
        // The synchronous calls answer with a number: a read of an unknown id gives -1, while the
        // writes give 0 bytes.
        EXPECT_EQ(r.engine.readSync(id, b), -1);
        EXPECT_FALSE(r.engine.writeAsync(id, b));
        EXPECT_FALSE(r.engine.writeAsync(id, g));
        EXPECT_FALSE(r.engine.writeAsyncTo(id, b, to));
        EXPECT_FALSE(r.engine.writeAsyncTo(id, g, to));
        EXPECT_EQ(r.engine.writeSync(id, b, true), 0);
        EXPECT_EQ(r.engine.writeSync(id, g, true), 0);
        EXPECT_EQ(r.engine.writeSync(id, "x", 1, true), 0);
        EXPECT_EQ(r.engine.writeSyncTo(id, b, to), 0);
        EXPECT_EQ(r.engine.writeSyncTo(id, g, to), 0);
        EXPECT_EQ(r.engine.writeSyncTo(id, "x", 1, to), 0);
        EXPECT_FALSE(r.engine.close(id, true));
        EXPECT_FALSE(r.engine.isSecure(id));
        EXPECT_TRUE(r.engine.getPeerAddress(id).isEmpty());
        EXPECT_EQ(r.engine.getPeerAddressA(id).length(), 0);
        EXPECT_EQ(r.engine.getPeerAddressRecord(id), nullptr);
        EXPECT_EQ(r.engine.getPeerPort(id), 0);
        EXPECT_EQ(r.engine.getStartTime(id), 0);
        EXPECT_EQ(r.engine.getLastReadTime(id), 0);
        EXPECT_EQ(r.engine.getLastWriteTime(id), 0);
        EXPECT_EQ(r.engine.getLastActivityTime(id), 0);
        EXPECT_EQ(r.engine.getConnection(id), nullptr);
        EXPECT_FALSE(r.engine.attachToPort(id));
        EXPECT_FALSE(r.engine.duplicateSocket(id, 1, b));
        // Made after the other operations, so the single failed check counted below comes from
        // setDiffServ.
        ReportCapture capture;
        int current = 0;
        ArString message;
        EXPECT_FALSE(r.engine.setDiffServ(id, 0xB8, 0xFC, current, message));
        EXPECT_EQ(capture.checkCount(), 1u);
    }
    // The one disconnect is that of the departed connection; no operation on its old id caused
    // another.
    EXPECT_EQ(r.engine.totalDisconnects(), 1);
}

TEST(ArAsyncIO, AttachingTwiceIsRefused)
{
    Running r;
    r.engine.issueReads = false;
    Pair p;
    const unsigned id = r.engine.addSocket(p.server);
    EXPECT_TRUE(r.engine.getConnection(id)->isAttached());
    // addSocket has attached the connection already, as the line above shows, so a second
    // attachment answers false.
    EXPECT_FALSE(r.engine.attachToPort(id));
}

TEST(ArAsyncIO, StatisticsAfterAKnownExchange)
{
    Running r;
    r.engine.echo = true;
    Pair p;
    // The first data is echoed too: "ab", then "hello".
    const unsigned id = r.engine.addSocket(p.server, "ab");
    EXPECT_EQ(p.receive(2), "ab");
    p.send("hello");
    EXPECT_EQ(p.receive(5), "hello");
    ::shutdown(p.client, SHUT_WR);
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
    ArIOStats stats;
    r.engine.getStatistics(stats);
    // 2 bytes of first data and 5 from the socket make 7, so data handed over with the socket
    // counts as read.
    EXPECT_EQ(stats.getBytesRead(), 7u);
    // Compared with the callbacks seen instead of a fixed number, because TCP may deliver the
    // bytes in more than one read.
    EXPECT_EQ(stats.getReads(), static_cast<uint32_t>(r.engine.callsOf("onReadComplete", id).size()));
    EXPECT_EQ(stats.getBytesWritten(), 7u);
    EXPECT_EQ(stats.getWrites(), static_cast<uint32_t>(r.engine.callsOf("onWriteComplete", id).size()));
    EXPECT_GE(stats.getWrites(), 2u);
    EXPECT_EQ(stats.plainOpened.load(), 1u);
    EXPECT_EQ(stats.plainClosed.load(), 1u);
    EXPECT_GE(stats.liveThreads.load(), 2);
}

TEST(ArAsyncIO, DatagramReadCarriesTheSender)
{
    Running r;
    auto* u = new UDPConnection(AF_INET, false);
    sockaddr_in local = netpeers::loopback(0);
    // The connection brings its own socket, which is bound here to a free port before the engine
    // starts reading from it.
    ASSERT_EQ(::bind(u->getSocket(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    const uint16_t port = netpeers::localPort(u->getSocket());
    ArObjectPtr context;
    ArMessagePtr message;
    ArBuffer none;
    r.engine.addConnection(u, context, none, message);
    const unsigned id = r.engine.lastId();
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from = netpeers::loopback(0);
    // Binding the sender gives it a known port, which the recorded sender address is compared
    // with.
    ASSERT_EQ(::bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    sockaddr_in to = netpeers::loopback(port);
    for (const char* d : {"one", "two"})
        ASSERT_EQ(::sendto(sender, d, 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 3);
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.received(id) == "onetwo"; }));
    EXPECT_EQ(r.engine.senderPort(), netpeers::localPort(sender));
    EXPECT_EQ(r.engine.senderLength(), static_cast<int>(sizeof(sockaddr_in)));
    ::close(sender);
}

// Plays three parts. For the protocol "Test" it fills in the four values and answers no element;
// for another protocol name it answers an element that carries that name as its FiberDispatch
// text; for any other kind it leaves the values alone and answers nothing.
ArConfigNodePtr readTestSocketConfig(const ArString& kind, const ArString& name, int* sendBuffer,
                                     int* receiveBuffer, uint8_t* diffServ, uint8_t* mask)
{
    if (kind == ArString(u"Protocol") && name != ArString(u"Test")) {
        // An element whose FiberDispatch text is the name asked for.
        ArConfigNodePtr node(new ArConfigNode(name));
        ArConfigNode* fibers = new ArConfigNode(ArString(u"FiberDispatch"));
        fibers->setText(name, false, false);
        node->addChild(fibers);
        return node;
    }
    if (kind != ArString(u"Protocol") || name != ArString(u"Test"))
        return ArConfigNodePtr();
    *sendBuffer = 65536;
    *receiveBuffer = 32768;
    *diffServ = 0xBB;
    *mask = 0xFF;
    return ArConfigNodePtr();
}

TEST(ArAsyncIO, SocketSettingsComeThroughTheSeamWithoutTheEcnBits)
{
    RecordingEngine engine;
    engine.readSocketConfig(ArString(u"Protocol"), ArString(u"Test"));
    // The default seam reads nothing.
    EXPECT_EQ(engine.getSendBufferSize(), -1);
    EXPECT_EQ(engine.getReceiveBufferSize(), -1);
    EXPECT_EQ(engine.getDiffServ(), 0);
    EXPECT_EQ(engine.configReads(), 1);
    // Returns the reader that was set before, which is put back as soon as the settings have been
    // read.
    arnet::SocketConfigReader previous = arnet::setSocketConfigReader(&readTestSocketConfig);
    engine.readSocketConfig(ArString(u"Protocol"), ArString(u"Test"));
    arnet::setSocketConfigReader(previous);
    EXPECT_EQ(engine.getSendBufferSize(), 65536);
    EXPECT_EQ(engine.getReceiveBufferSize(), 32768);
    // The lowest two bits of the traffic class byte carry ECN and are masked off: 0xBB and 0xFC
    // give 0xB8, and the mask 0xFF becomes 0xFC.
    EXPECT_EQ(engine.getDiffServ(), 0xB8);
    EXPECT_EQ(engine.getDiffServMask(), 0xFC);
    EXPECT_EQ(engine.configReads(), 2);
}

TEST(ArAsyncIOFibers, DispatchOnFibersIsAnEngineSettingOffByDefault)
{
    const struct {
        const char* text;
        bool on;
    } rows[] = {{"true", true}, {"TRUE", true}, {"1", true}, {"false", false}, {"yes", false}, {"0", false}};
    arnet::SocketConfigReader previous = arnet::setSocketConfigReader(&readTestSocketConfig);
    for (const auto& row : rows) {
        RecordingEngine engine;
        EXPECT_FALSE(engine.fiberDispatch());
        // Starts from the opposite of the expected value, so each row proves that reading changed
        // the setting. For "yes" it goes from on to off.
        engine.setFiberDispatch(!row.on);
        engine.readSocketConfig(ArString(u"Protocol"), ArString(row.text));
        EXPECT_EQ(engine.fiberDispatch(), row.on) << row.text;
    }
    // No element: the setting stays as it was.
    RecordingEngine engine;
    engine.setFiberDispatch(true);
    // The reader answers nothing for the kind "Connector", so there is no text to apply.
    engine.readSocketConfig(ArString(u"Connector"), ArString(u"Test"));
    EXPECT_TRUE(engine.fiberDispatch());
    arnet::setSocketConfigReader(previous);
}

TEST(ArAsyncIOFibers, OffByTheProcessSwitchTheWorkersDispatch)
{
    // Wins over the engine's own setting: the engine below asks for fibers, yet its completions
    // must run directly on the workers.
    fibersEnabled = false;
    {
        Running r(true, 2, 4, 2, false, true);
        r.engine.echo = true;
        Pair p;
        ASSERT_TRUE(p.ok);
        const unsigned id = r.engine.addSocket(p.server);
        p.send("ping");
        EXPECT_EQ(p.receive(4), "ping");
        expectCompletionsOnFibers(r.engine, false);
        r.engine.close(id, true);
    }
    // Put back after the engine has ended, so the switch does not change under running workers.
    fibersEnabled = true;
}

TEST(ArAsyncIOFibers, AFullPoolWarnsAndTheWorkerDispatchesTheRest)
{
    ReportCapture capture;
    // The limit is set relative to the fibers alive in the process, so two more can be made
    // whatever earlier tests left behind.
    WdxFiberPool pool(liveFiberCount.load() + 2);
    WdxFiberPool* previous = fiberPool.exchange(&pool);
    {
        // Eight workers, eight reads held in their callbacks at once: two on the pool's fibers.
        Running r(true, 8, 8, 2, false, true);
        r.engine.gateReads = true;
        std::vector<std::unique_ptr<Pair>> pairs;
        std::vector<unsigned> ids;
        for (int i = 0; i < 8; ++i) {
            pairs.emplace_back(new Pair);
            ASSERT_TRUE(pairs.back()->ok);
            ids.push_back(r.engine.addSocket(pairs.back()->server));
            pairs.back()->send("x");
        }
        // Held reads block their thread even on a fiber, so eight reads need all eight workers:
        // two running a fiber and six dispatching directly.
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.blockedReads() == 8; }));
        EXPECT_EQ(r.engine.statistics().activeFibers.load(), 2);
        // Each of the six reads left to the workers was warned about before its callback.
        std::vector<ReportCapture::Event> full;
        for (const ReportCapture::Event& e : capture.eventsWithId(msgid::kText))
            if (e.category == 258)
                full.push_back(e);
        EXPECT_EQ(full.size(), 6u);
        for (const ReportCapture::Event& e : full) {
            EXPECT_EQ(e.kind, arreport::EventKind::Warning);
            ASSERT_EQ(e.params.size(), 1u);
            EXPECT_EQ(e.params[0], u"Fiber pool full : 2 active.");
        }
        r.engine.openGate();
        for (unsigned id : ids)
            EXPECT_EQ(r.engine.received(id), "x") << id;
        size_t onFibers = 0;
        for (const Call& c : r.engine.callsOf("onReadComplete"))
            onFibers += c.fiber ? 1 : 0;
        // The counts agree: 8 reads, 6 warnings and 2 callbacks that ran on a fiber.
        EXPECT_EQ(onFibers, 2u);
        r.engine.term();
        EXPECT_EQ(r.engine.totalDisconnects(), 8);
        EXPECT_EQ(r.engine.statistics().activeFibers.load(), 0);
    }
    // The pool is a local object, so the global pointer has to leave it before the test returns,
    // and the engine that used it is gone by now.
    fiberPool = previous;
    EXPECT_EQ(pool.getBusyCount(), 0);
}

TEST(ArAsyncIOFibers, ExceptionOnAFiberIsReportedAndEndsOnlyItsConnection)
{
    // The exception has to be caught on the fiber itself, so that the one worker carries on and
    // serves the next connection.
    Running r(true, 1, 1, 1, false, true);
    throwingCompletionEndsOnlyItsConnection(r);
    // The one worker never left.
    EXPECT_EQ(r.engine.statistics().liveThreads.load(), 1);
    EXPECT_TRUE(r.engine.waitFor([&] { return r.engine.statistics().activeFibers.load() == 0; }));
}

TEST(ArAsyncIOFibers, TermWaitsForAFiberStillRunning)
{
    ReportCapture capture;
    Running r(true, 2, 4, 2, false, true);
    // The disconnect of a read that saw the end parks its fiber: the worker goes on without it.
    WdxFiberPtr held;
    std::atomic<WdxFiber*> parked{nullptr};
    // The hook acts once, on a fiber. It keeps a reference, publishes the pointer and suspends, so
    // the dispatch stays unfinished and still counts as active.
    r.engine.disconnectHook = [&](unsigned) {
        WdxFiber* fiber = WdxFiber::current();
        if (fiber == nullptr || parked.load() != nullptr)
            return;
        // Holds the fiber beyond its end, so that the test can still ask whether it finished.
        held = WdxFiberPtr(fiber);
        parked = fiber;
        fiber->suspend();
    };
    Pair p;
    ASSERT_TRUE(p.ok);
    const unsigned id = r.engine.addSocket(p.server);
    ::shutdown(p.client, SHUT_WR);
    ASSERT_TRUE(r.engine.waitFor([&] { return parked.load() != nullptr; }));
    EXPECT_EQ(r.engine.statistics().activeFibers.load(), 1);

    std::atomic<bool> ended{false};
    std::thread term([&] {
        r.engine.term();
        ended = true;
    });
    // Waiting for the last worker to leave has two uses: it shows that term is now held up by the
    // fiber alone, and that no worker is still on the fiber when run is called below.
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.statistics().liveThreads.load() == 0; }));
    EXPECT_FALSE(ended.load());
    // Resumes the fiber on the test's thread, just after the suspend in the hook, and returns when
    // the dispatch has ended. That lets term finish.
    parked.load()->run(); // the fiber ends its dispatch here
    term.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(r.engine.statistics().activeFibers.load(), 0);
    EXPECT_EQ(r.engine.disconnects(id), 1);
    EXPECT_TRUE(held->isFinished());
    // term reports through this event when it gives up, so none may appear: it waited for the
    // fiber to end.
    EXPECT_TRUE(capture.eventsWithId(msgid::kSystemCallFailed).empty());
}

TEST(IoPort, PacketsComeOutInOrderAndEachWakesAWaiter)
{
    IoPort port;
    int error = 0;
    ASSERT_TRUE(port.open(error));
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    std::mutex m;
    std::vector<uint32_t> keys;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            IoPort::Packet p;
            uint64_t tag;
            uint32_t events;
            int e;
            // get waits until something is there, so the four threads may start before the packets
            // are posted.
            ASSERT_EQ(port.get(p, tag, events, e), IoPort::Got::kPacket);
            std::lock_guard<std::mutex> g(m);
            keys.push_back(p.bytes);
            ++taken;
        });
    for (uint32_t i = 0; i < 4; ++i) {
        IoPort::Packet p;
        p.key = 1;
        p.bytes = i;
        port.post(p);
    }
    for (std::thread& t : waiters)
        t.join();
    EXPECT_EQ(taken.load(), 4);
    // Which waiter takes which packet and who records first is not fixed, so the four values are
    // sorted before they are compared.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<uint32_t>{0, 1, 2, 3}));
    // One thread alone takes them in the order posted.
    for (uint32_t i = 10; i < 13; ++i) {
        IoPort::Packet p;
        p.bytes = i;
        port.post(p);
    }
    for (uint32_t i = 10; i < 13; ++i) {
        IoPort::Packet p;
        uint64_t tag;
        uint32_t events;
        ASSERT_EQ(port.get(p, tag, events, error), IoPort::Got::kPacket);
        EXPECT_EQ(p.bytes, i);
    }
    EXPECT_EQ(port.pendingPackets(), 0u);
}

IoPort::Packet packetWith(uint32_t bytes)
{
    IoPort::Packet p;
    p.key = 1;
    p.bytes = bytes;
    return p;
}

// What the next get() gives: its bytes for a packet, 1000 + tag for a socket event.
uint64_t nextItem(IoPort& port)
{
    // The added 1000 keeps socket events apart from the small packet numbers used here: tag 7
    // reads as 1007, a packet with 7 bytes as 7. get waits for an item, so callers ask when one is
    // due.
    IoPort::Packet p;
    uint64_t tag = 0;
    uint32_t events = 0;
    int error = 0;
    const IoPort::Got got = port.get(p, tag, events, error);
    EXPECT_NE(got, IoPort::Got::kFailed);
    return got == IoPort::Got::kEvent ? 1000 + tag : p.bytes;
}

TEST(IoPort, WorkersLocalListComesFirstYieldsToOthersAndIsHandedOnWhenTheWorkerEnds)
{
    IoPort port;
    int error = 0;
    ASSERT_TRUE(port.open(error));
    // No worker yet: postLocal posts.
    port.postLocal(packetWith(1));
    EXPECT_EQ(port.pendingPackets(), 1u);
    EXPECT_EQ(nextItem(port), 1u);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    {
        // Makes this thread a worker of the port until the end of the block. From here on
        // postLocal fills the thread's own list instead of the shared queue.
        IoPort::Worker worker(port);
        EXPECT_TRUE(port.isWorkerThread());
        // Ahead of a socket that is ready already, and without touching the shared queue.
        ASSERT_TRUE(port.add(sv[0], 7));
        ASSERT_EQ(::write(sv[1], "x", 1), 1);
        port.postLocal(packetWith(2));
        // pendingPackets counts the shared queue, so a 0 right after postLocal shows that the
        // packet went to the local list.
        EXPECT_EQ(port.pendingPackets(), 0u);
        EXPECT_EQ(nextItem(port), 2u);
        EXPECT_EQ(nextItem(port), 1007u);
        // Shared work first: the local list goes behind it.
        port.post(packetWith(3));
        port.postLocal(packetWith(4));
        EXPECT_EQ(nextItem(port), 3u);
        // Packet 4 went to the local list, but taking the shared packet 3 moved it to the shared
        // queue, where any worker could now take it.
        EXPECT_EQ(port.pendingPackets(), 1u);
        EXPECT_EQ(nextItem(port), 4u);
        // A chain of local items, each made ready while the one before ran, lets a socket
        // that became ready have its turn within the bound.
        ASSERT_EQ(::write(sv[1], "y", 1), 1);
        unsigned chained = 0;
        // Each turn makes one more local packet ready before asking for the next item. The limit
        // of the loop ends the test if the socket's turn does not come.
        for (uint32_t bytes = 100; chained <= 4 * IoPort::kLocalRunLimit; ++bytes, ++chained) {
            port.postLocal(packetWith(bytes));
            if (nextItem(port) == 1007u)
                break;
        }
        // The local list was served first at least once, and the ready socket came no later than
        // two items past the run limit.
        EXPECT_GT(chained, 0u);
        EXPECT_LE(chained, IoPort::kLocalRunLimit + 2);
        // A worker that ends leaves its list to the others.
        while (port.pendingPackets() > 0)
            nextItem(port);
        port.postLocal(packetWith(9));
        EXPECT_EQ(port.pendingPackets(), 0u);
    }
    EXPECT_FALSE(port.isWorkerThread());
    // Packet 9 stayed in the local list until the worker object was destroyed, which moved it to
    // the shared queue.
    EXPECT_EQ(port.pendingPackets(), 1u);
    EXPECT_EQ(nextItem(port), 9u);
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST(ArAsyncIO, ImmediateCompletionRunsOnTheIssuingWorkerAfterItsCallbackReturned)
{
    for (const bool cp : {true, false}) {
        SCOPED_TRACE(cp ? "completion port" : "completion routines");
        Running r(cp);
        const int group = cp ? ArAsyncIO::kCpWorker : ArAsyncIO::kCrWorker;
        Pair p;
        ASSERT_TRUE(p.ok);
        std::atomic<int> hookThread{0};
        std::atomic<bool> early{false};
        r.engine.readHook = [&](unsigned id, ArBuffer&, unsigned) {
            // 0 stands for not run yet, so the hook answers the first read and ignores later ones.
            if (hookThread.load() != 0)
                return;
            hookThread = arCurrentThreadId();
            ArBuffer reply(new ArMemory(4, nullptr), 0, 4);
            std::memcpy(reply.data(), "pong", 4);
            ASSERT_TRUE(r.engine.writeAsync(id, reply));
            // Loopback takes 4 bytes at once. Posted, the idle worker would complete the write
            // while this callback still runs; only a callback stuck for IoPort::kStuckMs would
            // have its list taken by another worker.
            early = r.engine.waitFor([&] { return !r.engine.callsOf("onWriteComplete", id).empty(); },
                                     IoPort::kStuckMs / 4);
        };
        const unsigned id = r.engine.addSocket(p.server);
        p.send("ping");
        EXPECT_EQ(p.receive(4), "pong");
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.callsOf("onWriteComplete", id).size() == 1; }));
        // The wait inside the callback must run out: the completion stays on the list of the
        // worker that issued the write until its callback has returned.
        EXPECT_FALSE(early.load());
        const Call written = r.engine.callsOf("onWriteComplete", id)[0];
        // The same worker then takes the completion from its own list, so it runs on the thread
        // that issued the write.
        EXPECT_EQ(written.thread, hookThread.load());
        EXPECT_EQ(written.group, group);
        // From a thread that is no worker the completion is posted and a worker runs it.
        ArBuffer more(new ArMemory(4, nullptr), 0, 4);
        std::memcpy(more.data(), "more", 4);
        ASSERT_TRUE(r.engine.writeAsync(id, more));
        EXPECT_EQ(p.receive(4), "more");
        ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.callsOf("onWriteComplete", id).size() == 2; }));
        const Call posted = r.engine.callsOf("onWriteComplete", id)[1];
        EXPECT_NE(posted.thread, arCurrentThreadId());
        EXPECT_EQ(posted.group, group);
        EXPECT_EQ(r.engine.inlineCompletions(), 0);
    }
}

// One connection completes a zero-byte write at once after every write completion, for ever;
// the others are echoed.
class StreamingEngine : public RecordingEngine {
public:
    using RecordingEngine::RecordingEngine;
    // 0 is no connection's id, so nothing is treated as the stream until the test sets it.
    std::atomic<unsigned> streamId{0};
    // Stream completions are counted here and not recorded, since there are thousands of them and
    // the recorded list would grow with each.
    std::atomic<uint64_t> streamWrites{0};

    bool writeNothing(unsigned id)
    {
        ArBuffer empty(new ArMemory(16, nullptr), 0, 0);
        return writeAsync(id, empty);
    }
    bool queueWrite(ArObjectPtr& cookie) override
    {
        const unsigned id = static_cast<enginefakes::Cookie*>(cookie.get())->m_id;
        // Answering a write completion with another write is what keeps the stream going, and its
        // result tells the engine when the connection takes no more.
        return id == streamId ? writeNothing(id) : RecordingEngine::queueWrite(cookie);
    }
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override
    {
        if (static_cast<enginefakes::Cookie*>(cookie.get())->m_id == streamId)
            ++streamWrites;
        else
            RecordingEngine::onWriteComplete(cookie, bytes);
    }
};

TEST(ArAsyncIO, EndlessImmediateCompletionsOnOneWorkerStarveNoOtherConnection)
{
    ArAsyncIO::setTermTimesForTest(5, 120000);
    for (const bool cp : {true, false}) {
        SCOPED_TRACE(cp ? "completion port" : "completion routines");
        StreamingEngine engine(cp);
        enginefakes::installMessageScope();
        // One worker in each group, so the endless stream and the other connection have to share
        // the same thread.
        engine.init(1, 1, 1, 64, 4, 0);
        engine.echo = true;
        Pair stream, other;
        ASSERT_TRUE(stream.ok && other.ok);
        const unsigned sid = engine.addSocket(stream.server);
        engine.streamId = sid;
        ASSERT_TRUE(engine.writeNothing(sid));
        // More than 1000 completions show that the stream keeps itself going before the second
        // connection arrives.
        ASSERT_TRUE(engine.waitFor([&] { return engine.streamWrites.load() > 1000; }));
        const unsigned oid = engine.addSocket(other.server);
        for (const char* word : {"first", "second"}) {
            other.send(word);
            EXPECT_EQ(other.receive(std::strlen(word)), word);
        }
        // Served while the stream went on, not after it.
        const uint64_t served = engine.streamWrites.load();
        // Another 1000 completions after the echoes show that the stream was not held back for the
        // other connection either.
        EXPECT_TRUE(engine.waitFor([&] { return engine.streamWrites.load() > served + 1000; }));
        // The stream ends with the engine: one disconnect each, no worker left.
        engine.term();
        EXPECT_EQ(engine.disconnects(sid), 1);
        EXPECT_EQ(engine.disconnects(oid), 1);
        EXPECT_EQ(engine.statistics().liveThreads.load(), 0);
        EXPECT_TRUE(stream.seesEof());
    }
    ArAsyncIO::setTermTimesForTest(200, 120000);
}

} // namespace
