#include "util/net/ArGatherBuffer.h"

#include "tests/util/core/PoolThreads.h"
#include "tests/util/core/ReportCapture.h"
#include "util/core/ArPool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using G = ArGatherBuffer;

// A block holding `text`, held by the test (count 1).
ArMemoryPtr blockOf(const std::string& text)
{
    ArMemoryPtr block(static_cast<uint32_t>(text.size()), nullptr);
    std::memcpy(block->data(), text.data(), text.size());
    return block;
}

// The bytes of the segments in [first, last), in order.
std::string bytesOf(const ArGatherBuffer& g)
{
    std::string out;
    for (uint32_t i = g.first(); i < g.last(); ++i)
        out.append(static_cast<const char*>(g.segments()[i].iov_base), g.segments()[i].iov_len);
    return out;
}

ArSegmentsPtr table(uint32_t entries = 128)
{
    return ArSegmentsPtr(entries, nullptr);
}

TEST(ArGatherBuffer, AFreshBufferKeepsASixteenthOfTheTableInFront)
{
    ArGatherBuffer g(table());
    EXPECT_EQ(g.first(), 8);
    EXPECT_EQ(g.last(), 8);
    EXPECT_EQ(g.total(), 0u);
    EXPECT_EQ(g.inlineBlock().memory().get(), g.table()->scratch().get());
    EXPECT_EQ(g.inlineBlock().freeSpace(), 1024u);
    ArGatherBuffer none;
    EXPECT_EQ(none.first(), 0);
    EXPECT_EQ(none.segments(), nullptr);
    EXPECT_EQ(ArGatherBuffer(table(100)).first(), 6);
}

TEST(ArGatherBuffer, ReferencedPiecesOfOneBlockJoin)
{
    ArMemoryPtr block = blockOf("0123456789");
    ArGatherBuffer g(table());
    EXPECT_EQ(g.append(block->data(), 4, block.get(), 0), 4u);
    EXPECT_EQ(block->getRefCount(), 2);
    EXPECT_EQ(g.append(block->data() + 4, 3, block.get(), 0), 3u);
    EXPECT_EQ(g.segmentCount(), 1u); // one segment of 7 bytes
    EXPECT_EQ(g.segments()[8].iov_len, 7u);
    EXPECT_EQ(block->getRefCount(), 2); // the joined piece's reference was dropped
    // Not adjacent: a second segment on the same block.
    EXPECT_EQ(g.append(block->data() + 8, 2, block.get(), 0), 2u);
    EXPECT_EQ(g.segmentCount(), 2u);
    EXPECT_EQ(block->getRefCount(), 3);
    EXPECT_EQ(bytesOf(g), "012345689");
    EXPECT_EQ(g.total(), 9u);
    EXPECT_EQ(g.blockAt(8), block.get());
}

TEST(ArGatherBuffer, SmallCopiesShareTheInlineBlock)
{
    ArGatherBuffer g(table());
    ArMemory* scratch = g.table()->scratch().get();
    const int32_t base = scratch->getRefCount(); // the table's and the inline view's
    EXPECT_EQ(g.append("GET ", 4, nullptr, 0), 4u);
    EXPECT_EQ(g.append("/ HTTP/1.1\r\n", 12, nullptr, 0), 12u);
    EXPECT_EQ(g.segmentCount(), 1u);
    EXPECT_EQ(scratch->getRefCount(), base + 1);
    EXPECT_EQ(g.inlineBlock().length(), 16u);
    // A referenced piece in between ends the run; the next copy starts a new segment.
    ArMemoryPtr body = blockOf("body");
    g.append(body->data(), 4, body.get(), 0);
    g.append("tail", 4, nullptr, 0);
    EXPECT_EQ(g.segmentCount(), 3u);
    EXPECT_EQ(scratch->getRefCount(), base + 2);
    EXPECT_EQ(bytesOf(g), "GET / HTTP/1.1\r\nbodytail");
    // Flag 4 copies although a block is given.
    g.append(body->data(), 4, body.get(), G::kCopy);
    EXPECT_EQ(body->getRefCount(), 2);
    EXPECT_EQ(g.segmentCount(), 3u); // joined with "tail"
    EXPECT_EQ(bytesOf(g), "GET / HTTP/1.1\r\nbodytailbody");
}

TEST(ArGatherBuffer, ALargeCopyIsCutToTheInlineRoomUnlessItMayGetABlock)
{
    const std::string big(3000, 'z');
    {
        ArGatherBuffer g(table());
        EXPECT_EQ(g.append(big.data(), 3000, nullptr, 0), 1024u);
        EXPECT_EQ(g.total(), 1024u);
        EXPECT_EQ(g.inlineBlock().freeSpace(), 0u);
    }
    {
        ArGatherBuffer g(table());
        g.append("abc", 3, nullptr, 0);
        EXPECT_EQ(g.append(big.data(), 3000, nullptr, G::kMayGrow), 3000u);
        EXPECT_EQ(g.segmentCount(), 2u);
        ArMemory* own = g.blockAt(9);
        ASSERT_NE(own, nullptr);
        EXPECT_NE(own, g.table()->scratch().get());
        EXPECT_EQ(own->capacity(), 3000u);
        EXPECT_EQ(g.inlineBlock().length(), 3u); // the inline block was not used
        EXPECT_EQ(bytesOf(g), "abc" + big);
    }
}

TEST(ArGatherBuffer, AFullTableAnswersZeroOrGrows)
{
    static char memory[4096];
    ReportCapture capture;
    ArGatherBuffer g(table());
    for (int i = 0; i < 120; ++i) // entries 8 to 127; gaps keep the pieces apart
        ASSERT_EQ(g.append(memory + 2 * i, 1, nullptr, G::kNoOwnership), 1u) << i;
    ASSERT_EQ(g.last(), 128);
    EXPECT_EQ(g.append(memory + 500, 1, nullptr, G::kNoOwnership), 0u);
    EXPECT_EQ(g.total(), 120u);
    ArSegments* old = g.table().get();
    EXPECT_EQ(g.append(memory + 500, 1, nullptr, G::kNoOwnership | G::kMayGrow), 1u);
    EXPECT_NE(g.table().get(), old);
    EXPECT_EQ(g.table()->capacity(), 2048u);
    EXPECT_EQ(g.table()->pool(), nullptr);
    EXPECT_EQ(g.first(), 128);
    EXPECT_EQ(g.last(), 128 + 121);
    EXPECT_EQ(g.total(), 121u);
    EXPECT_EQ(g.segments()[128].iov_base, memory);
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST(ArGatherBuffer, GrowingKeepsReferencesAndTheInlineBytes)
{
    ArMemoryPtr block = blockOf("x_y");
    ArGatherBuffer g(table(16)); // one entry in front, 15 behind
    ArMemory* scratch = g.table()->scratch().get();
    g.append("inline", 6, nullptr, 0);
    for (int i = 0; i < 14; ++i)
        g.append(block->data() + 2 * (i % 2), 1, block.get(), 0); // "x", "y", ...: never adjacent
    const std::string before = bytesOf(g);
    const int32_t blockRefs = block->getRefCount();
    ASSERT_EQ(g.last(), 16);
    g.append("more", 4, nullptr, G::kMayGrow);
    EXPECT_EQ(g.table()->capacity(), 2048u);
    EXPECT_EQ(g.table()->scratch().get(), scratch);
    EXPECT_EQ(g.inlineBlock().memory().get(), scratch);
    EXPECT_EQ(block->getRefCount(), blockRefs);
    EXPECT_EQ(bytesOf(g), before + "more");
    g.reset();
    EXPECT_EQ(block->getRefCount(), 1);
    EXPECT_EQ(g.first(), 128);
}

TEST(ArGatherBuffer, ATableNeverGrowsTo65536Entries)
{
    static char memory[3];
    ReportCapture capture;
    ArGatherBuffer g(table(64512));
    const uint32_t room = 64512 - g.first();
    for (uint32_t i = 0; i < room; ++i) // bytes 0 and 2 by turns: never adjacent
        ASSERT_EQ(g.append(memory + 2 * (i % 2), 1, nullptr, G::kNoOwnership), 1u);
    EXPECT_EQ(g.last(), 64512);
    EXPECT_EQ(g.append(memory, 1, nullptr, G::kNoOwnership | G::kMayGrow), 0u);
    EXPECT_EQ(capture.checkCount(), 1u); // still full
    EXPECT_EQ(g.table()->capacity(), 64512u);
    EXPECT_EQ(g.segmentCount(), room);
}

// A large table whose range fills it from entry 0 (prepends used the front) must still fit
// in the grown one, with room left at both ends.
TEST(ArGatherBuffer, GrowingAFullLargeTableKeepsRoomAtBothEnds)
{
    static char memory[3];
    ArGatherBuffer g(table(20480));
    while (g.first() > 0)
        ASSERT_EQ(g.prepend(memory + 2 * (g.first() % 2), 1, nullptr, G::kNoOwnership), 1u);
    while (g.last() < 20480)
        ASSERT_EQ(g.append(memory + 2 * (g.last() % 2), 1, nullptr, G::kNoOwnership), 1u);
    ASSERT_EQ(g.segmentCount(), 20480u);
    EXPECT_EQ(g.append(memory, 1, nullptr, G::kNoOwnership | G::kMayGrow), 1u);
    EXPECT_EQ(g.table()->capacity(), 21504u);
    EXPECT_GT(g.first(), 0);
    EXPECT_LT(g.last(), 21504);
    EXPECT_EQ(g.segmentCount(), 20481u);
    EXPECT_EQ(g.total(), 20481u);
    EXPECT_EQ(g.prepend(memory + 2, 1, nullptr, G::kNoOwnership), 1u);
}

TEST(ArGatherBuffer, PrependUsesTheEntriesInFront)
{
    ArMemoryPtr block = blockOf("HEADERbody");
    ArGatherBuffer g(table());
    g.append(block->data() + 6, 4, block.get(), 0);
    // Ends where the first segment starts, in the same block: they join.
    EXPECT_EQ(g.prepend(block->data() + 2, 4, block.get(), 0), 4u);
    EXPECT_EQ(g.first(), 8);
    EXPECT_EQ(g.segmentCount(), 1u);
    EXPECT_EQ(block->getRefCount(), 2);
    EXPECT_EQ(g.prepend(block->data(), 1, block.get(), 0), 1u); // not adjacent
    EXPECT_EQ(g.first(), 7);
    EXPECT_EQ(bytesOf(g), "HADERbody");
    for (int i = 0; i < 7; ++i)
        g.prepend("-", 1, nullptr, G::kNoOwnership);
    EXPECT_EQ(g.first(), 0);
    EXPECT_EQ(g.prepend("!", 1, nullptr, 0), 0u);
    EXPECT_EQ(g.prepend("!", 1, nullptr, G::kMayGrow), 1u);
    EXPECT_EQ(g.table()->capacity(), 2048u);
    EXPECT_EQ(bytesOf(g), "!-------HADERbody");
    EXPECT_EQ(g.total(), 17u);
}

TEST(ArGatherBuffer, ConsumeDropsSentBytes)
{
    ArMemoryPtr a = blockOf("aaaa");
    ArMemoryPtr b = blockOf("bbbbbb");
    ArGatherBuffer g(table());
    g.append(a->data(), 4, a.get(), 0);
    g.append(b->data(), 6, b.get(), 0);
    g.append("cc", 2, nullptr, 0);
    g.consume(0);
    EXPECT_EQ(g.total(), 12u);
    g.consume(6); // all of a, two bytes into b
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(g.first(), 9);
    EXPECT_EQ(g.total(), 6u);
    EXPECT_EQ(g.segments()[9].iov_base, b->data() + 2);
    EXPECT_EQ(bytesOf(g), "bbbbcc");
    g.consume(4); // exactly the rest of b
    EXPECT_EQ(b->getRefCount(), 1);
    EXPECT_EQ(bytesOf(g), "cc");
    g.consume(2); // exactly the total: reset
    EXPECT_EQ(g.first(), 8);
    EXPECT_EQ(g.last(), 8);
    EXPECT_EQ(g.inlineBlock().length(), 0u);
}

TEST(ArGatherBuffer, ConsumingMoreThanTheTotalIsReportedAndEmptiesTheBuffer)
{
    ArMemoryPtr a = blockOf("aaaa");
    ReportCapture capture;
    ArGatherBuffer g(table());
    g.append(a->data(), 4, a.get(), 0);
    g.consume(5);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(g.total(), 0u);
    EXPECT_EQ(g.first(), 8);
    EXPECT_EQ(g.last(), 8);
    EXPECT_EQ(a->getRefCount(), 1);
}

TEST(ArGatherBuffer, APieceThatStoresNothingLeavesNoStaleDescriptor)
{
    ArSegmentsPtr t = table();
    // What an earlier send left in the reused table's entries.
    static char stale[64];
    for (uint32_t i = 0; i < 128; ++i)
        t->entries()[i] = iovec{stale, sizeof stale};
    ArGatherBuffer g(t);
    const std::string fill(1024, 'f');
    ASSERT_EQ(g.append(fill.data(), 1024, nullptr, 0), 1024u);
    EXPECT_EQ(g.append("more", 4, nullptr, 0), 0u); // the inline block is full
    ArMemoryPtr block = blockOf("x");
    EXPECT_EQ(g.append(block->data(), 0, block.get(), 0), 0u); // empty referenced piece
    EXPECT_EQ(g.append(nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(g.last(), 12);
    for (uint32_t i = 9; i < 12; ++i) {
        EXPECT_EQ(g.segments()[i].iov_base, nullptr) << i;
        EXPECT_EQ(g.segments()[i].iov_len, 0u) << i;
        EXPECT_EQ(g.blockAt(i), nullptr) << i;
    }
    EXPECT_EQ(block->getRefCount(), 1);
    EXPECT_EQ(bytesOf(g), fill);
    EXPECT_EQ(g.total(), 1024u);
}

TEST(ArGatherBuffer, ReferencesComeBackOnResetClearAndDestruction)
{
    ArMemoryPtr block = blockOf("0123456789");
    ArSegmentsPtr t = table();
    ArMemory* scratch = t->scratch().get();
    const int32_t scratchRefs = scratch->getRefCount();
    auto fill = [&](ArGatherBuffer& g) {
        g.append(block->data(), 2, block.get(), 0);
        g.append("ab", 2, nullptr, 0);
        g.append(block->data() + 5, 2, block.get(), 0);
        g.prepend(block->data() + 8, 2, block.get(), 0);
        g.append(new uint8_t[3]{'x', 'y', 'z'}, 3, nullptr, G::kAdopt);
        EXPECT_EQ(block->getRefCount(), 4);
    };
    {
        ArGatherBuffer g(t);
        fill(g);
        g.reset();
        EXPECT_EQ(block->getRefCount(), 1);
        EXPECT_EQ(scratch->getRefCount(), scratchRefs + 1); // the inline view stays
        EXPECT_EQ(g.table().get(), t.get());
        fill(g);
        g.clear();
        EXPECT_EQ(block->getRefCount(), 1);
        EXPECT_EQ(scratch->getRefCount(), scratchRefs);
        EXPECT_FALSE(g.table());
        g.attach(t);
        fill(g);
    }
    EXPECT_EQ(block->getRefCount(), 1);
    EXPECT_EQ(scratch->getRefCount(), scratchRefs);
    EXPECT_EQ(t->getRefCount(), 1);
}

TEST(ArGatherBuffer, MisuseIsReported)
{
    ReportCapture capture;
    ArGatherBuffer none;
    EXPECT_EQ(none.append("a", 1, nullptr, 0), 0u);
    EXPECT_EQ(none.prepend("a", 1, nullptr, 0), 0u);
    none.consume(0);
    EXPECT_EQ(capture.checkCount(), 3u);
    EXPECT_EQ(none.flatten().size(), 0u);
    ArMemoryPtr block = blockOf("abc");
    ArGatherBuffer g(table());
    EXPECT_EQ(g.append(block->data(), 3, block.get(), G::kNoOwnership), 3u);
    EXPECT_EQ(block->getRefCount(), 1); // no reference taken
    EXPECT_EQ(g.append(new uint8_t[2]{'d', 'e'}, 2, block.get(), G::kAdopt), 2u);
    EXPECT_EQ(capture.checkCount(), 5u);
    EXPECT_EQ(bytesOf(g), "abcde");
}

TEST(ArGatherBuffer, AppendGatherCopiesInlinePiecesAndReferencesTheRest)
{
    ArMemoryPtr block = blockOf("referenced");
    ArGatherBuffer other(table());
    other.append("head:", 5, nullptr, 0);
    other.append(block->data(), 10, block.get(), 0);
    other.append(";", 1, nullptr, 0);
    ArGatherBuffer g(table());
    g.append("[", 1, nullptr, 0);
    EXPECT_EQ(g.appendGather(other), 16u);
    EXPECT_EQ(block->getRefCount(), 3); // other's reference and one of g's
    EXPECT_EQ(bytesOf(g), "[head:referenced;");
    // "[" and "head:" joined in g's inline block; ";" is inline again after the reference.
    EXPECT_EQ(g.segmentCount(), 3u);
    EXPECT_EQ(g.blockAt(g.first()), g.table()->scratch().get());
    EXPECT_EQ(g.blockAt(g.first() + 1), block.get());
    EXPECT_EQ(g.blockAt(g.first() + 2), g.table()->scratch().get());
    other.clear(); // other's inline bytes may go; g's copy stays
    EXPECT_EQ(bytesOf(g), "[head:referenced;");
}

TEST(ArGatherBuffer, AppendMemoryReferencesTheViewsUnreadBytes)
{
    ArMemoryPtr block = blockOf("xxpayloadyy");
    ArBuffer view(block.get(), 2, 9);
    ArGatherBuffer g(table());
    EXPECT_EQ(g.appendMemory(view), 7u);
    EXPECT_EQ(block->getRefCount(), 3);
    EXPECT_EQ(g.segments()[g.first()].iov_base, block->data() + 2);
    EXPECT_EQ(bytesOf(g), "payload");
}

TEST(ArGatherBuffer, TransferTakesEverythingOver)
{
    ArMemoryPtr block = blockOf("data");
    ArGatherBuffer from(table());
    from.append("x", 1, nullptr, 0);
    from.append(block->data(), 4, block.get(), 0);
    ArSegments* t = from.table().get();
    ArGatherBuffer to(table());
    to.append("old", 3, nullptr, 0);
    to.transfer(from);
    EXPECT_EQ(to.table().get(), t);
    EXPECT_EQ(bytesOf(to), "xdata");
    EXPECT_EQ(to.total(), 5u);
    EXPECT_EQ(to.inlineBlock().length(), 1u);
    EXPECT_FALSE(from.table());
    EXPECT_EQ(from.total(), 0u);
    EXPECT_EQ(from.first(), from.last());
    EXPECT_EQ(block->getRefCount(), 2);
    to.append("!", 1, nullptr, 0); // the taken-over inline block goes on filling
    EXPECT_EQ(bytesOf(to), "xdata!");
    EXPECT_EQ(to.inlineBlock().length(), 2u);
}

TEST(ArGatherBuffer, FlattenCopiesEverythingIntoOneBlockOfTheTotal)
{
    ArMemoryPtr block = blockOf("middle");
    ArGatherBuffer g(table());
    g.append("first-", 6, nullptr, 0);
    g.append(block->data(), 6, block.get(), 0);
    g.append("-last", 5, nullptr, 0);
    g.consume(2);
    const ArBuffer flat = g.flatten();
    ASSERT_TRUE(flat.memory());
    EXPECT_EQ(flat.size(), 15u);
    EXPECT_EQ(flat.memory()->capacity(), 15u);
    EXPECT_EQ(flat.memory()->pool(), nullptr);
    EXPECT_EQ(flat.begin(), 0u);
    EXPECT_EQ(flat.end(), 15u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(flat.data()), 15), "rst-middle-last");
    EXPECT_EQ(g.total(), 15u); // the buffer is unchanged
    ArGatherBuffer empty(table());
    EXPECT_EQ(empty.flatten().size(), 0u);
}

TEST(ArGatherBuffer, APooledTableGoesBackWithItsScratchBlock)
{
    ArSegmentsPool pool(arpool::kSegmentsPool, 16384, 10240000, 16384, 0.125f, 0.4f, 4096, 1024, 0.5f);
    ThreadCacheScope scope(arpool::kSegmentsPool);
    ArSegments* used;
    {
        ArGatherBuffer g(ArSegmentsPtr(128, &pool));
        used = g.table().get();
        g.append("hello", 5, nullptr, 0);
        EXPECT_EQ(used->getRefCount(), 2);
    }
    EXPECT_EQ(used->getRefCount(), 1); // back in this thread's cache, behind the batch's spare
    ArMemory* scratch = used->scratch().get();
    ArGatherBuffer spare(ArSegmentsPtr(128, &pool));
    ArGatherBuffer again(ArSegmentsPtr(128, &pool));
    EXPECT_EQ(again.table().get(), used);
    EXPECT_EQ(again.table()->scratch().get(), scratch);
    EXPECT_EQ(again.inlineBlock().freeSpace(), 1024u);
    EXPECT_EQ(again.total(), 0u);
    EXPECT_EQ(again.first(), 8);
}

// Runs `cmp - expected` with the pipe's read end as its input; answers its exit status.
int startCmp(int input, const std::string& expected, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    std::string path = expected;
    char* argv[] = {const_cast<char*>("cmp"), const_cast<char*>("-"), path.data(), nullptr};
    const int rc = posix_spawnp(&pid, "cmp", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

TEST(ArGatherBuffer, AWritevOfTheSegmentsIsTheExpectedStream)
{
    char folderTemplate[] = "/tmp/argather-XXXXXX";
    ASSERT_NE(::mkdtemp(folderTemplate), nullptr);
    const std::string folder = folderTemplate;
    const std::string expectedPath = folder + "/expected";

    ArMemoryPtr body(5000, nullptr);
    for (uint32_t i = 0; i < 5000; ++i)
        body->data()[i] = static_cast<uint8_t>('A' + i % 26);
    std::string big(3000, '#');
    ArGatherBuffer g(table());
    g.append("HTTP/1.1 200 OK\r\n", 17, nullptr, 0);          // copied
    g.append("Content-Length: 5000\r\n\r\n", 24, nullptr, 0); // copied, joined
    g.append(body->data(), 2500, body.get(), 0);              // referenced
    g.append(body->data() + 2500, 2500, body.get(), 0);       // referenced, joined
    g.append(big.data(), 3000, nullptr, G::kMayGrow);         // a block of its own
    g.prepend("PRE:", 4, nullptr, G::kNoOwnership);           // prepended, caller's memory
    const std::string expected = "PRE:HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" +
                                 std::string(reinterpret_cast<char*>(body->data()), 5000) + big;
    ASSERT_EQ(g.total(), expected.size());
    EXPECT_EQ(g.segmentCount(), 4u);
    {
        const int fd = ::open(expectedPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, expected.data(), expected.size()), static_cast<ssize_t>(expected.size()));
        ::close(fd);
    }
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = 0;
    ASSERT_EQ(startCmp(fds[0], expectedPath, pid), 0);
    ::close(fds[0]);
    while (g.total() > 0) {
        const ssize_t n = ::writev(fds[1], g.segments() + g.first(), static_cast<int>(g.segmentCount()));
        ASSERT_GT(n, 0);
        g.consume(static_cast<uint32_t>(n));
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "cmp found a difference";
    ::unlink(expectedPath.c_str());
    ::rmdir(folder.c_str());
}

} // namespace
