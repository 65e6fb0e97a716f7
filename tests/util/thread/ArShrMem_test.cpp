/*
 * Checks the heap that ArShrMem keeps inside a named shared segment. Blocks lie one after another
 * from offset 352 up to top, each with 40 bytes of overhead before its payload, and free blocks
 * are also linked into bins. An allocation takes a fitting free block or moves top up; a free
 * merges the block with free neighbours and trims it away if it reaches top. The tests read this
 * state through layout() and validate(), and some of them damage links with store64 to see what is
 * repaired and what retires the segment. Many keep a guard block allocated last, so that a freed
 * block stays in the list and is not trimmed.
 */
#include "util/thread/ArShrMem.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/DeadHolder.h"
#include "tests/util/thread/IpcTestDir.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArIpcLayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

using namespace aripc;

namespace {

class ArShrMemTest : public ::testing::Test {
protected:
    uint64_t top(ArShrMem& shm) { return shm.layout().top; }

    // (offset, size, tag) of every block in list order.
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> blocks(ArShrMem& shm)
    {
        std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> out;
        for (const auto& b : shm.layout().blocks)
            out.emplace_back(b.offset, b.size, b.tag);
        return out;
    }

    void expectValid(ArShrMem& shm)
    {
        std::string problem;
        EXPECT_TRUE(shm.validate(&problem)) << problem;
    }

    int countEvents(const ReportCapture& capture, uint32_t id)
    {
        int n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& e : capture.events())
            n += e.id == id;
        return n;
    }

    IpcTestDir m_dir;
};

TEST_F(ArShrMemTest, FreshSegmentAndFirstBlocks)
{
    // The 24 bytes are the user area: it starts at 328, so the first block can begin at 328 + 24 =
    // 352.
    ArShrMem shm(u"seg", 24, 102400, true);
    ASSERT_TRUE(shm.isUsable());
    EXPECT_TRUE(shm.wasCreated());
    const auto layout = shm.layout();
    EXPECT_EQ(layout.mark, 1);
    EXPECT_EQ(layout.top, 352u);
    EXPECT_EQ(layout.userAreaOffset, 328u);
    EXPECT_EQ(layout.highestBin, 24u);
    EXPECT_TRUE(layout.blocks.empty());
    // The list is circular: when it is empty, its head links to itself.
    EXPECT_EQ(load64(shm.base(), kBlockListHead), kBlockListHead);
    EXPECT_EQ(shm.userArea(), shm.base() + 328);
    EXPECT_DOUBLE_EQ(shm.usage(), 352.0 / 102400);

    // The request of 40 becomes a block of 80 at 352, so the payload starts at 392 and top moves
    // to 432.
    void* const p = shm.allocate(40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(shm.offsetOf(p), 392u);
    EXPECT_EQ(top(shm), 432u);
    // A request for zero bytes still gets a block of 40 and an address of its own. That address
    // equals the new top, so nothing may be written there.
    void* const empty = shm.allocate(0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(shm.offsetOf(empty), 432u + 40);
    EXPECT_EQ(blocks(shm), (std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>{{352, 80, kTagUsed},
                                                                                  {432, 40, kTagUsed}}));
    EXPECT_EQ(shm.at(392), p);
    expectValid(shm);

    shm.free(empty);
    shm.free(p);
    EXPECT_EQ(top(shm), 352u) << "freeing the last blocks trims them away";
    EXPECT_TRUE(blocks(shm).empty());
    expectValid(shm);
}

TEST_F(ArShrMemTest, NeighboursMergeInEitherOrder)
{
    // The segment is closed at the end of each round, so the second round starts with a fresh
    // layout under the same name.
    for (bool forward : {true, false}) {
        ArShrMem shm(u"seg", 24, 102400, true);
        void* a = shm.allocate(60); // block 100
        void* b = shm.allocate(20); // block 60
        // Sits at 512, directly after a (352 to 452) and b (452 to 512). Without it the merged
        // block would reach top and vanish before it could be checked.
        void* guard = shm.allocate(0);
        shm.free(forward ? a : b);
        shm.free(forward ? b : a);
        EXPECT_EQ(blocks(shm), (std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>{{352, 160, kTagFree},
                                                                                      {512, 40, kTagUsed}}))
            << forward;
        expectValid(shm);
        shm.free(guard);
        EXPECT_EQ(top(shm), 352u) << "the merged block reached top and was trimmed";
        EXPECT_TRUE(blocks(shm).empty());
    }
}

TEST_F(ArShrMemTest, FirstFitSplitsOnlyAboveFortyBytesLeft)
{
    ArShrMem shm(u"seg", 24, 102400, true);
    void* big = shm.allocate(160); // block 200 at 352
    void* guard = shm.allocate(0);
    shm.free(big);
    // The bin offers the block of 200; 140 are used and the remaining 60 become a free block at
    // 352 + 140 = 492.
    void* const taken = shm.allocate(100); // block 140, 60 left
    EXPECT_EQ(shm.offsetOf(taken), 392u);
    EXPECT_EQ(blocks(shm), (std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>{
                               {352, 140, kTagUsed}, {492, 60, kTagFree}, {552, 40, kTagUsed}}));
    expectValid(shm);
    // Merges with the free 60 behind it, which restores the block of 200 for the next request.
    shm.free(taken);
    void* const whole = shm.allocate(120); // block 160 would leave exactly 40: the block is taken whole
    EXPECT_EQ(shm.offsetOf(whole), 392u);
    EXPECT_EQ(blocks(shm), (std::vector<std::tuple<uint64_t, uint32_t, uint32_t>>{{352, 200, kTagUsed},
                                                                                  {552, 40, kTagUsed}}));
    expectValid(shm);
    shm.free(whole);
    shm.free(guard);
    EXPECT_EQ(top(shm), 352u);
}

TEST_F(ArShrMemTest, GrowthStopsBelowTheSizeAndWarnsAboveNinetyPercent)
{
    ReportCapture capture;
    {
        ArShrMem shm(u"small", 24, 1024, true);
        // The request is 632, and with 40 of overhead 352 + 672 = 1024. Top must stay below the
        // size, so even an exact fit is refused.
        EXPECT_EQ(shm.allocate(1024 - 352 - 40), nullptr) << "top would reach the size";
        EXPECT_EQ(shm.allocate(uint64_t(1) << 40), nullptr) << "no room at all, no overflow";
        EXPECT_EQ(top(shm), 352u);
        // Four bytes less: 352 + 668 = 1020, the highest top possible here. That is 99.6 % of the
        // segment and gives the one warning, while the refused requests gave none.
        void* const last = shm.allocate(1024 - 352 - 44);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(top(shm), 1020u);
        EXPECT_EQ(countEvents(capture, msgid::kSharedSegmentNearlyFull), 1);
    }
    capture.clear();
    ArShrMem shm(u"seg", 24, 4000, true);
    void* const low = shm.allocate(3000); // top 3392: 84.8 %
    EXPECT_EQ(countEvents(capture, msgid::kSharedSegmentNearlyFull), 0);
    void* const a = shm.allocate(300); // 3732: 93.3 %
    void* const b = shm.allocate(8);   // 3780
    EXPECT_EQ(countEvents(capture, msgid::kSharedSegmentNearlyFull), 2) << "every growth above 90 %";
    // The warning depends on where top ends up and not on its direction, so a trim that stops
    // above 90 % warns as well.
    shm.free(b); // trimmed back to 3732: still above
    EXPECT_EQ(countEvents(capture, msgid::kSharedSegmentNearlyFull), 3);
    shm.free(a); // 3392: below
    EXPECT_EQ(countEvents(capture, msgid::kSharedSegmentNearlyFull), 3);
    const auto events = capture.events();
    EXPECT_EQ(events.back().params, std::vector<std::u16string>{u"seg"});
    EXPECT_EQ(events.back().kind, arreport::EventKind::Warning);
    shm.free(low);
    EXPECT_EQ(capture.checkCount(), 0u);
}

TEST_F(ArShrMemTest, DoubleFreesAreIgnoredAndForeignFreesRefused)
{
    ReportCapture capture;
    ArShrMem shm(u"seg", 24, 102400, true);
    char* const a = static_cast<char*>(shm.allocate(16));
    void* const guard = shm.allocate(16);
    shm.free(a);
    const auto before = blocks(shm);
    // The guard keeps the freed block in the list, so the second free meets a block that is
    // already free and must change nothing.
    shm.free(a);
    EXPECT_EQ(blocks(shm), before);
    EXPECT_EQ(capture.checkCount(), 0u);

    // Three kinds of foreign pointer follow: outside the segment, inside a used block, and in the
    // header below the first block. Each must cost one failed check and one trace, and leave the
    // blocks as they were.
    char outside[64];
    shm.free(outside);
    shm.free(static_cast<char*>(guard) + 8); // inside a block, not its start
    shm.free(shm.base() + 100);              // the header
    EXPECT_EQ(capture.checkCount(), 3u);
    int texts = 0;
    for (const auto& t : capture.traces())
        texts += t == u"attempt to free memory not allocated with malloc!";
    EXPECT_EQ(texts, 3);
    EXPECT_EQ(blocks(shm), before);
    expectValid(shm);
    shm.free(nullptr);
}

TEST_F(ArShrMemTest, BadBinLinkIsNotFollowedAndTheBinsAreRebuilt)
{
    ReportCapture capture;
    ArShrMem shm(u"seg", 24, 102400, true);
    void* const a = shm.allocate(100); // block 140 at 352
    void* const guard = shm.allocate(0);
    shm.free(a);
    // The free block's bin link now points far outside the segment.
    store64(shm.base(), 352 + kBinLink + kLinkNext, 0x7fff00000000ull);
    std::string problem;
    EXPECT_FALSE(shm.validate(&problem));
    // The bins can be rebuilt from the block list, which is still whole. The free block of 140 is
    // found again, so the payload is at 392 as before.
    void* const again = shm.allocate(100);
    EXPECT_GE(capture.checkCount(), 1u) << "the bad link was reported";
    EXPECT_EQ(shm.offsetOf(again), 392u) << "the rebuilt bin served the request";
    expectValid(shm);
    shm.free(again);
    shm.free(guard);
    EXPECT_TRUE(shm.isUsable());
}

TEST_F(ArShrMemTest, BrokenBlockListRetiresTheSegment)
{
    ReportCapture capture;
    ArShrMem shm(u"seg", 24, 102400, true);
    void* const a = shm.allocate(100);
    void* const b = shm.allocate(100);
    shm.free(a);
    // Unlike a bin link, a bad link in the block list is not repaired: the segment turns unusable
    // and later allocations return null.
    store64(shm.base(), 352 + kBlockNext, 123456789); // the block list leaves the segment
    EXPECT_EQ(shm.allocate(100), nullptr) << "taking the free block meets the bad link";
    EXPECT_FALSE(shm.isUsable());
    EXPECT_EQ(shm.allocate(8), nullptr);
    // Freeing into the retired segment must not add a second report to the one counted below.
    shm.free(b);
    int reports = 0;
    for (const auto& e : capture.events())
        reports += e.id == msgid::kText && e.kind == arreport::EventKind::Error;
    EXPECT_EQ(reports, 1) << "reported once";
}

TEST_F(ArShrMemTest, RandomAllocationsKeepTheHeapSound)
{
    ArShrMem shm(u"seg", 24, 65536, true);
    // The fixed seed makes a failing step repeatable.
    std::mt19937 random(20240607);
    // Maps each live payload to its size and the byte it was filled with.
    std::map<uint8_t*, std::pair<size_t, uint8_t>> live;
    for (int step = 0; step < 3000; ++step) {
        // Allocations are slightly favoured, 55 to 45, so the heap tends to fill while frees keep
        // opening gaps.
        if (live.empty() || random() % 100 < 55) {
            // About a third of the requests may reach 1999 bytes and the rest stay below 120, zero
            // included, which mixes splits, merges and growth.
            const size_t n = random() % 3 == 0 ? random() % 2000 : random() % 120;
            uint8_t* const p = static_cast<uint8_t*>(shm.allocate(n));
            // Null is a normal answer once no block fits and top cannot grow, so the step is
            // skipped.
            if (p == nullptr)
                continue;
            const uint8_t fill = static_cast<uint8_t>(random());
            std::memset(p, fill, n);
            live[p] = {n, fill};
        } else {
            auto it = live.begin();
            std::advance(it, random() % live.size());
            // Every byte is compared before the free, so a block that overlaps another or a link
            // written into live data shows up here.
            for (size_t i = 0; i < it->second.first; ++i)
                ASSERT_EQ(it->first[i], it->second.second) << "a block's bytes were overwritten";
            shm.free(it->first);
            live.erase(it);
        }
        std::string problem;
        ASSERT_TRUE(shm.validate(&problem)) << "step " << step << ": " << problem;
    }
    for (auto& [p, content] : live)
        shm.free(p);
    // With everything freed, the blocks must have merged into one and been trimmed; any other top
    // means that some space was lost.
    EXPECT_EQ(top(shm), 352u);
}

TEST_F(ArShrMemTest, ASecondOpenerTakesTheSegmentAsItIs)
{
    ReportCapture capture;
    ArShrMem first(u"seg", 24, 8192, true);
    std::memcpy(first.userArea(), "hello", 6);
    void* const kept = first.allocate(10);
    {
        // Asks for 4096 while the segment has 8192: the opener adopts the existing size, contents
        // and blocks and only warns.
        ArShrMem second(u"seg", 24, 4096, true);
        EXPECT_FALSE(second.wasCreated());
        EXPECT_EQ(second.size(), 8192u) << "the existing size wins";
        EXPECT_STREQ(static_cast<const char*>(second.userArea()), "hello");
        EXPECT_EQ(second.layout().blocks.size(), 1u);
        void* const other = second.allocate(10);
        // A request of 10 needs 50 bytes and is rounded up to 52, so the next payload lies 52
        // further on.
        EXPECT_EQ(second.offsetOf(other), first.offsetOf(kept) + 52);
        second.free(other);
    }
    EXPECT_EQ(countEvents(capture, msgid::kText), 1) << "the size difference is a warning";
    first.free(kept);
}

TEST_F(ArShrMemTest, SegmentNobodyMapsIsLaidOutAfresh)
{
    {
        ArShrMem shm(u"seg", 24, 8192, true);
        std::memcpy(shm.userArea(), "old", 4);
        // Left allocated on purpose: a top of 352 after reopening then shows that the old heap was
        // dropped and not merely found empty.
        shm.allocate(100);
    }
    ArShrMem shm(u"seg", 24, 8192, true);
    EXPECT_TRUE(shm.wasCreated());
    EXPECT_EQ(top(shm), 352u);
    EXPECT_EQ(static_cast<const char*>(shm.userArea())[0], 0);
}

TEST_F(ArShrMemTest, LockLeftByADeadHolderGetsTheBinsRebuilt)
{
    ReportCapture capture;
    ArShrMem shm(u"seg", 24, 102400, true);
    void* const a = shm.allocate(100);
    void* const guard = shm.allocate(0);
    shm.free(a);
    // Leaves the segment's own lock abandoned, so the next call that takes it learns that the heap
    // may be half changed.
    ASSERT_TRUE(dieHolding("seg_shm_mtx"));
    // Meanwhile the "dead holder" lost the free block from its bin.
    store64(shm.base(), binHead(binOf(140)) + kLinkNext, binHead(binOf(140)));
    store64(shm.base(), binHead(binOf(140)) + kLinkPrev, binHead(binOf(140)));
    // Both links of the bin head point at itself, so the bin looks empty although the block list
    // still holds the free 140. Without a rebuild the request would grow top and return 352 + 140
    // + 40 + 40 = 572 instead of 392.
    void* const again = shm.allocate(100);
    EXPECT_EQ(shm.offsetOf(again), 392u) << "the rebuilt bin found the block";
    expectValid(shm);
    // The rebuild puts the heap right for good, so the later calls find nothing abandoned and the
    // warning stays at one.
    EXPECT_EQ(abandonedWarnings(capture), 1);
    shm.free(again);
    shm.free(guard);
}

} // namespace
