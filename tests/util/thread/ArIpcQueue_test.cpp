/*
 * Exercises the inter-process queue inside one process, where several queue objects may share a
 * pid and a segment and each stands for a process of its own. RecordingQueue keeps what its reader
 * delivers, and waitFor returns the whole list so far, so tests index into a growing list. States
 * that no call produces are written into the segment by offset or left by dieHolding, before the
 * queue's reader is started. validate, layout and snapshot then show what became of the segment. A
 * pid finds the newest record first, so the order in which queues are created matters.
 */
#include "util/thread/ArIpcQueue.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/DeadHolder.h"
#include "tests/util/thread/Eventually.h"
#include "tests/util/thread/IpcTestDir.h"
#include "tests/util/thread/RecordingQueue.h"
#include "util/core/ArException.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArIpcLayout.h"
#include "util/thread/ArShrMem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <unistd.h>

using namespace aripc;

namespace {

const int kOwnPid = static_cast<int>(getpid());

class ArIpcQueueTest : public ::testing::Test {
protected:
    // The level is put back here rather than in the test that raises it, so it is restored after a
    // failed assertion too.
    ~ArIpcQueueTest() override { arreport::setVerboseLevel(1); }

    // Links a made-up process record at the front of the list, as another process would.
    uint64_t addRecord(ArIpcQueue& queue, int pid, int64_t start, const char* name)
    {
        ArShrMem& shm = queue.segment();
        uint8_t* const record = static_cast<uint8_t*>(shm.allocate(kProcSize));
        uint8_t* const text = static_cast<uint8_t*>(shm.allocate(std::strlen(name) + 1));
        // A block may hold old bytes; zeroing makes the fields not set below, such as the inbox
        // and the initial data, read as absent.
        std::memset(record, 0, kProcSize);
        std::memcpy(text, name, std::strlen(name) + 1);
        store32(record, kProcState, kStateActive);
        store32(record, kProcPid, static_cast<uint32_t>(pid));
        store64(record, kProcStart, static_cast<uint64_t>(start));
        // Links are offsets from the start of the segment, not pointers, because each process may
        // map it at another address.
        store64(record, kProcName, shm.offsetOf(text));
        uint8_t* const root = static_cast<uint8_t*>(shm.userArea());
        // The old head is saved in the new record before the root points to it; the other way
        // round the record would link to itself and the rest of the list be lost. No lock is
        // taken, so no other thread may use the queue meanwhile.
        store64(record, kProcNext, load64(root, kRootProcesses));
        store64(root, kRootProcesses, shm.offsetOf(record));
        return shm.offsetOf(record);
    }

    IpcTestDir m_dir;
};

TEST_F(ArIpcQueueTest, RegistrationWritesTheRecord)
{
    const int64_t before = std::time(nullptr);
    const char init[] = {1, 2, 3};
    RecordingQueue queue(u"alpha", 6, 100, 102400, init, 3, 9);
    const auto snapshot = queue.snapshot();
    ASSERT_EQ(snapshot.processes.size(), 1u);
    const auto& own = snapshot.processes[0].record;
    EXPECT_EQ(own.state, 1);
    EXPECT_EQ(own.type, 6);
    EXPECT_EQ(own.subtype, 9);
    EXPECT_EQ(own.pid, kOwnPid);
    EXPECT_STREQ(own.name.c_str(), "alpha");
    EXPECT_GE(own.startTime, before);
    EXPECT_LE(own.startTime, std::time(nullptr));
    EXPECT_EQ(snapshot.processes[0].initData, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(queue.getState(kOwnPid), 1);
    EXPECT_EQ(queue.getProcessName(kOwnPid), ArString(u"alpha"));
    // Linux pids do not go above 4194304, so this sum cannot be a real pid. Pid 1 on the next line
    // does run but has no record: the lookup is by record, not by process.
    EXPECT_EQ(queue.getState(kOwnPid + 100000000), 0);
    EXPECT_TRUE(queue.getProcessName(1).isEmpty());
    queue.setState(4);
    EXPECT_EQ(queue.getState(kOwnPid), 4);
    std::string problem;
    EXPECT_TRUE(queue.segment().validate(&problem)) << problem;
}

TEST_F(ArIpcQueueTest, MessagesToItselfArriveThroughTheReader)
{
    RecordingQueue queue(u"alpha");
    // Sent before the reader runs: both arrive, in order, the front one first.
    EXPECT_TRUE(queue.sendToPid(kOwnPid, 10, 1, "one", 3));
    EXPECT_TRUE(queue.sendToPid(kOwnPid, 11, 2, nullptr, 0));
    EXPECT_TRUE(queue.sendToPidFirst(kOwnPid, 12, 3, "zero", 4));
    ASSERT_TRUE(queue.start());
    auto got = queue.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].number, 12);
    EXPECT_EQ(got[0].payload, "zero");
    EXPECT_EQ(got[1].number, 10);
    EXPECT_EQ(got[1].value, 1);
    EXPECT_EQ(got[1].payload, "one");
    EXPECT_EQ(got[1].sender, kOwnPid);
    EXPECT_EQ(got[2].number, 11);
    EXPECT_TRUE(got[2].nullPayload) << "no payload: a null pointer";

    EXPECT_EQ(queue.broadcast(20, 0, "b", 1), 1);
    EXPECT_EQ(queue.sendToType(6, 21, 0, nullptr, 0), 1);
    EXPECT_EQ(queue.sendToType(7, 22, 0, nullptr, 0), 0);
    EXPECT_TRUE(queue.sendToName(u"ALPHA", 23, 0, nullptr, 0)) << "names compare ignoring case";
    got = queue.waitFor(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3].number, 20);
    EXPECT_EQ(got[4].number, 21);
    EXPECT_EQ(got[5].number, 23);

    EXPECT_FALSE(queue.sendToPid(kOwnPid + 100000000, 1, 0, nullptr, 0)) << "no such record";
    EXPECT_TRUE(queue.sendToPidFirst(kOwnPid + 100000000, 1, 0, nullptr, 0)) << "false only without room";
    EXPECT_FALSE(queue.sendToPid(kOwnPid, 1, 0, "x", -1)) << "negative length";
    EXPECT_FALSE(queue.sendToPid(kOwnPid, 1, 0, nullptr, 5)) << "a length without bytes";
    EXPECT_FALSE(queue.sendToPidFirst(kOwnPid, 1, 0, "x", 1 << 30)) << "larger than the segment";
    EXPECT_TRUE(queue.segment().validate());
}

TEST_F(ArIpcQueueTest, HandlersMaySendAndSendersRunInParallel)
{
    RecordingQueue queue(u"alpha");
    // Set before start, because the reader thread calls it from then on. Only number 1 is
    // answered; answering number 2 as well would go on for ever, as the sender is this same
    // process.
    queue.onReceived = [&](const RecordingQueue::Received& r) {
        if (r.number == 1)
            queue.sendToPid(r.sender, 2, r.value, nullptr, 0);
    };
    ASSERT_TRUE(queue.start());
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Packs the sender and its running number: thread 2's eighth message is 2007, and
                // 2007 / 1000 and 2007 % 1000 give 2 and 7 back. This needs kEach to stay at 1000
                // or below.
                const int value = t * 1000 + i;
                while (!queue.sendToPid(kOwnPid, 1, value, &value, sizeof value))
                    std::this_thread::yield(); // the segment may be full for a moment
            }
        });
    for (auto& s : senders)
        s.join();
    // 4 senders with 150 messages make 600, and each one is answered once, so 1200 arrive.
    const auto got = queue.waitFor(2 * kThreads * kEach);
    ASSERT_EQ(got.size(), size_t(2 * kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    int answers = 0;
    for (const auto& r : got) {
        if (r.number == 2) {
            ++answers;
            continue;
        }
        int value = 0;
        ASSERT_EQ(r.payload.size(), sizeof value);
        std::memcpy(&value, r.payload.data(), sizeof value);
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(value % 1000, next[value / 1000]++) << "each sender's order is kept";
    }
    EXPECT_EQ(answers, kThreads * kEach);
    EXPECT_TRUE(queue.segment().validate());
}

TEST_F(ArIpcQueueTest, DurableQueuesHoldUpToTheirLimit)
{
    ReportCapture capture;
    arreport::setVerboseLevel(4);
    {
        RecordingQueue queue(u"alpha", 6, 100);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(queue.sendToName(u"nobody", 5, i, "d", 1)) << i;
        // The name matches the record made for nobody, which keeps its first spelling, whereas the
        // trace carries the spelling of the refused call.
        EXPECT_FALSE(queue.sendToName(u"NOBODY", 5, 100, "d", 1)) << "the 101st is refused";
        const auto snapshot = queue.snapshot();
        ASSERT_EQ(snapshot.durable.size(), 1u);
        EXPECT_STREQ(snapshot.durable[0].name.c_str(), "nobody");
        EXPECT_EQ(snapshot.durable[0].count, 100);
        ASSERT_EQ(snapshot.durable[0].messages.size(), 100u);
        EXPECT_EQ(snapshot.durable[0].messages[99].value, 99);
        bool traced = false;
        for (const auto& t : capture.traces())
            traced |= t == u"Failed to queue durable msg for NOBODY";
        EXPECT_TRUE(traced);
    }
    {
        // Leaving the scope above freed the durable queue with its last process, so this count
        // starts at 0; -1 means no limit.
        RecordingQueue unlimited(u"alpha", 6, -1);
        for (int i = 0; i < 150; ++i)
            ASSERT_TRUE(unlimited.sendToName(u"nobody", 5, i, nullptr, 0)) << i;
    }
    {
        RecordingQueue none(u"alpha", 6, 0);
        EXPECT_FALSE(none.sendToName(u"nobody", 5, 0, nullptr, 0));
        const auto snapshot = none.snapshot();
        ASSERT_EQ(snapshot.durable.size(), 1u) << "the record is made even when the limit refuses";
        EXPECT_EQ(snapshot.durable[0].count, 0);
    }
}

TEST_F(ArIpcQueueTest, DurableMessagesGoToTheNamedProcessAtStart)
{
    RecordingQueue sender(u"alpha"); // never started: its reader does not compete
    ASSERT_TRUE(sender.sendToName(u"Gamma", 1, 0, "first", 5));
    ASSERT_TRUE(sender.sendToName(u"GAMMA", 2, 0, nullptr, 0));
    ASSERT_TRUE(sender.sendToName(u"delta", 3, 0, nullptr, 0));
    RecordingQueue gamma(u"gamma");
    // Gamma and GAMMA share one queue and delta has the other. Registration alone moves nothing;
    // start takes over the messages for the own name and leaves delta's.
    EXPECT_EQ(gamma.snapshot().durable.size(), 2u);
    ASSERT_TRUE(gamma.start());
    const auto got = gamma.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[1].number, 2);
    const auto snapshot = gamma.snapshot();
    ASSERT_EQ(snapshot.durable.size(), 1u);
    EXPECT_STREQ(snapshot.durable[0].name.c_str(), "delta");
}

TEST_F(ArIpcQueueTest, TheLastProcessToLeaveFreesTheDurableQueues)
{
    // The watcher maps the segment without registering a process, so the queue is still the last
    // to leave, while the mapping keeps the memory there to be read after that.
    ArShrMem watcher(u"__QRV__", kRootSize, 102400, false);
    {
        RecordingQueue queue(u"alpha");
        watcher.init(u"__QRV__", kRootSize, 102400); // maps the segment the queue made
        ASSERT_TRUE(queue.sendToName(u"nobody", 5, 0, "payload", 7));
        EXPECT_FALSE(watcher.layout().blocks.empty());
    }
    const auto layout = watcher.layout();
    EXPECT_TRUE(layout.blocks.empty()) << "record, name, durable queue and message all freed";
    EXPECT_EQ(load64(static_cast<uint8_t*>(watcher.userArea()), kRootDurable), 0u);
    EXPECT_EQ(load64(static_cast<uint8_t*>(watcher.userArea()), kRootProcesses), 0u);
}

TEST_F(ArIpcQueueTest, InitialDataAndRecordQueries)
{
    RecordingQueue queue(u"alpha");
    unsigned length = 99;
    EXPECT_FALSE(queue.getInitData(kOwnPid, nullptr, &length)) << "no data yet";
    EXPECT_FALSE(queue.setInitData(nullptr, 3));
    EXPECT_FALSE(queue.setInitData("abc", 0));
    ASSERT_TRUE(queue.setInitData("abcd", 4));
    ASSERT_TRUE(queue.setInitData("xyz", 3)); // the old block is freed
    // A null buffer asks for the length alone; 3 shows that the second block replaced the first.
    ASSERT_TRUE(queue.getInitData(kOwnPid, nullptr, &length));
    EXPECT_EQ(length, 3u);
    char small[2];
    // length goes in as the buffer's size and comes back as the bytes given: 3 do not fit in 2, so
    // the call fails and sets 0.
    length = sizeof small;
    EXPECT_FALSE(queue.getInitData(kOwnPid, small, &length));
    EXPECT_EQ(length, 0u);
    // Zeroed, so that the three copied bytes, which have no terminator of their own, end as a C
    // string.
    char buffer[8] = {};
    length = sizeof buffer;
    ASSERT_TRUE(queue.getInitData(kOwnPid, buffer, &length));
    EXPECT_EQ(length, 3u);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_FALSE(queue.getInitData(1, buffer, &length));

    struct ByName : ArIpcQueue::IRecordPredicate {
        bool matches(const ArIpcQueue::ProcessRecord& r) override
        {
            return std::strcmp(r.name.c_str(), "alpha") == 0;
        }
    } byName;
    struct Nobody : ArIpcQueue::IRecordPredicate {
        bool matches(const ArIpcQueue::ProcessRecord&) override { return false; }
    } nobody;
    EXPECT_EQ(queue.findPid(byName), kOwnPid);
    EXPECT_EQ(queue.findPid(nobody), 0);

    ASSERT_TRUE(queue.sendToPid(kOwnPid, 7, 1, "p", 1));
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 8, 2, nullptr, 0));
    struct Collect : ArIpcQueue::IInboxVisitor {
        std::vector<int> numbers;
        void visit(const ArIpcQueue::Message& m) override { numbers.push_back(m.number); }
    } collect;
    // The temporary snapshot lives to the end of the full expression, so the record taken from it
    // stays valid during the visit.
    queue.visitInbox(queue.snapshot().processes.at(0).record, collect);
    EXPECT_EQ(collect.numbers, (std::vector<int>{7, 8}));

    EXPECT_TRUE(queue.removeProcess(kOwnPid));
    EXPECT_FALSE(queue.removeProcess(kOwnPid));
    EXPECT_EQ(queue.getState(kOwnPid), 0);
    EXPECT_FALSE(queue.sendToPid(kOwnPid, 1, 0, nullptr, 0));
    const auto layout = queue.segment().layout();
    EXPECT_TRUE(layout.blocks.empty()) << "record, name, data and inbox freed";
    ReportCapture capture;
    // The record is gone, so there is nowhere to store the data; the capture was opened just
    // before and counts this one report alone.
    EXPECT_FALSE(queue.setInitData("abc", 3)) << "no own record";
    EXPECT_EQ(capture.checkCount(), 1u);
}

TEST_F(ArIpcQueueTest, CloseUnregistersOnceAndQuickly)
{
    RecordingQueue other(u"other"); // keeps the segment's lists alive to look at
    {
        RecordingQueue queue(u"alpha");
        // Both queues have this pid and alpha's record is the newer one, so the message goes to
        // alpha's inbox and not to other's.
        ASSERT_TRUE(queue.sendToPid(kOwnPid, 1, 0, "left over", 9));
        EXPECT_EQ(other.snapshot().processes.size(), 2u);
        EXPECT_TRUE(queue.close()) << "no reader to wait for";
        // The second close must not unregister again: a removal by pid would now hit other's
        // record.
        EXPECT_TRUE(queue.close());
    }
    const auto snapshot = other.snapshot();
    ASSERT_EQ(snapshot.processes.size(), 1u);
    EXPECT_STREQ(snapshot.processes[0].record.name.c_str(), "other");
    EXPECT_TRUE(snapshot.processes[0].inbox.empty()) << "the other record of this pid got nothing";
    EXPECT_TRUE(other.segment().validate());
    // With a running reader close waits for it to end.
    RecordingQueue started(u"started");
    ASSERT_TRUE(started.start());
    EXPECT_TRUE(started.close());
    EXPECT_EQ(started.getState(kOwnPid), 1) << "the first record of this pid now is other's";

    // A handler may close its own queue without waiting for itself.
    ArIpcQueue::setCloseWaitForTesting(60000);
    RecordingQueue closing(u"closing");
    std::atomic<bool> closed{false};
    closing.onReceived = [&](const RecordingQueue::Received&) { closed.store(closing.close()); };
    ASSERT_TRUE(closing.start());
    const int64_t before = arGetTickMs();
    ASSERT_TRUE(closing.sendToPid(kOwnPid, 1, 0, nullptr, 0));
    ASSERT_EQ(closing.waitFor(1).size(), 1u);
    EXPECT_TRUE(eventually([&] { return closed.load(); }));
    // The wait is set to 60000 ms, so a close that waited for its own thread would overrun this
    // bound.
    EXPECT_LT(arGetTickMs() - before, 30000);
    EXPECT_EQ(other.snapshot().processes.size(), 1u) << "the handler's close unregistered its queue";
}

// A handler that does not return until the test lets it; it touches nothing of its queue.
std::atomic<bool> g_stuckEntered{false};
// Global and not a member, because the handler still reads it after its queue was deleted.
std::atomic<bool> g_stuckRelease{false};

class StuckQueue : public ArIpcQueue {
public:
    StuckQueue() : ArIpcQueue(u"__QRV__", 102400, 100, 6, u"stuck", 0, nullptr, 0, 0) {}
    // close runs here, while the object is still a StuckQueue; once this destructor is done, the
    // reader's virtual call would no longer reach onMessage below.
    ~StuckQueue() override { close(); }
    void onMessage(int, int, int, const void*, int) override
    {
        g_stuckEntered.store(true);
        while (!g_stuckRelease.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

TEST_F(ArIpcQueueTest, AReaderStuckInAHandlerOutlivesItsQueue)
{
    RecordingQueue other(u"other");
    ArIpcQueue::setCloseWaitForTesting(50);
    // Made with new so that the test chooses the moment of destruction, which has to be after the
    // reader entered the handler.
    auto* stuck = new StuckQueue();
    ASSERT_TRUE(stuck->start());
    ASSERT_TRUE(stuck->sendToPid(kOwnPid, 1, 0, nullptr, 0));
    ASSERT_TRUE(eventually([] { return g_stuckEntered.load(); }));
    const int64_t before = arGetTickMs();
    delete stuck; // close gives up on the reader after the wait and unregisters all the same
    EXPECT_LT(arGetTickMs() - before, 20000);
    ArIpcQueue::setCloseWaitForTesting(60000);
    const auto snapshot = other.snapshot();
    ASSERT_EQ(snapshot.processes.size(), 1u);
    EXPECT_STREQ(snapshot.processes[0].record.name.c_str(), "other");
    // The reader comes back to a stopped queue and ends without touching anything more.
    g_stuckRelease.store(true);
    EXPECT_TRUE(other.sendToPid(kOwnPid, 2, 0, nullptr, 0));
    EXPECT_TRUE(other.segment().validate());
}

TEST_F(ArIpcQueueTest, RegistrationWithoutRoomThrows)
{
    try {
        RecordingQueue tiny(u"alpha", 6, 100, 400);
        FAIL() << "registered in a segment too small for its record";
    } catch (const ArIpcQException& e) {
        EXPECT_EQ(e.queueName(), ArString(u"__QRV__"));
        EXPECT_EQ(static_cast<uint32_t>(e.code()), msgid::kIpcQueueFull);
        EXPECT_TRUE(e.message().isEmpty());
    }
}

TEST_F(ArIpcQueueTest, AFullSegmentRefusesSendsUntilTheReaderDrainsIt)
{
    RecordingQueue queue(u"alpha", 6, 100, 4096);
    int sent = 0;
    // No reader runs yet, so the loop ends with the first refused send; sent counts the accepted
    // ones and is also the next message's value.
    while (queue.sendToPid(kOwnPid, 1, sent, "0123456789", 10))
        ++sent;
    // Loose bounds: each message takes its 10 bytes and its own bookkeeping, and 100 of them would
    // have about 40 bytes apiece in 4096.
    EXPECT_GT(sent, 10);
    EXPECT_LT(sent, 100);
    ASSERT_TRUE(queue.start());
    EXPECT_EQ(queue.waitFor(sent).size(), size_t(sent));
    EXPECT_TRUE(queue.sendToPid(kOwnPid, 2, 0, nullptr, 0));
    EXPECT_EQ(queue.waitFor(sent + 1).size(), size_t(sent + 1));
}

TEST_F(ArIpcQueueTest, RecordsOfProcessesThatNoLongerRunAreSweptAtRegistration)
{
    RecordingQueue first(u"first");
    // 4194304 is the highest pid limit on Linux, so no running process can have this pid.
    addRecord(first, 4194304 + 11, std::time(nullptr), "dead");
    addRecord(first, kOwnPid, 1, "earlier"); // this pid, but written long before this process began
    const int64_t now = std::time(nullptr);
    addRecord(first, 1, now, "init"); // pid 1 runs (and may not be signalled)
    ASSERT_EQ(first.snapshot().processes.size(), 4u);
    RecordingQueue second(u"second");
    const auto snapshot = second.snapshot();
    std::vector<std::string> names;
    for (const auto& p : snapshot.processes)
        names.push_back(p.record.name.c_str());
    // Newest first: second, then init, which was linked last of the three; earlier and dead are
    // gone, and first was the oldest.
    EXPECT_EQ(names, (std::vector<std::string>{"second", "init", "first"}));
    EXPECT_TRUE(second.segment().validate());
    EXPECT_TRUE(second.removeProcess(1));
}

TEST_F(ArIpcQueueTest, LocksLeftByDeadHoldersAreRepairedBeforeUse)
{
    ReportCapture capture;
    RecordingQueue queue(u"alpha");
    const uint64_t own = queue.snapshot().processes.at(0).record.offset;
    uint8_t* const base = queue.segment().base();
    // The queue lock: the process list ends in a bad link, which is cut.
    store64(base, own + kProcNext, 0xdeadbeef);
    ASSERT_TRUE(dieHolding("__QRV___mtx"));
    EXPECT_EQ(queue.getState(kOwnPid), 1);
    EXPECT_EQ(load64(base, own + kProcNext), 0u);

    // An inbox lock: the inbox's last message is wrong, so it is found anew.
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 1, 0, nullptr, 0));
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 2, 0, nullptr, 0));
    // Once message 2 is found again as the last, number 3 is linked behind it, and all three come
    // out in order below.
    store64(base, own + kProcInboxLast, 0x12345678);
    ASSERT_TRUE(dieHolding("__QRV___mtx." + std::to_string(kOwnPid)));
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 3, 0, nullptr, 0));
    // Without an abandoned lock a bad last message fails the send; nothing is written.
    store64(base, own + kProcInboxLast, 0x12345678);
    const size_t checks = capture.checkCount();
    EXPECT_FALSE(queue.sendToPid(kOwnPid, 4, 0, nullptr, 0));
    EXPECT_GT(capture.checkCount(), checks);
    // Leaves the lock abandoned once more, so that the bad last message is mended before the
    // reader delivers; the refused number 4 never arrives.
    ASSERT_TRUE(dieHolding("__QRV___mtx." + std::to_string(kOwnPid)));
    ASSERT_TRUE(queue.start());
    const auto got = queue.waitFor(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].number, 1);
    EXPECT_EQ(got[1].number, 2);
    EXPECT_EQ(got[2].number, 3);
    EXPECT_EQ(abandonedWarnings(capture), 3);
    EXPECT_TRUE(queue.segment().validate());
}

TEST_F(ArIpcQueueTest, ABadMessageIsDroppedWithAReport)
{
    ReportCapture capture;
    RecordingQueue queue(u"alpha");
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 1, 0, "good", 4));
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 2, 0, "bad!", 4));
    ASSERT_TRUE(queue.sendToPid(kOwnPid, 3, 0, "good", 4));
    // The second message claims more payload than its block holds.
    const uint64_t own = queue.snapshot().processes.at(0).record.offset;
    uint8_t* const base = queue.segment().base();
    // Follows the list by offset: the inbox's first message is number 1, and its next link leads
    // to number 2.
    const uint64_t firstMessage = load64(base, own + kProcInboxFirst);
    const uint64_t second = load64(base, firstMessage + kMsgNext);
    // The payload is 4 bytes long, so 4000 goes past its block; the message is dropped and the
    // reader goes on with number 3.
    store32(base, second + kMsgLength, 4000);
    ASSERT_TRUE(queue.start());
    const auto got = queue.waitFor(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].number, 1);
    EXPECT_EQ(got[1].number, 3);
    EXPECT_GE(capture.checkCount(), 1u);
    // Waits for the reader to end, so validate looks at a segment at rest.
    queue.close();
    EXPECT_TRUE(queue.segment().validate()) << "its blocks were freed all the same";
}

} // namespace
