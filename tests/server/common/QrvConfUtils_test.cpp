/*
 * Checks how pool settings are read from a ResourceLimits tree, corrected, and turned into memory,
 * segment and message pools. The trees are built in memory and handed to the reader directly, or
 * to the create functions, whose pools are then queried through their getters. The tests delete
 * the pools they receive. Besides the corrections, the cases fix when an output pointer is
 * cleared, when it is left as it was, and what an unknown pool type leads to.
 */
#include "server/common/QrvConfUtils.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArConfigNode.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Choice = QrvConfUtils::PoolChoice;
using Settings = QrvConfUtils::PoolSettings;

// A ResourceLimits element with one pool element `pool` holding `settings` (name, text), and
// an enable attribute when `enable` is not null.
ArConfigNodePtr resourceLimits(const char16_t* pool,
                               const std::vector<std::pair<const char16_t*, const char16_t*>>& settings,
                               const char16_t* enable = nullptr)
{
    // The tree is two levels deep, ResourceLimits and then the pool element, with the settings as
    // children of the latter. The reader gets the outer node and finds the pool element by its
    // type.
    ArConfigNodePtr root(new ArConfigNode(ArString(u"ResourceLimits")));
    ArConfigNodePtr element = root->getChild(ArString(pool), true);
    // A null `enable` leaves the attribute out altogether, which is a different case from an
    // attribute with some text.
    if (enable != nullptr)
        element->setAttribute(ArString(u"enable"), ArString(enable));
    for (const auto& [name, text] : settings)
        element->getChild(ArString(name), true)->setText(ArString(text), false, true);
    return root;
}

// Each row sets one key, and all other fields must keep their defaults. That catches a key that is
// stored in the wrong field as well as one that is corrected wrongly.
TEST(QrvConfUtils, TheReaderCorrectsEverySetting)
{
    const Settings d;
    struct Case {
        const char16_t* name;
        const char16_t* text;
        Choice choice;
        Settings expected;
    };
    // Copies the defaults and applies one change, so a row states only the field it expects to
    // differ.
    auto with = [&](auto change) {
        Settings s = d;
        change(s);
        return s;
    };
    // MaxCacheSize counts in steps of 1024000 bytes, and 0 is raised to 1. A value of 4194 gives
    // 4294656000, which still fits in 32 bits, while 5000 stops at 4294967295. MaxUnitSize counts
    // in steps of 1024. FreeRatio and GlobalRatio are pulled to the nearer bound of 0.1 to 0.9,
    // but a FreeMemRatio outside that range becomes 0.5. Zero units gives None, with the 0 still
    // stored.
    const Case cases[] = {
        {u"MaxCacheUnits", u"", Choice::Make, d},
        {u"MaxCacheUnits", u"500", Choice::Make, with([](Settings& s) { s.maxCacheUnits = 500; })},
        {u"MaxCacheUnits", u"0", Choice::None, with([](Settings& s) { s.maxCacheUnits = 0; })},
        {u"MaxCacheSize", u"0", Choice::Make, with([](Settings& s) { s.byteLimit = 1024000; })},
        {u"MaxCacheSize", u"3", Choice::Make, with([](Settings& s) { s.byteLimit = 3072000; })},
        {u"MaxCacheSize", u"4194", Choice::Make, with([](Settings& s) { s.byteLimit = 4294656000u; })},
        {u"MaxCacheSize", u"5000", Choice::Make, with([](Settings& s) { s.byteLimit = 4294967295u; })},
        {u"MaxUnitSize", u"0", Choice::Make, with([](Settings& s) { s.maxUnitSize = 1024; })},
        {u"MaxUnitSize", u"64", Choice::Make, with([](Settings& s) { s.maxUnitSize = 65536; })},
        {u"MaxUnitSize", u"-1", Choice::Make, with([](Settings& s) { s.maxUnitSize = 4294967295u; })},
        {u"MaxAge", u"0", Choice::Make, with([](Settings& s) { s.maxAge = 1; })},
        {u"MaxAge", u"77", Choice::Make, with([](Settings& s) { s.maxAge = 77; })},
        {u"UpdateInterval", u"100", Choice::Make, with([](Settings& s) { s.updateInterval = 1024; })},
        {u"UpdateInterval", u"1023", Choice::Make, with([](Settings& s) { s.updateInterval = 1024; })},
        {u"UpdateInterval", u"5000", Choice::Make, with([](Settings& s) { s.updateInterval = 5000; })},
        {u"FreeRatio", u"0.05", Choice::Make, with([](Settings& s) { s.freeRatio = 0.1f; })},
        {u"FreeRatio", u"0.95", Choice::Make, with([](Settings& s) { s.freeRatio = 0.9f; })},
        {u"FreeRatio", u"0.3", Choice::Make, with([](Settings& s) { s.freeRatio = 0.3f; })},
        {u"FreeRatio", u"nan", Choice::Make, with([](Settings& s) { s.freeRatio = 0.1f; })},
        {u"GlobalRatio", u"0", Choice::Make, with([](Settings& s) { s.globalRatio = 0.1f; })},
        {u"GlobalRatio", u"2", Choice::Make, with([](Settings& s) { s.globalRatio = 0.9f; })},
        {u"FreeMemRatio", u"0.95", Choice::Make, with([](Settings& s) { s.freeMemoryRatio = 0.5f; })},
        {u"FreeMemRatio", u"0.05", Choice::Make, with([](Settings& s) { s.freeMemoryRatio = 0.5f; })},
        {u"FreeMemRatio", u"0.9", Choice::Make, with([](Settings& s) { s.freeMemoryRatio = 0.9f; })},
        {u"FreeMemRatio", u"nan", Choice::Make, with([](Settings& s) { s.freeMemoryRatio = 0.5f; })},
    };
    for (const Case& c : cases) {
        // Adds the key and text to each failure message, since all rows run through the same
        // checks.
        SCOPED_TRACE(ArString(c.name).toUTF8().c_str() + std::string("=") +
                     ArString(c.text).toUTF8().c_str());
        // A fresh object for each row brings the defaults back, so nothing carries over from the
        // row before.
        Settings s;
        EXPECT_EQ(QrvConfUtils::readPoolSettings(resourceLimits(u"SmallMemPool", {{c.name, c.text}}),
                                                 arpool::kSmallMemPool, s),
                  c.choice);
        EXPECT_EQ(s.maxCacheUnits, c.expected.maxCacheUnits);
        EXPECT_EQ(s.byteLimit, c.expected.byteLimit);
        EXPECT_EQ(s.maxUnitSize, c.expected.maxUnitSize);
        EXPECT_EQ(s.maxAge, c.expected.maxAge);
        EXPECT_EQ(s.updateInterval, c.expected.updateInterval);
        // The ratios come from parsed text, so they are compared with a small tolerance and not
        // bit by bit.
        EXPECT_FLOAT_EQ(s.freeRatio, c.expected.freeRatio);
        EXPECT_FLOAT_EQ(s.globalRatio, c.expected.globalRatio);
        EXPECT_FLOAT_EQ(s.freeMemoryRatio, c.expected.freeMemoryRatio);
    }
}

TEST(QrvConfUtils, EachTypeReadsItsOwnElement)
{
    ArConfigNodePtr root(new ArConfigNode(ArString(u"ResourceLimits")));
    // The position in this array is the pool type number, so the order has to match the type
    // constants.
    const char16_t* names[] = {u"MessageCache", u"SmallMemPool", u"LargeMemPool", u"SegmentsPool"};
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(ArString(QrvConfUtils::poolElementName(type)), ArString(names[type]));
        // Each element gets its own age, 100 to 103, and all four are in the tree before any is
        // read. Reading the wrong element would then return a neighbour's number.
        root->getChild(ArString(names[type]), true)
            ->getChild(ArString(u"MaxAge"), true)
            ->setText(ArString::fromUInt(100 + type), false, true);
    }
    for (uint32_t type = 0; type < 4; ++type) {
        Settings s;
        ASSERT_EQ(QrvConfUtils::readPoolSettings(root, type, s), Choice::Make);
        EXPECT_EQ(s.maxAge, 100 + type);
    }
}

TEST(QrvConfUtils, PoolsAreMadeWithTheSettings)
{
    ArMemoryPool* small = nullptr;
    // All settings differ from the defaults, so a constructor argument in the wrong place shows in
    // one of the getters below.
    QrvConfUtils::createMemoryPool(resourceLimits(u"SmallMemPool", {{u"MaxCacheUnits", u"500"},
                                                                    {u"MaxCacheSize", u"2"},
                                                                    {u"MaxUnitSize", u"4"},
                                                                    {u"MaxAge", u"9"},
                                                                    {u"UpdateInterval", u"2048"},
                                                                    {u"FreeRatio", u"0.25"},
                                                                    {u"GlobalRatio", u"0.5"},
                                                                    {u"FreeMemRatio", u"0.75"}}),
                                   arpool::kSmallMemPool, small);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small->type(), arpool::kSmallMemPool);
    EXPECT_EQ(small->maximumCachedUnits(), 500u);
    // The configured 2 becomes 2 * 1024000 bytes, and the current limit of a new pool starts out
    // at the same figure.
    EXPECT_EQ(small->configuredByteLimit(), 2048000u);
    EXPECT_EQ(small->currentByteLimit(), 2048000u);
    EXPECT_EQ(small->maximumUnitSize(), 4096u);
    EXPECT_EQ(small->maximumAge(), 9u);
    EXPECT_EQ(small->updateInterval(), 2048u);
    // The pool keeps these two ratios in 1024ths: 0.25 * 1024 = 256 and 0.5 * 1024 = 512. The
    // free-memory ratio stays a float.
    EXPECT_EQ(small->freeRatio1024(), 256u);
    EXPECT_EQ(small->globalRatio1024(), 512u);
    EXPECT_FLOAT_EQ(small->freeMemoryRatio(), 0.75f);
    delete small;

    // No element at all: a pool with the defaults.
    ArSegmentsPool* segments = nullptr;
    // The defaults seen through the getters: 10240000 bytes is ten steps of 1024000, and 128 in
    // 1024ths is a free ratio of 0.125.
    QrvConfUtils::createSegmentsPool(ArConfigNodePtr(new ArConfigNode(ArString(u"ResourceLimits"))),
                                     arpool::kSegmentsPool, segments);
    ASSERT_NE(segments, nullptr);
    EXPECT_EQ(segments->maximumCachedUnits(), 16384u);
    EXPECT_EQ(segments->configuredByteLimit(), 10240000u);
    EXPECT_EQ(segments->maximumUnitSize(), 16384u);
    EXPECT_EQ(segments->freeRatio1024(), 128u);
    delete segments;

    ArMemoryPool* fromNothing = nullptr;
    // Even without a ResourceLimits node a pool is made; a missing configuration does not mean
    // disabled.
    QrvConfUtils::createMemoryPool(ArConfigNodePtr(), arpool::kLargeMemPool, fromNothing);
    ASSERT_NE(fromNothing, nullptr);
    delete fromNothing;

    // The message pool reads MessageCache, whatever the unit type.
    ArMemoryPool* messages = nullptr;
    QrvConfUtils::createMessagePool(resourceLimits(u"MessageCache", {{u"MaxCacheUnits", u"33"}}),
                                    arpool::kMessageCache, messages);
    ASSERT_NE(messages, nullptr);
    EXPECT_EQ(messages->type(), arpool::kMessageCache);
    EXPECT_EQ(messages->maximumCachedUnits(), 33u);
    delete messages;
}

TEST(QrvConfUtils, DisabledAndEmptyPoolsAreNotMade)
{
    // A real pool on the stack marks the caller's old value. The calls may overwrite the pointer
    // but must not delete what it points to.
    ArMemoryPool sentinel(arpool::kSmallMemPool, 1024, 1024, 1, 0.5f, 0.5f, 1, 1024, 0.5f);
    struct Case {
        const char16_t* enable;
        const char16_t* units;
        bool cleared; // the output became null; else it kept the caller's value
    };
    // "false" in any letter case clears the output, and it is checked before the units: "False"
    // with 0 units still clears it. "no" does not count as false, so that row goes on to the zero
    // units, which make no pool and leave the pointer alone.
    const Case cases[] = {
        {u"false", u"100", true}, {u"FALSE", u"100", true}, {u"False", u"0", true},
        {u"no", u"0", false},     {nullptr, u"0", false},
    };
    for (const Case& c : cases) {
        ArMemoryPool* out = &sentinel;
        QrvConfUtils::createMemoryPool(
            resourceLimits(u"LargeMemPool", {{u"MaxCacheUnits", c.units}}, c.enable), arpool::kLargeMemPool,
            out);
        // The two outcomes matter to callers: after zero units, an output that was not null
        // beforehand still holds the old pool.
        EXPECT_EQ(out, c.cleared ? nullptr : &sentinel);
    }
    // enable with any other value reads on.
    ArMemoryPool* on = nullptr;
    // The element has no settings of its own here, so the pool is built from the defaults.
    QrvConfUtils::createMemoryPool(resourceLimits(u"LargeMemPool", {}, u"true"), arpool::kLargeMemPool, on);
    EXPECT_NE(on, nullptr);
    delete on;
}

// Type 4 is the first number past the four known ones, 0 to 3.
TEST(QrvConfUtils, AnUnknownTypeIsAFailedCheckAndMakesNoPool)
{
    // The capture has to exist before the call, so that the failed check is recorded there.
    ReportCapture capture;
    ArMemoryPool* out = nullptr;
    QrvConfUtils::createMemoryPool(resourceLimits(u"SmallMemPool", {}), 4, out);
    EXPECT_EQ(out, nullptr);
    // An ASSERT, because the next line reads the first entry and needs it to exist. The count is
    // taken before poolElementName is called with the bad type, so it covers the create call
    // alone.
    ASSERT_EQ(capture.checkCount(), 1u);
    // Searches for a part of the path, since the recorded file name may carry a build folder in
    // front and an extension behind.
    EXPECT_NE(capture.checks()[0].file.find("server/common/QrvConfUtils"), std::string::npos);
    EXPECT_EQ(QrvConfUtils::poolElementName(4), nullptr);
}

} // namespace
