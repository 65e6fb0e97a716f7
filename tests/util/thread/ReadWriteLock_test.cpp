/*
 * Checks which threads a ReadWriteLock lets in together and whom it prefers when readers and
 * writers both wait. Threads are steered through atomics, and the lock's own counters are polled
 * until a thread is known to be queued, so the order of events does not depend on fixed sleeps.
 * The last tests cover the scoped guard and use it to protect two plain counters under load.
 */
#include "util/thread/ReadWriteLock.h"

#include "tests/util/thread/Eventually.h"
#include "util/thread/ReadWriteGuard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using wdx::util::ReadWriteGuard;
using wdx::util::ReadWriteLock;

namespace {

TEST(ReadWriteLock, TwoReadersHoldItTogether)
{
    ReadWriteLock rw;
    rw.readLock();
    // Written on the other thread and read only after its join, so it needs no atomic.
    int readersSeen = 0;
    std::thread([&] {
        rw.readLock(); // does not wait for the first reader
        readersSeen = rw.getActiveReaders();
        rw.readUnlock();
    }).join();
    EXPECT_EQ(readersSeen, 2);
    rw.readUnlock();
    EXPECT_EQ(rw.getActiveReaders(), 0);
}

// Shares go from 2 to 1 to 0. The writer enters only at 0, and the reader that came later enters
// only once the writer has left.
TEST(ReadWriteLock, WriterWaitsForReadersAndHoldsNewReadersBack)
{
    ReadWriteLock rw;
    rw.readLock(); // two shares, held by this thread; the lock has no owners
    rw.readLock();

    std::atomic<bool> writerIn{false};
    std::atomic<bool> writerMayLeave{false};
    std::thread writer([&] {
        rw.writeLock();
        writerIn = true;
        // Keeps the writer inside while the test looks at the counters. The wait is bounded, so a
        // failed check elsewhere cannot keep this thread here for good.
        EXPECT_TRUE(eventually([&] { return writerMayLeave.load(); }));
        rw.writeUnlock();
    });
    // Waits until the writer is really queued; without this the unlock below might come before it
    // had even tried to lock.
    ASSERT_TRUE(eventually([&] { return rw.getWaitingWriters() == 1; }));

    rw.readUnlock();
    EXPECT_FALSE(rw.isWriterActive()) << "one reader is still in";
    EXPECT_EQ(rw.getWaitingWriters(), 1);

    // A reader arriving now queues behind the waiting writer, though a reader holds the lock.
    std::atomic<bool> lateReaderIn{false};
    std::thread lateReader([&] {
        rw.readLock();
        lateReaderIn = true;
        rw.readUnlock();
    });
    // Being counted as waiting proves the late reader was turned away, not merely slow to start.
    ASSERT_TRUE(eventually([&] { return rw.getWaitingReaders() == 1; }));
    EXPECT_FALSE(lateReaderIn.load());

    // Gives up the last share, which lets the writer in ahead of the waiting reader.
    rw.readUnlock();
    ASSERT_TRUE(eventually([&] { return writerIn.load(); }));
    EXPECT_TRUE(rw.isWriterActive());
    EXPECT_EQ(rw.getWaitingReaders(), 1) << "still held back by the writer";
    EXPECT_FALSE(lateReaderIn.load());

    writerMayLeave = true;
    writer.join();
    lateReader.join();
    EXPECT_TRUE(lateReaderIn.load());
    EXPECT_EQ(rw.getActiveReaders(), 0);
    EXPECT_FALSE(rw.isWriterActive());
}

TEST(ReadWriteLock, EveryWaitingReaderPassesAfterWriteUnlock)
{
    ReadWriteLock rw;
    rw.writeLock();
    constexpr int n = 3;
    std::atomic<bool> mayLeave{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
        readers.emplace_back([&] {
            rw.readLock();
            // Each reader stays in until told to go. If the lock let them through one by one, the
            // active count would never reach 3 and the poll below would time out.
            EXPECT_TRUE(eventually([&] { return mayLeave.load(); }));
            rw.readUnlock();
        });
    ASSERT_TRUE(eventually([&] { return rw.getWaitingReaders() == n; }));

    rw.writeUnlock();
    EXPECT_TRUE(eventually([&] { return rw.getActiveReaders() == n; })) << "all in, at the same time";
    EXPECT_EQ(rw.getWaitingReaders(), 0);
    mayLeave = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(rw.getActiveReaders(), 0);
}

TEST(ReadWriteLock, WaitingWriterGoesBeforeWaitingReaders)
{
    ReadWriteLock rw;
    rw.writeLock();
    // Hands out places in order of entry: the first thread to get in takes 0, the next takes 1.
    std::atomic<int> sequence{0};
    int readerSaw = -1;
    int writerSaw = -1;
    std::thread reader([&] {
        rw.readLock();
        readerSaw = sequence++;
        rw.readUnlock();
    });
    ASSERT_TRUE(eventually([&] { return rw.getWaitingReaders() == 1; }));
    std::thread writer([&] {
        rw.writeLock();
        writerSaw = sequence++;
        rw.writeUnlock();
    });
    // Both threads must be queued before the lock is given up. The reader queued first, so the
    // writer's 0 shows preference and not order of arrival.
    ASSERT_TRUE(eventually([&] { return rw.getWaitingWriters() == 1; }));

    rw.writeUnlock();
    writer.join();
    reader.join();
    EXPECT_EQ(writerSaw, 0);
    EXPECT_EQ(readerSaw, 1);
}

// The mode 7 matches neither Read nor Write, and such a guard takes nothing and gives nothing
// back. After each scope the lock must be free again, or the next case would start from a wrong
// state.
TEST(ReadWriteLock, GuardTakesWhatItsModeSays)
{
    const struct {
        int mode;
        int readers;
        bool writer;
    } cases[] = {{ReadWriteGuard::Read, 1, false}, {ReadWriteGuard::Write, 0, true}, {7, 0, false}};
    ReadWriteLock rw;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        {
            ReadWriteGuard guard(rw, c.mode);
            EXPECT_EQ(rw.getActiveReaders(), c.readers);
            EXPECT_EQ(rw.isWriterActive(), c.writer);
        }
        EXPECT_EQ(rw.getActiveReaders(), 0);
        EXPECT_FALSE(rw.isWriterActive());
    }
}

TEST(ReadWriteLock, ReadersNeverSeeAHalfWrite)
{
    ReadWriteLock rw;
    // Plain variables on purpose: only the lock keeps the threads apart, and both are equal
    // whenever no writer is inside.
    long a = 0;
    long b = 0;
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ReadWriteGuard guard(rw, ReadWriteGuard::Write);
                ++a;
                ++b;
            }
        });
    for (int r = 0; r < 4; ++r)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ReadWriteGuard guard(rw, ReadWriteGuard::Read);
                // Differs only if a reader got in between a writer's two increments.
                if (a != b)
                    torn = true;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(torn.load());
    // Two writers with 2000 rounds each; a smaller sum would mean two writers overlapped and lost
    // an increment.
    EXPECT_EQ(a, 4000);
    EXPECT_EQ(b, 4000);
}

} // namespace
