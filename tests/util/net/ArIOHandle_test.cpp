/*
 * Drives an ArIOHandle against a fake engine and fake connections, so that a test decides how a
 * read or write is answered and then compares three views of the outcome: the handle's state and
 * pending flags, the connection's request records, and the calls the engine received. A close goes
 * from open straight to closed when nothing is in flight, and through closing when I/O is pending;
 * a single claim then takes the handle to finished. The failure tests differ in who has to get the
 * handle removed from the engine.
 */
#include "util/net/ArIOHandle.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionFakes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using netfakes::FakeEngine;
using netfakes::TestConnection;
using netfakes::TestUdpConnection;

// Binds one handle and its connection to a test. Members are initialised in declaration order, so
// connection must stay above handle, whose constructor receives it. The engine is passed on by
// address and has to outlive this object, so declare it first.
struct Handle {
    explicit Handle(FakeEngine& engine, ArConnection* c = nullptr)
        : connection(c ? c : new TestConnection()), handle(new ArIOHandle(connection, &engine))
    {
    }
    // Breaks the cycle between the handle and its records at the end of a test.
    ~Handle() { handle->finalize(); }
    // The cast is not checked at run time: use this only when the connection is a TestConnection,
    // as it is by default.
    TestConnection& test() { return *static_cast<TestConnection*>(connection); }
    ArConnection* connection;
    ArIOHandlePtr handle;
};

// The buffer starts without content. A read can use it as it is; a test that writes must copy its
// bytes in and call setEnd.
ArBuffer blockOf(uint32_t size)
{
    return ArBuffer(new ArMemory(size, nullptr), 0, 0);
}

// The engine was asked exactly once to remove handle `id`, closing its socket.
void expectOneRemoval(const FakeEngine& engine, unsigned id)
{
    const auto closes = engine.closes();
    // Guards closes[0] below. A failed ASSERT leaves only this helper, so the calling test runs
    // on.
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0], std::make_pair(id, true));
}

ArSegmentsPtr segmentTable()
{
    return ArSegmentsPtr(new ArSegments(64, nullptr));
}

TEST(ArIOHandle, CreationWiresTheConnectionToTheHandle)
{
    FakeEngine engine;
    Handle h(engine);
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kOpen);
    EXPECT_EQ(h.handle->getConnection(), h.connection);
    EXPECT_EQ(h.handle->getOwner(), &engine);
    EXPECT_EQ(h.connection->getHandle().get(), h.handle.get());
    // Both records point back at the handle from creation on, which forms the cycle that ~Handle
    // breaks.
    EXPECT_EQ(h.connection->readRequest().m_handle, h.handle.get());
    EXPECT_EQ(h.connection->writeRequest().m_handle, h.handle.get());
    EXPECT_EQ(h.handle->getReadSize(), 4096u);
    EXPECT_EQ(h.handle->getLastReadTime(), h.handle->getStartTime());
    EXPECT_EQ(h.handle->getLastActivityTime(), h.handle->getStartTime());
    // The id field holds the socket number until the table assigns one.
    EXPECT_EQ(h.handle->getId(), static_cast<uint32_t>(-1));
    // Handles take the shared locks round robin.
    Handle other(engine);
    // Only neighbours in creation order are compared; handles further apart may share a lock.
    EXPECT_NE(&h.handle->getLock(), &other.handle->getLock());
    EXPECT_GT(other.handle->getSerial(), h.handle->getSerial());
}

TEST(ArIOHandle, CloseWithPendingIoGoesThroughClosingAndTellsTheOwnerOutsideTheLock)
{
    FakeEngine engine;
    Handle h(engine);
    ArBuffer into = blockOf(256);
    // The fake accepts the read without completing it, so it stays pending until clearReadPending
    // below. That is what sends close through kClosing.
    ASSERT_TRUE(h.handle->readAsync(into));
    EXPECT_TRUE(h.handle->isReadPending());
    EXPECT_TRUE(h.connection->isReadPending());
    EXPECT_TRUE(h.handle->readAsync(into)); // already pending: true at once
    EXPECT_EQ(h.test().issued(), 1);

    // False means not closed yet, because the read is still out. The socket is already given up,
    // and the owner has been told once, without the lock held.
    EXPECT_FALSE(h.handle->close(true));
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kClosing);
    EXPECT_EQ(h.connection->getSocket(), -1);
    EXPECT_EQ(engine.closePendingCalls(), 1);
    EXPECT_EQ(engine.closePendingUnderLock(), 0);
    // Pending: the records keep their handle references.
    EXPECT_FALSE(h.handle->finalize());

    // The returned state tells the completing side that a close is waiting for it. One claim then
    // turns kClosing into kFinished; later claims and closes answer false and do not notify the
    // owner again.
    EXPECT_EQ(h.handle->clearReadPending(), ArIOHandle::kClosing);
    EXPECT_FALSE(h.connection->isReadPending());
    EXPECT_TRUE(h.handle->closeAndClaim(true));
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kFinished);
    EXPECT_FALSE(h.handle->closeAndClaim(true));
    EXPECT_FALSE(h.handle->close(true));
    EXPECT_EQ(engine.closePendingCalls(), 1);

    // Nothing works on a handle that is not open.
    EXPECT_FALSE(h.handle->readAsync(into));
    // The refusal value depends on the call: -1 from the synchronous read, 0 from the synchronous
    // write, false from the asynchronous forms.
    EXPECT_EQ(h.handle->readSync(into), -1);
    EXPECT_EQ(h.handle->writeSync("x", 1, true), 0);
    EXPECT_FALSE(h.handle->writeAsync(into));
}

TEST(ArIOHandle, CloseWithoutPendingIoIsClosedAtOnce)
{
    FakeEngine engine;
    Handle h(engine);
    EXPECT_TRUE(h.handle->close(false));
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kClosed);
    EXPECT_EQ(engine.closePendingCalls(), 0);
    // Repeating the close stays true while the handle is kClosed; it is the claim that can succeed
    // only once.
    EXPECT_TRUE(h.handle->close(false)); // still closed
    EXPECT_TRUE(h.handle->closeAndClaim(false));
}

TEST(ArIOHandle, ExactlyOneOfManyConcurrentClaimsWins)
{
    FakeEngine engine;
    constexpr int kThreads = 12;
    for (int round = 0; round < 40; ++round) {
        Handle h(engine);
        std::atomic<int> ready{0};
        std::atomic<int> wins{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // A spinning barrier: no thread claims before all 12 have arrived, so the claims
                // overlap as much as possible. Even and odd threads pass different arguments, and
                // still one winner is allowed.
                ++ready;
                while (ready.load() < kThreads) {
                }
                if (h.handle->closeAndClaim(t % 2 == 0))
                    ++wins;
            });
        // Join before reading wins, and before h, ready and wins, which the threads hold by
        // reference, go out of scope.
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wins.load(), 1) << "round " << round;
    }
}

// The second write while one is in flight: each form's diagnostics, then a refusal that leaves
// the first write's record as it was.
TEST(ArIOHandle, ASecondWriteInFlightIsRefusedAndLeavesTheFirstUntouched)
{
    // The flag check expects one failed check report from the refusal, bug expects one trace. The
    // forms differ: the plain buffer gives both, "gather to" gives neither.
    struct Form {
        const char* name;
        bool addressed;
        bool gather;
        bool check;
        bool bug;
    };
    const Form forms[] = {
        {"buffer", false, false, true, true},
        {"gather", false, true, true, false},
        {"buffer to", true, false, false, true},
        {"gather to", true, true, false, false},
    };
    // The level is not tied to a handle, so it is saved here and put back at the end for the tests
    // that follow.
    const int previousLevel = arreport::verboseLevel();
    arreport::setVerboseLevel(4);
    SockAddrStore to;
    to.ParseNumeric("127.0.0.1", 9, 0);
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        FakeEngine engine;
        Handle h(engine, f.addressed ? static_cast<ArConnection*>(new TestUdpConnection())
                                     : static_cast<ArConnection*>(new TestConnection()));
        // The local buffer or gather is destroyed when the lambda returns, while the write stays
        // in flight. The content checks below therefore also show that the record keeps the data
        // reachable.
        auto write = [&](const char* text) {
            const uint32_t n = static_cast<uint32_t>(std::strlen(text));
            if (f.gather) {
                ArGatherBuffer g(segmentTable());
                g.append(text, n, nullptr, 0);
                return f.addressed ? h.handle->writeAsyncTo(g, to) : h.handle->writeAsync(g);
            }
            ArBuffer b = blockOf(64);
            std::memcpy(b.data(), text, n);
            b.setEnd(n);
            return f.addressed ? h.handle->writeAsyncTo(b, to) : h.handle->writeAsync(b);
        };
        ASSERT_TRUE(write("first"));
        ArIORequest& record = h.connection->writeRequest();
        const void* area = record.m_single.iov_base;
        // Capturing starts after the first write, so only reports of the refused one are counted.
        ReportCapture capture;

        EXPECT_FALSE(write("the second one"));
        EXPECT_EQ(capture.checkCount(), f.check ? 1u : 0u);
        const auto traces = capture.traces();
        EXPECT_EQ(traces.size(), f.bug ? 1u : 0u);
        if (!traces.empty()) {
            EXPECT_EQ(traces[0], u"Bug!!!");
        }
        // The first write's data and progress are still there.
        EXPECT_TRUE(h.handle->isWritePending());
        EXPECT_TRUE(h.connection->isWritePending());
        EXPECT_EQ(h.connection->getPendingWriteBytes(), 5u);
        if (f.gather) {
            EXPECT_EQ(record.m_gather.total(), 5u);
            const ArBuffer flat = record.m_gather.flatten();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(flat.beginPtr()), flat.length()), "first");
        } else {
            // Same pointer and length 5, not the 14 of "the second one": the refused write
            // replaced neither.
            EXPECT_EQ(record.m_single.iov_base, area);
            EXPECT_EQ(record.m_single.iov_len, 5u);
            EXPECT_EQ(std::string(static_cast<const char*>(area), 5), "first");
        }
        // A refusal is not an I/O error, so the handle stays open and no removal is requested.
        EXPECT_EQ(h.handle->getState(), ArIOHandle::kOpen);
        EXPECT_TRUE(engine.closes().empty());
        // Ends the first write, since finalize in ~Handle answers false while I/O is pending.
        h.handle->clearWritePending();
    }
    arreport::setVerboseLevel(previousLevel);
}

TEST(ArIOHandle, AFailedAsynchronousWriteClosesAndHandsTheRemovalToTheEngine)
{
    FakeEngine engine;
    Handle h(engine);
    h.handle->setId(77);
    h.test().setIssueAnswer(false);
    ArBuffer b = blockOf(16);
    b.setEnd(4);
    EXPECT_FALSE(h.handle->writeAsync(b));
    // The pending flags are rolled back on both sides, which is why the state is kClosed and not
    // kClosing.
    EXPECT_FALSE(h.handle->isWritePending());
    EXPECT_FALSE(h.connection->isWritePending());
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kClosed);
    expectOneRemoval(engine, 77);
}

TEST(ArIOHandle, AFailedAsynchronousReadClosesWithoutCallingTheEngine)
{
    FakeEngine engine;
    Handle h(engine);
    h.test().setIssueAnswer(false);
    ArBuffer b = blockOf(16);
    EXPECT_FALSE(h.handle->readAsync(b));
    EXPECT_FALSE(h.handle->isReadPending());
    EXPECT_FALSE(h.connection->isReadPending());
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kClosed);
    // Unlike the failed write above, the failed read reports only through its answer and the
    // state, so the caller has to see to the removal.
    EXPECT_TRUE(engine.closes().empty());
}

TEST(ArIOHandle, AFailedSynchronousReadClosesAndCallsTheEngine)
{
    FakeEngine engine;
    Handle h(engine);
    h.handle->setId(42);
    h.test().setReadAnswer(-1);
    ArBuffer b = blockOf(16);
    EXPECT_EQ(h.handle->readSync(b), -1);
    EXPECT_FALSE(h.handle->isReadPending());
    EXPECT_EQ(h.handle->getState(), ArIOHandle::kClosed);
    expectOneRemoval(engine, 42);
}

TEST(ArIOHandle, GettersReadTheConnection)
{
    FakeEngine engine;
    Handle h(engine);
    h.connection->setPeerAddressText(u"10.1.2.3");
    h.connection->setLocalPort(8080);
    h.connection->peerAddress().ParseNumeric("10.1.2.3", 4000, 0);
    EXPECT_EQ(h.handle->getPeerAddress(), ArString(u"10.1.2.3"));
    EXPECT_STREQ(h.handle->getPeerAddressA().c_str(), "10.1.2.3");
    EXPECT_EQ(h.handle->getPeerPort(), 8080); // the listening port, as the engine reports it
    ASSERT_NE(h.handle->getPeerAddressRecord(), nullptr);
    // Two ports tell the sources apart: getPeerPort answered 8080 from the local port, while the
    // address record keeps 4000.
    EXPECT_EQ(h.handle->getPeerAddressRecord()->GetPort(0), 4000);
    EXPECT_FALSE(h.handle->isSecure());
    ArObjectPtr cookie(new ArObject());
    h.handle->setCookie(cookie);
    EXPECT_EQ(h.handle->getCookie(), cookie);
}

} // namespace
