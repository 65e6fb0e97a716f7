// The string pool as the environment configures it (with the default reporting seam: no logger
// strings interfere with the counts). Each ctest entry runs this binary with
// its own PYL_STRING_POOL / WDX_STRING_POOL and the length it expects in
// AR_EXPECT_POOLED_LENGTH; the Pooled.* cases run in the entry with a pooled length of 16.
#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/core/ArStringPool.h"

#include "tests/util/core/ReportCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::string utf8(const std::u16string& s)
{
    std::string out;
    for (char16_t u : s)
        out += static_cast<char>(u); // report lines are ASCII
    return out;
}

TEST(PoolEnv, PooledLengthFollowsTheEnvironment)
{
    const char* expected = std::getenv("AR_EXPECT_POOLED_LENGTH");
    ASSERT_NE(expected, nullptr) << "run through ctest";
    ReportCapture capture;
    // The first use creates the pool; nothing in this binary uses strings before this test.
    EXPECT_EQ(ArStringPool::pooledLength(), std::atoi(expected));
    const auto traces = capture.traces();
    if (ArStringPool::pooledLength() == ArStringPool::kMaxPooledLength) {
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_NE(utf8(traces[0]).find("100000"), std::string::npos);
    } else {
        EXPECT_TRUE(traces.empty());
    }
}

TEST(PoolEnv, WithoutPoolingOnlyTheEmptyTextIsShared)
{
    if (ArStringPool::pooledLength() != 0)
        GTEST_SKIP() << "pooling on";
    const ArString a(u"abc"), b(u"abc");
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_TRUE(a.equals(b));
    ReportCapture capture;
    EXPECT_EQ(ArStringPool::instance().collect(), 0);
    EXPECT_TRUE(capture.events().empty());
}

class Pooled : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (ArStringPool::pooledLength() != 16)
            GTEST_SKIP() << "needs a pooled length of 16";
        ArStringPool::instance().collect(); // start from a pool without dead entries
    }
    void TearDown() override { ArStringPool::setTickSource(nullptr); }
};

std::atomic<int64_t> g_fakeTick{0};
int64_t frozenClock() { return 0; }
int64_t steppingClock() { return g_fakeTick.fetch_add(100); }

TEST_F(Pooled, EqualShortTextsShareOneCountedBuffer)
{
    ArStringPool& pool = ArStringPool::instance();
    const ArStringPool::Counters before = pool.counters(5);
    {
        const ArString a(u"hello"), b(u"hello");
        EXPECT_EQ(a.c_str(), b.c_str());
        EXPECT_EQ(ArStringPool::flag(a.c_str()), 0);
        EXPECT_EQ(pool.entryCount(a.c_str()), 2);
        const ArStringPool::Counters after = pool.counters(5);
        EXPECT_EQ(after.hits - before.hits, 1);
        EXPECT_EQ(after.misses - before.misses, 1);
        EXPECT_EQ(after.allocated - before.allocated, 5);
    }
    // Released: the entry stays at count 0 until the collection frees it.
    EXPECT_EQ(pool.counters(5).entries, before.entries + 1);

    ArStringPool::setTickSource(&frozenClock);
    ReportCapture capture;
    EXPECT_EQ(pool.collect(), 5);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 0x40000495u);
    EXPECT_EQ(events[0].category, 258);
    EXPECT_EQ(events[0].kind, arreport::EventKind::Information);
    ASSERT_EQ(events[0].params.size(), 1u);
    EXPECT_EQ(events[0].params[0], u"String Pool GC(UCS-2): 0ms");
    EXPECT_EQ(pool.counters(5).entries, before.entries);

    capture.clear();
    EXPECT_EQ(pool.collect(), 0); // nothing to free: no report
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(Pooled, TheTwoHalvesAreIndependent)
{
    ArStringPool& pool = ArStringPool::instance();
    const int wideMisses = pool.counters(6).misses, narrowMisses = pool.countersA(6).misses;
    const ArString wide(u"halves");
    const ArStringA narrow("halves");
    EXPECT_EQ(pool.counters(6).misses, wideMisses + 1);
    EXPECT_EQ(pool.countersA(6).misses, narrowMisses + 1);
    EXPECT_EQ(pool.entryCount(wide.c_str()), 1);
    EXPECT_EQ(pool.entryCountA(narrow.c_str()), 1);
    const ArStringA copy(narrow);
    EXPECT_EQ(copy.c_str(), narrow.c_str());
    EXPECT_TRUE(copy.equals(narrow));
}

TEST_F(Pooled, WideStringRulesWithPooling)
{
    const ArString pooled(u"ABC");
    ArString upper(u"abc");
    upper.toUpper();
    EXPECT_EQ(ArStringPool::flag(upper.c_str()), 1);
    EXPECT_TRUE(upper.equals(pooled)); // private against pooled: the texts are compared
    const ArString copy(upper);
    EXPECT_EQ(copy.c_str(), pooled.c_str());
    // Longer texts stay private; assignment of a short text to a private buffer with room
    // writes in place.
    ArString longText(u"a text longer than sixteen units");
    EXPECT_EQ(ArStringPool::flag(longText.c_str()), 1);
    const char16_t* buffer = longText.c_str();
    longText = pooled;
    EXPECT_EQ(longText.c_str(), buffer);
    // Two different pooled buffers are unequal without a comparison.
    const ArString other(u"ABD");
    EXPECT_FALSE(other.equals(pooled));
}

TEST_F(Pooled, AConcurrentCollectionReturnsZero)
{
    // The clock runs inside the collection, so a collection started from it overlaps.
    static std::atomic<int> nested{-1};
    nested = -1;
    ArStringPool::setTickSource([]() -> int64_t {
        if (nested.load() == -1)
            nested = ArStringPool::instance().collect();
        return 0;
    });
    { const ArString dead(u"dead text"); }
    EXPECT_EQ(ArStringPool::instance().collect(), 9);
    EXPECT_EQ(nested.load(), 0);
}

TEST_F(Pooled, SlowBucketsAreReportedOneByOne)
{
    ArStringPool& pool = ArStringPool::instance();
    {
        std::vector<ArString> texts;
        for (int i = 0; i < 150; ++i) {
            char16_t t[14];
            for (int k = 0; k < 13; ++k)
                t[k] = u'a';
            t[10] = static_cast<char16_t>(u'0' + i / 100);
            t[11] = static_cast<char16_t>(u'0' + i / 10 % 10);
            t[12] = static_cast<char16_t>(u'0' + i % 10);
            t[13] = 0;
            texts.emplace_back(t);
        }
    }
    g_fakeTick = 0;
    ArStringPool::setTickSource(&steppingClock);
    ReportCapture capture;
    EXPECT_EQ(pool.collect(), 150 * 13);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].params[0], u"String Pool GC(UCS-2):");
    EXPECT_TRUE(std::regex_match(utf8(events[1].params[0]),
                                 std::regex(R"(     13: 150/150 \(4800/4800 bytes\) in \d+ms)")))
        << utf8(events[1].params[0]);
    EXPECT_TRUE(std::regex_match(utf8(events[2].params[0]),
                                 std::regex(R"(  Total: 150/150 \(4800/4800 bytes\) in \d+ms)")))
        << utf8(events[2].params[0]);
}

TEST_F(Pooled, AnOrphanedBufferDoesNotTouchANewerEntry)
{
    ArStringPool& pool = ArStringPool::instance();
    ArString orphan(u"orphaned");
    pool.clear();
    const ArString fresh(u"orphaned");
    EXPECT_NE(fresh.c_str(), orphan.c_str());
    EXPECT_EQ(pool.entryCount(fresh.c_str()), 1);
    EXPECT_EQ(pool.entryCount(orphan.c_str()), -1);
    const char16_t* orphanBuffer = orphan.c_str();
    orphan.clear(); // the release finds no entry of its own
    EXPECT_EQ(pool.entryCount(fresh.c_str()), 1);
    // clear() never frees a buffer that a string still held.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(reinterpret_cast<const char*>(orphanBuffer) - 4);
#else
    (void)orphanBuffer;
#endif
}

TEST_F(Pooled, StatisticsAtTraceLevelFour)
{
    const ArString kept(u"statistics!"); // 11 units
    ReportCapture capture;
    const int previous = arreport::verboseLevel();
    ArStringPool::instance().printStatistics();
    EXPECT_TRUE(capture.traces().empty());
    arreport::setVerboseLevel(4);
    ArStringPool::instance().printStatistics();
    arreport::setVerboseLevel(previous);
    bool found = false;
    for (const auto& t : capture.traces())
        found = found || utf8(t).rfind("Unicode : Size 11, Hits ", 0) == 0;
    EXPECT_TRUE(found);
}

TEST_F(Pooled, ThreadsShareBuffersSafely)
{
    static const char16_t* const kTexts[] = {u"alpha", u"beta", u"gamma", u"delta", u"epsilon"};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                ArString a(kTexts[(i + t) % 5]);
                ArString b(a);
                ArStringA n("narrow");
                b += u'!';
                if (i % 500 == 0)
                    ArStringPool::instance().collect();
                EXPECT_TRUE(a.equals(ArString(kTexts[(i + t) % 5])));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    const ArString alpha(u"alpha");
    EXPECT_EQ(ArStringPool::instance().entryCount(alpha.c_str()), 1);
}

} // namespace
