// The thread, socket and bounded-integer readers of QrvConfUtils, over a fake root lookup.
#include "server/common/QrvConfUtils.h"

#include "util/core/ArConfigNode.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Settings = std::vector<std::pair<const char16_t*, const char16_t*>>;

// The root's rule over one ResourceLimits tree: the HttpCache child first, then the node's own
// child; a null node stands for the tree itself. Four processors.
struct FakeRoot {
    // The lookup is passed as a plain function pointer and has no object to read from, so the tree
    // is held in a static. TearDown resets it, otherwise one test's limits would show up in the
    // next.
    static ArConfigNodePtr& limits()
    {
        static ArConfigNodePtr node;
        return node;
    }
    static bool lookup(const ArConfigNodePtr& node, const ArString& key, ArString& out)
    {
        const ArConfigNodePtr base = node ? node : limits();
        // The own child is asked only when the HttpCache child gave no text, so an empty per-type
        // entry does not hide the general one. Most trees here have no HttpCache, and the nested
        // handles have to cope with that.
        ArConfigNodePtr(ArConfigNodePtr(base, ArString(u"HttpCache")), key).getValue(out);
        if (out.isEmpty())
            ArConfigNodePtr(base, key).getValue(out);
        return !out.isEmpty();
    }
    // A fixed count keeps the expected numbers the same on every machine: a setting of -2 becomes
    // 2 * 4 = 8 threads.
    static int processors() { return 4; }
};

class QrvConfUtilsSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_previous = QrvConfUtils::setSettingSource({&FakeRoot::lookup, &FakeRoot::processors, nullptr});
    }
    void TearDown() override
    {
        QrvConfUtils::setSettingSource(m_previous);
        FakeRoot::limits().reset();
    }

    // A ResourceLimits-like element with the settings as children (and a HttpCache child
    // holding `perType`).
    static ArConfigNodePtr node(const Settings& settings, const Settings& perType = {})
    {
        // The root's own name plays no part in the lookup, which goes by child names only.
        ArConfigNodePtr root(new ArConfigNode(ArString(u"Protocol")));
        for (const auto& [name, text] : settings)
            root->getChild(ArString(name), true)->setText(ArString(text), false, true);
        // Without per-type settings no HttpCache element is made, so those tests also cover the
        // lookup in a tree that lacks it.
        if (!perType.empty()) {
            ArConfigNodePtr type = root->getChild(ArString(u"HttpCache"), true);
            for (const auto& [name, text] : perType)
                type->getChild(ArString(name), true)->setText(ArString(text), false, true);
        }
        return root;
    }

private:
    QrvConfUtils::SettingSource m_previous;
};

// The ten outputs of readThreadSettings in their argument order.
struct Threads {
    int minIO, maxIO, numCR, minConn, maxConn, queue, gc, table, buckets, poll;
    bool operator==(const Threads&) const = default;
};

// Lets a failed comparison print the whole row in readable form, which matters when ten numbers
// are compared at once.
std::ostream& operator<<(std::ostream& os, const Threads& t)
{
    return os << t.minIO << "/" << t.maxIO << " cr " << t.numCR << " conn " << t.minConn << "/" << t.maxConn
              << " q " << t.queue << " gc " << t.gc << " table " << t.table << " buckets " << t.buckets
              << " poll " << t.poll;
}

// The values passed in serve as the defaults and are then overwritten with the results. Taking the
// struct by value leaves the caller's row unchanged.
Threads readThreads(const ArConfigNodePtr& n, Threads t)
{
    QrvConfUtils::readThreadSettings(n, &t.minIO, &t.maxIO, &t.numCR, &t.minConn, &t.maxConn, &t.queue, &t.gc,
                                     &t.table, &t.buckets, &t.poll);
    return t;
}

// A negative thread count is a multiple of the processor count, and afterwards the minimum is
// lowered to the maximum where it exceeds it. With four processors, MinIOThreads -2 becomes 8: it
// stays 8 under a maximum of 16 but drops to 6 under a maximum of 6.
TEST_F(QrvConfUtilsSettings, ThreadSettingsTable)
{
    // The defaults differ from each other, so a value written to the wrong output shows up in the
    // comparison.
    const Threads d{1, 2, 3, 4, 5, 6, 10, 7, 8, 9};
    // The pool interval goes in as minutes and comes out as milliseconds: 10 * 60000 = 600000. The
    // default is converted too, even when the key is absent.
    const Threads dOut{1, 2, 3, 4, 5, 6, 600000, 7, 8, 9};
    struct Case {
        // Zero keeps the default for the I/O and poll threads, yet is a real value for the queue
        // and table sizes. The queue size also takes -5 as it stands, while -1 keeps its default.
        // A default of 0 for NumCRThreads switches that key off, so a configured 12 is ignored.
        Settings settings;
        Threads in, out;
    } cases[] = {
        {{}, d, dOut}, // ThreadPoolGC absent: the default turned into ms
        {{{u"MinIOThreads", u"-2"}, {u"MaxIOThreads", u"16"}}, d, {8, 16, 3, 4, 5, 6, 600000, 7, 8, 9}},
        {{{u"MinIOThreads", u"-2"}, {u"MaxIOThreads", u"6"}}, d, {6, 6, 3, 4, 5, 6, 600000, 7, 8, 9}},
        {{{u"MinIOThreads", u"0"}, {u"MaxIOThreads", u"0"}}, d, dOut},
        {{{u"MaxIOThreads", u"-1"}}, d, {1, 4, 3, 4, 5, 6, 600000, 7, 8, 9}},
        {{{u"PollThreads", u"-3"}}, d, {1, 2, 3, 4, 5, 6, 600000, 7, 8, -3}}, // not scaled
        {{{u"PollThreads", u"0"}}, d, dOut},
        {{{u"NumCRThreads", u"-1"}}, d, {1, 2, 4, 4, 5, 6, 600000, 7, 8, 9}},
        {{{u"NumCRThreads", u"12"}}, {1, 2, 0, 4, 5, 6, 10, 7, 8, 9}, {1, 2, 0, 4, 5, 6, 600000, 7, 8, 9}},
        {{{u"MaxConnectionQueueSize", u"0"}}, d, {1, 2, 3, 4, 5, 0, 600000, 7, 8, 9}},
        {{{u"MaxConnectionQueueSize", u"-1"}}, d, dOut},
        {{{u"MaxConnectionQueueSize", u"-5"}}, d, {1, 2, 3, 4, 5, -5, 600000, 7, 8, 9}},
        {{{u"MinConnectionThreads", u"20"}, {u"MaxConnectionThreads", u"-2"}},
         d,
         {1, 2, 3, 8, 8, 6, 600000, 7, 8, 9}},
        {{{u"ThreadPoolGC", u"2"}}, d, {1, 2, 3, 4, 5, 6, 120000, 7, 8, 9}},
        {{{u"ThreadPoolGC", u"0"}}, d, dOut},
        {{{u"ThreadPoolGC", u"-4"}}, d, dOut},
        // With no minimum of connection threads none of the four connection keys is read.
        {{{u"MinConnectionThreads", u"3"},
          {u"MaxConnectionThreads", u"9"},
          {u"MaxConnectionQueueSize", u"0"},
          {u"ThreadPoolGC", u"1"}},
         {1, 2, 3, 0, 5, 6, 10, 7, 8, 9},
         {1, 2, 3, 0, 5, 6, 600000, 7, 8, 9}},
        {{{u"SocketTableSize", u"0"}, {u"SocketOverflowBuckets", u"0"}},
         d,
         {1, 2, 3, 4, 5, 6, 600000, 0, 8, 9}},
        {{{u"SocketTableSize", u"-1"}, {u"SocketOverflowBuckets", u"64"}},
         d,
         {1, 2, 3, 4, 5, 6, 600000, 7, 64, 9}},
        {{{u"MinIOThreads", u"12abc"}}, d, {2, 2, 3, 4, 5, 6, 600000, 7, 8, 9}}, // toInt, then min <= max
        // Products that leave the int range saturate instead of overflowing.
        {{{u"MinIOThreads", u"-2147483648"}, {u"MaxIOThreads", u"-1000000000"}},
         d,
         {INT_MAX, INT_MAX, 3, 4, 5, 6, 600000, 7, 8, 9}},
        {{{u"ThreadPoolGC", u"100000"}}, d, {1, 2, 3, 4, 5, 6, INT_MAX, 7, 8, 9}},
    };
    // The index in the message is the only link back to the table row, so it has to count from the
    // first row.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(readThreads(node(cases[i].settings), cases[i].in), cases[i].out) << "case " << i;
}

TEST_F(QrvConfUtilsSettings, ThreadSettingsWithoutNodeOnlyScale)
{
    // The tree holds a MinIOThreads of 7 that must not appear in the result: with a null node the
    // thread reader does not turn to the root's limits.
    FakeRoot::limits() = node({{u"MinIOThreads", u"7"}});
    // Only the passed values are processed: -1 and -3 become 4 and 12. The connection minimum of
    // -2 first becomes 8 and is then lowered to its maximum of 0.
    EXPECT_EQ(readThreads(ArConfigNodePtr(), {-1, -3, 0, -2, 0, 6, 10, 7, 8, 9}),
              (Threads{4, 12, 0, 0, 0, 6, 600000, 7, 8, 9}));
    // pollThreads may be null.
    int minIO = 1, maxIO = 2, cr = 0, minC = 0, maxC = 0, q = 0, gc = 1, table = 0, buckets = 1;
    QrvConfUtils::readThreadSettings(node({{u"PollThreads", u"3"}}), &minIO, &maxIO, &cr, &minC, &maxC, &q,
                                     &gc, &table, &buckets, nullptr);
    EXPECT_EQ(gc, 60000);
}

// The per-type 3 beats the general 5 for the minimum. The maximum has no per-type entry and falls
// back to the general 9, so the choice is made key by key.
TEST_F(QrvConfUtilsSettings, ThePerTypeChildWins)
{
    const Threads t =
        readThreads(node({{u"MinIOThreads", u"5"}, {u"MaxIOThreads", u"9"}}, {{u"MinIOThreads", u"3"}}),
                    {1, 2, 3, 4, 5, 6, 10, 7, 8, 9});
    EXPECT_EQ(t.minIO, 3);
    EXPECT_EQ(t.maxIO, 9);
}

// A lookup that hands its text on as it is, as a root whose texts were not trimmed would.
struct RawText {
    // A static slot again, because the lookup is a plain function. A null pointer and an empty
    // text both end as "not found".
    static const char16_t*& text()
    {
        static const char16_t* t = nullptr;
        return t;
    }
    static bool lookup(const ArConfigNodePtr&, const ArString&, ArString& out)
    {
        out = text();
        return !out.isEmpty();
    }
};

// The whole text has to be a number, unlike in the thread settings, where "12abc" is still read.
// Blanks, hex notation and trailing letters all lead to the default.
TEST_F(QrvConfUtilsSettings, IntRangeIsStrict)
{
    // This replaces the fixture's source for part of the test. It has to be put back before the
    // last check, which reads through FakeRoot again.
    const auto previous = QrvConfUtils::setSettingSource({&RawText::lookup, nullptr, nullptr});
    struct Case {
        // A number outside the range gives the default and is not moved to the nearest bound: "0"
        // and "-5" yield 4096, not 1. The value 2147483647 is the last one accepted, and one more
        // falls back.
        const char16_t* text; // null: absent
        int expected;
    } cases[] = {
        {nullptr, 4096},
        {u"", 4096},
        {u"0", 4096},
        {u"abc", 4096},
        {u" 8192", 4096},
        {u"8192 ", 4096},
        {u"8 192", 4096},
        {u"0x20", 4096},
        {u"65536", 65536},
        {u"+77", 77},
        {u"-", 4096},
        {u"1", 1},
        {u"2147483647", 2147483647},
        {u"2147483648", 4096},
        {u"99999999999999999999", 4096},
        {u"-5", 4096},
        {u"12abc", 4096},
    };
    for (const Case& c : cases) {
        RawText::text() = c.text;
        EXPECT_EQ(QrvConfUtils::readConfigIntRange(ArConfigNodePtr(), u"SocketSndBuf", 4096, 1, 0x7FFFFFFF),
                  c.expected)
            << (c.text ? std::string(ArString(c.text).toUTF8().c_str()) : "absent");
    }
    // The lowest int has to be read without overflow, since its positive counterpart does not fit
    // in an int.
    RawText::text() = u"-2147483648";
    EXPECT_EQ(QrvConfUtils::readConfigIntRange(ArConfigNodePtr(), u"K", 3, INT_MIN, 0), INT_MIN);
    RawText::text() = nullptr;
    QrvConfUtils::setSettingSource(previous);

    // A null node reads Server/ResourceLimits through the root.
    FakeRoot::limits() = node({{u"K", u"42"}});
    EXPECT_EQ(QrvConfUtils::readConfigIntRange(ArConfigNodePtr(), u"K", 3, 0, 100), 42);
}

// A bad buffer size keeps the caller's value, while a bad DiffServ value becomes 0. The 300 lies
// above the 8-bit range and must give 0, not the 44 that cutting it to a byte would leave.
TEST_F(QrvConfUtilsSettings, SocketOptions)
{
    struct Case {
        Settings settings;
        int snd, rcv;
        uint8_t diffServ, mask;
    } cases[] = {
        {{}, 100, 200, 0, 0},
        {{{u"SocketSndBuf", u"65536"}, {u"SocketRcvBuf", u"0"}}, 65536, 200, 0, 0},
        {{{u"SocketSndBuf", u"8 192"}, {u"SocketRcvBuf", u"abc"}}, 100, 200, 0, 0},
        {{{u"DiffServ", u"300"}, {u"DiffServMask", u"255"}}, 100, 200, 0, 255},
        {{{u"DiffServ", u"46"}, {u"DiffServMask", u"-1"}}, 100, 200, 46, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The variables are set anew for each row, so a value read in one case cannot pass for a
        // kept default in the next.
        int snd = 100, rcv = 200;
        uint8_t diffServ = 9, mask = 9; // the defaults are 0, not the caller's values
        QrvConfUtils::readSocketOptions(node(cases[i].settings), &snd, &rcv, &diffServ, &mask);
        EXPECT_EQ(snd, cases[i].snd) << i;
        EXPECT_EQ(rcv, cases[i].rcv) << i;
        EXPECT_EQ(diffServ, cases[i].diffServ) << i;
        EXPECT_EQ(mask, cases[i].mask) << i;
    }
}

// With an empty source the reader falls back to the node's own child and to a processor count of
// its own, which must be at least 1.
TEST(QrvConfUtilsSource, WithoutASourceTheNodeItselfIsRead)
{
    const auto previous = QrvConfUtils::setSettingSource({});
    ArConfigNodePtr n(new ArConfigNode(ArString(u"Protocol")));
    n->getChild(ArString(u"K"), true)->setText(ArString(u"5"), false, true);
    // The old text shows that the output is written in both cases: replaced by "5" on success and
    // cleared when the null node makes the call fail.
    ArString out(u"stale");
    EXPECT_TRUE(QrvConfUtils::getConfigString(n, ArString(u"K"), out));
    EXPECT_EQ(out, ArString(u"5"));
    EXPECT_FALSE(QrvConfUtils::getConfigString(ArConfigNodePtr(), ArString(u"K"), out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_GE(QrvConfUtils::getProcessorCount(), 1);
    QrvConfUtils::setSettingSource(previous);
}

} // namespace
