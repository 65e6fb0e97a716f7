// The buffered transport against an engine stand-in that records writes and completes them
// on command, and a root whose deferred calls the test runs.
#include "tests/server/common/TransportFakes.h"
#include "tests/util/core/ReportCapture.h"

#include "server/common/DzBufferedTransport.h"
#include "util/core/ArSegments.h"
#include "util/net/ArAsyncIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using transportfakes::bufferOf;
using transportfakes::FakeApcRoot;
using transportfakes::FakeAsyncIO;
using transportfakes::RootScope;

// One transport on its own fake owner.
struct Side {
    // With connect false the transport has no connection id, so what a test writes stays pending
    // and can be inspected.
    explicit Side(unsigned id, bool connect = true) : transport(new DzBufferedTransport(&owner, false))
    {
        owner.serve(transport.get());
        if (connect)
            transport->setConnectionId(id);
    }
    // The transport is given a raw pointer to owner. Members are destroyed in reverse order, so
    // with owner declared first the transport's reference is dropped while its owner still exists.
    FakeAsyncIO owner;
    DzBufferedTransportPtr transport;
};

class BufferedTransportTest : public ::testing::Test {
protected:
    // The scope takes the root's address, so the root comes first and is destroyed after it.
    FakeApcRoot m_root;
    RootScope m_scope{&m_root};
};

TEST_F(BufferedTransportTest, WriteBeforeTheIdIsKeptAndSentWhenTheConnectionIsReady)
{
    Side a(5, false);
    a.transport->write(bufferOf("hello "));
    a.transport->write(bufferOf("world"));
    EXPECT_EQ(m_root.pendingApcs(), 0u);
    // 6 bytes of "hello " and 5 of "world" wait together, and later leave as one write instead of
    // two.
    EXPECT_EQ(a.transport->getPendingBytes(), 11u);

    a.transport->setConnectionId(5);
    a.transport->onConnectionReady();
    EXPECT_EQ(m_root.queuedCount(), 0) << "a send due now goes out on the caller's thread";
    ASSERT_EQ(a.owner.writes().size(), 1u);
    EXPECT_EQ(a.owner.writes()[0], "hello world");
    EXPECT_EQ(a.owner.writeIds()[0], 5u);
    // Once handed to the engine the bytes no longer count as pending, but the flag stays up until
    // the completion arrives. Zero pending bytes therefore does not mean that everything has been
    // written.
    EXPECT_TRUE(a.transport->isWriteInFlight());
    EXPECT_EQ(a.transport->getPendingBytes(), 0u);
    EXPECT_EQ(a.transport->getSendSchedule(), DzBufferedTransport::kNoSend);
}

TEST_F(BufferedTransportTest, WritesWhileOneIsInFlightGoOutTogetherAfterItCompletes)
{
    Side a(5);
    a.transport->write(bufferOf("one"));
    a.transport->write(bufferOf("two"));
    a.transport->write(bufferOf("three"));
    EXPECT_EQ(a.owner.writes(), std::vector<std::string>{"one"}) << "no send while a write is in flight";
    // The completion is what starts the next send, on this same call, and it takes all that has
    // gathered since: "two" and "three" leave joined.
    ASSERT_TRUE(a.owner.completeWrite());
    ASSERT_EQ(a.owner.writes().size(), 2u);
    EXPECT_EQ(a.owner.writes()[1], "twothree");
    ASSERT_TRUE(a.owner.completeWrite());
    // The send after the last completion finds nothing and issues nothing.
    EXPECT_EQ(a.owner.writes().size(), 2u);
    EXPECT_EQ(m_root.queuedCount(), 0);
    EXPECT_FALSE(a.transport->isWriteInFlight());
}

TEST_F(BufferedTransportTest, HighWaterPausesTheProducerOnlyBehindPendingOutputAndResumesWhenDrained)
{
    Side consumer(5);
    Side producer(7);
    ASSERT_TRUE(producer.transport->queueRead());
    ArBuffer nothing;
    // A read completed with 0 bytes brings the producer from reading back to idle, so the pause
    // and the resume below are the only things that move its state.
    producer.transport->onReadComplete(nothing, 0);
    EXPECT_EQ(producer.transport->getReadState(), DzBufferedTransport::kIdle);

    // A first large write to an empty, connected transport goes out and does not pause.
    consumer.transport->write(bufferOf(std::string(10000, 'a')), producer.transport.get());
    // These 10000 bytes are more than the 9000 that pause the producer below, so size alone does
    // not decide it; there must be earlier output to wait behind.
    EXPECT_EQ(producer.transport->getReadState(), DzBufferedTransport::kIdle);
    // Behind that write in flight, output past the high-water mark does.
    consumer.transport->write(bufferOf(std::string(9000, 'b')), producer.transport.get());
    EXPECT_EQ(producer.transport->getReadState(), DzBufferedTransport::kPaused);
    // The engine's queueRead on a paused transport issues nothing.
    const size_t readsBefore = producer.owner.reads().size();
    // The answer is true although no read was started, because false would make the engine end the
    // connection of a producer that is merely paused.
    EXPECT_TRUE(producer.transport->queueRead());
    EXPECT_EQ(producer.owner.reads().size(), readsBefore);

    ASSERT_EQ(consumer.owner.writes().size(), 1u);
    EXPECT_EQ(consumer.owner.writes()[0].size(), 10000u);
    consumer.owner.completeWrite();
    ASSERT_EQ(consumer.owner.writes().size(), 2u);
    EXPECT_EQ(consumer.owner.writes()[1].size(), 9000u);
    // The first completion only moves the 9000 bytes from pending to in flight. The producer stays
    // paused until those are written too, so it resumes on an empty transport.
    EXPECT_EQ(producer.transport->getReadState(), DzBufferedTransport::kPaused);
    consumer.owner.completeWrite();
    EXPECT_EQ(producer.transport->getReadState(), DzBufferedTransport::kReading);
    EXPECT_EQ(producer.owner.reads().size(), readsBefore + 1);
}

TEST_F(BufferedTransportTest, CloseWhenDrainedClosesAtOnceOrAfterTheLastWrite)
{
    {
        Side a(5);
        EXPECT_EQ(a.transport->closeWhenDrained(), 0);
        EXPECT_EQ(a.owner.closes(), std::vector<unsigned>{5u});
        EXPECT_EQ(a.transport->getWriteState(), DzBufferedTransport::kClosing);
        // Not 0 any more: the old state comes back and nothing happens.
        EXPECT_EQ(a.transport->closeWhenDrained(), DzBufferedTransport::kClosing);
        EXPECT_EQ(a.owner.closes().size(), 1u);
    }
    {
        Side a(6);
        a.transport->write(bufferOf("last words"));
        // The answer is 0 here as well, although the close is only noted for later. A caller
        // learns from it that its request was the first, not that the connection is already
        // closing.
        EXPECT_EQ(a.transport->closeWhenDrained(), 0);
        EXPECT_TRUE(a.owner.closes().empty()) << "still in flight";
        a.owner.completeWrite();
        EXPECT_EQ(a.owner.closes(), std::vector<unsigned>{6u});
        EXPECT_EQ(a.owner.writes()[0], "last words");
    }
}

TEST_F(BufferedTransportTest, PauseLeavesTheOutstandingReadAndNoNewOneStartsUntilResume)
{
    Side a(5);
    ASSERT_TRUE(a.transport->queueRead());
    EXPECT_EQ(a.owner.reads().size(), 1u);
    a.transport->pauseReads();
    // This state says that the engine still has a read outstanding while reads are paused. Its
    // completion then leads to kPaused and not to kIdle, which keeps the next read from starting.
    EXPECT_EQ(a.transport->getReadState(), DzBufferedTransport::kPausedReading);
    EXPECT_TRUE(a.owner.closes().empty()) << "the outstanding read is not cancelled";
    ArBuffer data = bufferOf("x");
    a.transport->onReadComplete(data, 1);
    EXPECT_EQ(a.transport->getReadState(), DzBufferedTransport::kPaused);
    // The engine is turned away here, and it will not ask again by itself. That makes resumeReads
    // responsible for issuing the read, as the count of 2 below shows.
    EXPECT_TRUE(a.transport->queueRead());
    EXPECT_EQ(a.owner.reads().size(), 1u);
    a.transport->resumeReads();
    EXPECT_EQ(a.transport->getReadState(), DzBufferedTransport::kReading);
    EXPECT_EQ(a.owner.reads().size(), 2u);
}

// Both a resume and the engine's queueRead can start the next read, and exactly one of them must.
// After a completion, a resume that comes before queueRead only returns to kIdle and leaves the
// read to the engine; one that comes after a refused queueRead issues it. Two reads at once or
// none at all would follow from mixing them up.
TEST_F(BufferedTransportTest, ResumeDuringAReadCompletionLeavesTheNextReadToTheEnginesQueueRead)
{
    Side a(5);
    ASSERT_TRUE(a.transport->queueRead());
    a.transport->pauseReads();
    ArBuffer data = bufferOf("x");
    a.transport->onReadComplete(data, 1);
    // The consumer drains on another thread before the engine has finished this completion:
    // the engine still counts the read as pending, so no read may be issued now.
    a.transport->resumeReads();
    EXPECT_EQ(a.owner.reads().size(), 1u);
    EXPECT_EQ(a.transport->getReadState(), DzBufferedTransport::kIdle);
    // The state is idle again, so this request is no longer turned away and becomes the second
    // read.
    EXPECT_TRUE(a.transport->queueRead());
    EXPECT_EQ(a.owner.reads().size(), 2u);
    EXPECT_EQ(a.transport->getReadState(), DzBufferedTransport::kReading);
    // Paused later while idle, a resume issues the read itself.
    a.transport->onReadComplete(data, 1);
    a.transport->pauseReads();
    EXPECT_TRUE(a.transport->queueRead());
    EXPECT_EQ(a.owner.reads().size(), 2u);
    a.transport->resumeReads();
    EXPECT_EQ(a.owner.reads().size(), 3u);
    // A read that cannot be issued closes the connection.
    a.transport->onReadComplete(data, 1);
    a.transport->pauseReads();
    EXPECT_TRUE(a.transport->queueRead());
    // The fake engine now refuses reads, so the resume has nobody left to pass the failure to and
    // closes the connection itself.
    a.owner.readAnswer = false;
    a.transport->resumeReads();
    EXPECT_EQ(a.owner.closes(), std::vector<unsigned>{5u});
    // No read is outstanding after the refusal, so the state must not stay at kReading.
    EXPECT_EQ(a.transport->getReadState(), DzBufferedTransport::kIdle);
}

// The engine asks for the next read while reads are paused and a close waits for the output:
// the close still comes from the drain, after the last byte, never from queueRead.
TEST_F(BufferedTransportTest, QueueReadWhilePausedNeverClosesOverUnsentOutput)
{
    Side a(5);
    ASSERT_TRUE(a.transport->queueRead());
    a.transport->pauseReads();
    ArBuffer data = bufferOf("GET");
    a.transport->onReadComplete(data, 3);
    a.transport->write(bufferOf("pending"));
    EXPECT_EQ(a.transport->closeWhenDrained(), 0);
    EXPECT_EQ(a.transport->getWriteState(), DzBufferedTransport::kCloseWhenDrained);
    EXPECT_TRUE(a.transport->queueRead()) << "the write is in flight";
    // Lifting and renewing the pause while the close waits must not set the close off either; just
    // the drain may do that.
    a.transport->resumeReads();
    a.transport->pauseReads();
    EXPECT_TRUE(a.owner.closes().empty());
    a.owner.completeWrite();
    // The order matters more than the counts: the close has to follow the completion of the write,
    // not merely its start, or the last bytes could be cut off.
    EXPECT_EQ(a.owner.events(), (std::vector<std::string>{"write", "done", "close"}));
    EXPECT_EQ(a.owner.writes()[0], "pending");
    // Once the close is under way, or the transport detached, the engine ends the connection.
    EXPECT_FALSE(a.transport->queueRead());
    a.transport->detach();
    EXPECT_FALSE(a.transport->queueRead());
    EXPECT_EQ(a.owner.closes().size(), 1u);
}

TEST_F(BufferedTransportTest, DetachDropsLaterWritesAndDisconnects)
{
    Side a(5, false);
    a.transport->write(bufferOf("kept"));
    EXPECT_TRUE(a.transport->detach());
    EXPECT_FALSE(a.transport->isConnected());
    EXPECT_EQ(a.transport->getWriteState(), DzBufferedTransport::kDetached);
    a.transport->write(bufferOf("dropped"));
    // Zero covers both writes: the 4 bytes accepted before the detach are thrown away, and the
    // later ones are not taken at all.
    EXPECT_EQ(a.transport->getPendingBytes(), 0u);
    // After a detach, flushing and resuming must do nothing, since both would otherwise reach for
    // a connection that is no longer this transport's.
    a.transport->flush();
    EXPECT_TRUE(a.owner.writes().empty());
    a.transport->resumeReads();
    EXPECT_TRUE(a.owner.reads().empty());
}

TEST_F(BufferedTransportTest, OnDisconnectResumesTheProducerClosesThePeerAndDetaches)
{
    Side consumer(5);
    Side producer(7);
    Side peer(9);
    consumer.transport->setPeer(peer.transport);
    // This small write goes in flight and gives the 9000 bytes something to wait behind; without
    // it the producer would not be paused.
    consumer.transport->write(bufferOf("first"), producer.transport.get());
    consumer.transport->write(bufferOf(std::string(9000, 'z')), producer.transport.get());
    ASSERT_EQ(producer.transport->getReadState(), DzBufferedTransport::kPaused);
    EXPECT_TRUE(consumer.transport->onDisconnect());
    // The write in flight will not complete any more, so the disconnect has to release the
    // producer. Otherwise it would wait for a drain that cannot come.
    EXPECT_EQ(producer.transport->getReadState(), DzBufferedTransport::kReading);
    // The peer has no output of its own, so its close when drained happens at once. With output
    // pending it would finish that first.
    EXPECT_EQ(peer.transport->getWriteState(), DzBufferedTransport::kClosing);
    EXPECT_EQ(peer.owner.closes(), std::vector<unsigned>{9u});
    EXPECT_EQ(consumer.transport->getWriteState(), DzBufferedTransport::kDetached);
    EXPECT_FALSE(consumer.transport->isConnected());
}

TEST_F(BufferedTransportTest, ReadsGoToThePeerByReference)
{
    Side a(5);
    Side b(7);
    a.transport->setPeer(b.transport);
    ArBuffer data = bufferOf("relayed bytes");
    ArMemory* block = data.memory().get();
    const int32_t before = block->getRefCount();
    a.transport->onReadComplete(data, data.length());
    EXPECT_EQ(b.owner.writes(), std::vector<std::string>{"relayed bytes"});
    EXPECT_EQ(block->getRefCount(), before) << "the write took the block itself, not a copy";
    // Side b is destroyed before a, so a peer reference left in a would keep b's transport alive
    // after the owner it points to.
    a.transport->setPeer(DzBufferedTransportPtr());
}

TEST_F(BufferedTransportTest, RefusedWriteLeavesTheFlagSetAndRefusedApcSendsHere)
{
    {
        Side a(5);
        a.owner.writeAnswer = false;
        a.transport->write(bufferOf("refused"));
        // A refused write brings no completion, so the flag is never lowered here. "more" waits
        // behind it, no deferred call is queued to send it, and the count of 1 below is the
        // refused attempt itself.
        EXPECT_TRUE(a.transport->isWriteInFlight());
        a.transport->write(bufferOf("more"));
        EXPECT_EQ(m_root.runApcs(), 0);
        EXPECT_EQ(a.owner.writes().size(), 1u);
    }
    {
        // A delayed flush goes through the pool; one the pool refuses is sent here.
        Side a(6, false);
        a.transport->write(bufferOf("no pool"));
        a.transport->setConnectionId(6);
        // The test runs no deferred calls in this block, so a write that shows up right after this
        // line must have gone out inside flush, without the delay of 50.
        a.transport->flush(50);
        EXPECT_EQ(a.owner.writes(), std::vector<std::string>{"no pool"});
    }
}

TEST_F(BufferedTransportTest, TheTransportsOwnWritePathsAreFailedChecks)
{
    ReportCapture capture;
    Side a(5);
    ArGatherBuffer gather;
    ArBuffer buffer;
    EXPECT_FALSE(a.transport->writeGather(gather));
    EXPECT_FALSE(a.transport->writeBuffer(buffer));
    EXPECT_TRUE(a.transport->onSpareEvent());
    // One failed check for each of the three calls above, although onSpareEvent answers true and
    // the other two false.
    EXPECT_EQ(capture.checkCount(), 3u);
    EXPECT_TRUE(a.transport->isIdle(100, 60));
    EXPECT_EQ(a.transport->getSpareValue(), -1);
}

// Where the connection cannot send a file, each send reads the next blocks of the range behind
// the pieces; output written meanwhile waits behind the whole range, and a close when drained
// waits for both. Each completion tells what it carried of the range.
TEST_F(BufferedTransportTest, FileRangeIsReadIntoBlocksAndLaterWritesWaitBehindIt)
{
    char path[] = "/tmp/buffered-range-XXXXXX";
    // The name is unlinked once the file is open, so the data lives as long as the descriptor and
    // nothing stays behind if the test stops early.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    std::string content(100000, '\0');
    // The product with 7 repeats every 256 bytes. Adding i / 4096 makes each block of 4096 differ
    // from the one before it, so data read a block too early or too late does not compare equal.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    auto rangeOf = [&](int64_t offset, uint32_t length) {
        ArFileRange range;
        // The range refers to an object as its owner. A plain one will do here, because the test
        // closes the descriptor itself, after the last read.
        range.m_owner = ArObjectPtr(new ArObject());
        range.m_fd = fd;
        range.m_offset = offset;
        range.m_length = length;
        return range;
    };
    using Outcome = DzBufferedTransport::FileRangeOutcome;
    // Completes the write in flight, answering what it carried.
    auto complete = [](Side& side) {
        const std::vector<std::string> writes = side.owner.writes();
        // The outcome describes the write still in flight, so it is taken before completeWrite:
        // that call starts the next send, and the answer would then be about the wrong write.
        const Outcome outcome =
            side.transport->takeFileRangeOutcome(static_cast<unsigned>(writes.empty() ? 0 : writes.back().size()));
        EXPECT_TRUE(side.owner.completeWrite());
        return outcome;
    };

    Side a(5);
    EXPECT_FALSE(a.transport->canSendFile());
    ArGatherBuffer pieces(ArSegmentsPtr(16, nullptr));
    pieces.append("H:", 2, nullptr, 0);
    // 90000 bytes from offset 10 take two sends: 2 bytes of pieces with 65536 of the file, then
    // the remaining 24464. "after" goes third, on its own, and the close follows it.
    ArFileRange range = rangeOf(10, 90000);
    ASSERT_TRUE(a.transport->writeFile(pieces, range));
    // The transport has taken the range over, and the caller's copy is left empty.
    EXPECT_TRUE(range.isEmpty());
    a.transport->write(bufferOf("after"));
    {
        ReportCapture capture;
        ArGatherBuffer none;
        ArFileRange another = rangeOf(0, 5);
        EXPECT_FALSE(a.transport->writeFile(none, another)) << "one range at a time";
        EXPECT_EQ(capture.checkCount(), 1u);
    }
    EXPECT_EQ(a.transport->closeWhenDrained(), 0);
    ASSERT_EQ(a.owner.writes().size(), 1u);
    EXPECT_TRUE(a.owner.writes()[0] == "H:" + content.substr(10, 65536));
    Outcome o = complete(a);
    EXPECT_TRUE(o.carried && !o.finished && !o.shortRange);
    // Only the file's share is counted: the write had 65538 bytes, two of them from "H:".
    EXPECT_EQ(o.fileBytes, 65536u);
    ASSERT_EQ(a.owner.writes().size(), 2u);
    EXPECT_TRUE(a.owner.writes()[1] == content.substr(10 + 65536, 90000 - 65536));
    EXPECT_TRUE(a.owner.closes().empty());
    o = complete(a);
    EXPECT_TRUE(o.carried && o.finished && !o.shortRange);
    EXPECT_EQ(o.fileBytes, 90000u - 65536u);
    ASSERT_EQ(a.owner.writes().size(), 3u);
    EXPECT_EQ(a.owner.writes()[2], "after");
    EXPECT_TRUE(a.owner.closes().empty());
    o = complete(a);
    // The third write held nothing of the range, so carried is false, and its completion leaves
    // nothing pending and lets the close go.
    EXPECT_FALSE(o.carried);
    EXPECT_EQ(a.owner.closes(), std::vector<unsigned>{5u});
    EXPECT_FALSE(a.transport->hasPendingRange());

    // A range past the end of its file ends with what is there; one that finds nothing at all
    // still completes, as an empty write.
    Side b(6);
    for (const int64_t offset : {int64_t{99990}, int64_t{100000}}) {
        SCOPED_TRACE(offset);
        ArGatherBuffer none;
        ArFileRange tail = rangeOf(offset, 100);
        const size_t before = b.owner.writes().size();
        ASSERT_TRUE(b.transport->writeFile(none, tail));
        ASSERT_EQ(b.owner.writes().size(), before + 1);
        // At 99990 only 10 of the 100 bytes asked for exist, at 100000 none. substr accepts a
        // start equal to the size and gives an empty string, so one check serves both.
        EXPECT_EQ(b.owner.writes().back(), content.substr(static_cast<size_t>(offset)));
        o = complete(b);
        // A short range counts as finished, or the transport would wait for bytes that the file
        // does not have and hold back later output. shortRange tells the caller that less was sent
        // than promised.
        EXPECT_TRUE(o.carried && o.finished && o.shortRange);
        EXPECT_EQ(o.fileBytes, static_cast<uint32_t>(100000 - offset));
    }
    EXPECT_FALSE(b.transport->hasPendingRange());
    ::close(fd);
}

// An engine that is only an owner of segment pools here.
class PoolEngine : public ArAsyncIO {
public:
    void onConnect(ArObjectPtr&, unsigned, ArObjectPtr&, bool, ArMessagePtr&) override {}
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override {}
    bool queueRead(ArObjectPtr&) override { return true; }
    bool queueWrite(ArObjectPtr&) override { return true; }
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return false; }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }
    void readConfig(ArConfigNodePtr) override {}
};

TEST_F(BufferedTransportTest, PendingTablesComeFromTheOwnerEnginesPoolElsePlain)
{
    // Declared before everything that takes tables from it, so it is destroyed after them.
    ArSegmentsPool pool(arpool::kSegmentsPool, 16384, 10240000, 16384, 0.125f, 0.4f, 4096, 1024, 0.5f);
    {
        PoolEngine engine;
        engine.setPools(nullptr, nullptr, &pool);
        // No connection id is set, so the write stays pending and its table can be asked for its
        // pool.
        DzBufferedTransportPtr t(new DzBufferedTransport(&engine, false));
        t->write(bufferOf("x"));
        EXPECT_EQ(t->getPendingTablePool(), &pool);
        t->detach();
    }
    // An owner that is not an engine (or has no pool) gives a plain table.
    Side plain(5, false);
    plain.transport->write(bufferOf("x"));
    EXPECT_EQ(plain.transport->getPendingTablePool(), nullptr);
    EXPECT_EQ(plain.transport->getPendingBytes(), 1u);

    // The gather form takes an empty transport's output over whole.
    Side gathered(6, false);
    ArGatherBuffer pieces(ArSegmentsPtr(DzBufferedTransport::kTableEntries, &pool));
    ArBuffer b = bufferOf("abc");
    pieces.appendMemory(b);
    gathered.transport->write(pieces);
    // The table has moved into the transport, which is why the caller's is gone and the
    // transport's pending table now belongs to the pool.
    EXPECT_EQ(pieces.table().get(), nullptr);
    EXPECT_EQ(gathered.transport->getPendingTablePool(), &pool);
    EXPECT_EQ(gathered.transport->getPendingBytes(), 3u);
    // Onto pending output, the pieces are added by reference and the caller keeps its own.
    ArGatherBuffer more(ArSegmentsPtr(DzBufferedTransport::kTableEntries, nullptr));
    ArBuffer c = bufferOf("def");
    more.appendMemory(c);
    gathered.transport->write(more);
    EXPECT_EQ(gathered.transport->getPendingBytes(), 6u);
    // Unlike pieces above, more keeps its 3 bytes, so the same pieces can be used again by the
    // caller.
    EXPECT_EQ(more.total(), 3u);
    gathered.transport->detach();
}

TEST_F(BufferedTransportTest, EightWritersAtMostOneWriteInFlightAndEveryByteInOrder)
{
    m_root.startWorkers(4);
    Side a(5);
    a.owner.startAutoComplete();
    constexpr int kWriters = 8;
    constexpr int kRecords = 2000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRecords; ++i) {
                // Each record is 9 characters, such as "3:000042;", as long as the writer is one
                // digit and the number fits in six. The check below relies on that fixed size.
                char record[16];
                std::snprintf(record, sizeof record, "%d:%06d;", w, i);
                a.transport->write(bufferOf(record));
            }
        });
    for (std::thread& t : writers)
        t.join();
    const size_t expected = static_cast<size_t>(kWriters) * kRecords * 9;
    // Joined writers have only handed their bytes over; sends and completions go on in other
    // threads. The wait ends at 144000 bytes or after about 20 seconds, and the size check then
    // reports a shortfall.
    for (int i = 0; i < 2000 && a.owner.writtenBytes().size() < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    a.owner.stopAutoComplete();
    m_root.stopWorkers();

    const std::string all = a.owner.writtenBytes();
    ASSERT_EQ(all.size(), expected);
    EXPECT_EQ(a.owner.overlaps(), 0);
    std::vector<int> next(kWriters, 0);
    // Each record was passed in a single write, so it must come out whole, and steps of 9 always
    // land on a writer's digit.
    for (size_t at = 0; at < all.size(); at += 9) {
        const int w = all[at] - '0';
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWriters);
        // Writers may mix in any order, but the records of one writer must follow each other
        // without a gap, a repeat or a swap.
        ASSERT_EQ(std::stoi(all.substr(at + 2, 6)), next[w]) << "writer " << w;
        ++next[w];
    }
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(next[w], kRecords);
}

} // namespace
