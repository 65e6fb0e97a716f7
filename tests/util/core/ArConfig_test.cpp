/*
 * Pins down how typed values are read from configuration nodes, and how nodes are found by a
 * slash-separated path. The tables of the child getters build a small tree per row through
 * withChild, read the child "v", and compare the answer with the expected columns. A null text in
 * those tables means that the child is absent, which has to give the default just as a null root
 * does. Where a range applies, the same row is read with and without clamping.
 */
#include "util/core/ArConfig.h"

#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

// A root "r" with one child "v" holding `text` (no child at all for null).
ArConfigNodePtr withChild(const char16_t* text)
{
    ArConfigNodePtr root(new ArConfigNode(u"r"));
    // An empty text still creates the child, so the tables can tell an empty "v" from a missing
    // one.
    if (text)
        root->getChild(u"v", true)->setText(text, false, true);
    return root;
}

TEST(ArConfigChildGetters, IntWithAndWithoutClamp)
{
    struct Case {
        const char16_t* text;
        int32_t plain;   // default 5, min 1, max 10, no clamp
        int32_t clamped; // the same with clamp
    };
    // Out of range means the default without clamp and the nearest bound with it: "0" gives 5 or
    // 1, "11" gives 5 or 10. A text without digits counts as 0, so "abc" clamps to 1, while an
    // empty text keeps 5 both ways. 99999999999 does not fit 32 bits and must end at the maximum,
    // not wrap round. "3x" yields its leading 3.
    const Case cases[] = {
        {nullptr, 5, 5}, {u"", 5, 5},     {u"0", 5, 1},   {u"11", 5, 10},          {u"7", 7, 7},
        {u"1", 1, 1},    {u"10", 10, 10}, {u"abc", 5, 1}, {u"99999999999", 5, 10}, {u"3x", 3, 3},
    };
    for (const Case& c : cases) {
        const ArConfigNodePtr root = withChild(c.text);
        const std::string label = c.text ? utf8(c.text) : "(missing)";
        EXPECT_EQ(ArConfig::getChildInt(root, u"v", 5, 1, 10, false), c.plain) << label;
        EXPECT_EQ(ArConfig::getChildInt(root, u"v", 5, 1, 10, true), c.clamped) << label;
        EXPECT_EQ(ArConfig::getChildValue(root, u"v", 5, 1, 10, true), c.clamped) << label;
    }
    // Without a root the default comes back, even with clamping on.
    EXPECT_EQ(ArConfig::getChildInt(ArConfigNodePtr(), u"v", 5, 1, 10, true), 5);
}

TEST(ArConfigChildGetters, UnsignedSixtyFourBits)
{
    struct Case {
        const char16_t* text;
        uint64_t plain;   // default 4096, min 128, max 65536, no clamp
        uint64_t clamped; // the same with clamp
    };
    // As an unsigned number -5 is 18446744073709551611, far above 65536, so it clamps to the
    // maximum and not to 128. The twenty-digit text is too large for 64 bits and must end there
    // too.
    const Case cases[] = {
        {nullptr, 4096, 4096},    {u"", 4096, 4096},
        {u"100", 4096, 128},      {u"100000", 4096, 65536},
        {u"8192", 8192, 8192},    {u"-5", 4096, 65536}, // the int64 stored unsigned
        {u"65536", 65536, 65536}, {u"99999999999999999999", 4096, 65536},
    };
    for (const Case& c : cases) {
        const ArConfigNodePtr root = withChild(c.text);
        const std::string label = c.text ? utf8(c.text) : "(missing)";
        EXPECT_EQ(ArConfig::getChildValue(root, u"v", uint64_t{4096}, uint64_t{128}, uint64_t{65536}, false),
                  c.plain)
            << label;
        EXPECT_EQ(ArConfig::getChildValue(root, u"v", uint64_t{4096}, uint64_t{128}, uint64_t{65536}, true),
                  c.clamped)
            << label;
    }
    // The whole unsigned range is reachable.
    EXPECT_EQ(
        ArConfig::getChildValue(withChild(u"5000000000"), u"v", uint64_t{0}, uint64_t{0}, UINT64_MAX, true),
        5000000000u);
}

TEST(ArConfigChildGetters, Double)
{
    struct Case {
        const char16_t* text;
        double plain;   // default 0.5, min 0.25, max 2, no clamp
        double clamped; // the same with clamp
    };
    // Reading stops at the comma, so "1,75" is 1.0. A NaN compares false with both bounds and
    // could slip through a plain range test, hence the default in both columns. Minus infinity is
    // ordered and clamps to 0.25.
    const Case cases[] = {{nullptr, 0.5, 0.5}, {u"", 0.5, 0.5},     {u"1.5", 1.5, 1.5}, {u"0.1", 0.5, 0.25},
                          {u"3e0", 0.5, 2.0},  {u"1,75", 1.0, 1.0}, {u"nan", 0.5, 0.5}, {u"-inf", 0.5, 0.25}};
    for (const Case& c : cases) {
        const ArConfigNodePtr root = withChild(c.text);
        const std::string label = c.text ? utf8(c.text) : "(missing)";
        // Exact comparison works here because the expected values are sums of powers of two.
        EXPECT_EQ(ArConfig::getChildDouble(root, u"v", 0.5, 0.25, 2.0, false), c.plain) << label;
        EXPECT_EQ(ArConfig::getChildDouble(root, u"v", 0.5, 0.25, 2.0, true), c.clamped) << label;
    }
}

TEST(ArConfigChildGetters, BoolKeepsTheDefaultForOtherWords)
{
    struct Case {
        const char16_t* text;
        bool whenDefaultTrue;
        bool whenDefaultFalse;
    };
    // Each row is asked with both defaults. Columns of true and false show that the default passed
    // through; equal columns show that the text decided.
    const Case cases[] = {{nullptr, true, false},   {u"", true, false},    {u"TRUE", true, true},
                          {u"False", false, false}, {u"yes", true, false}, {u"0", true, false}};
    for (const Case& c : cases) {
        const ArConfigNodePtr root = withChild(c.text);
        const std::string label = c.text ? utf8(c.text) : "(missing)";
        EXPECT_EQ(ArConfig::getChildBool(root, u"v", true), c.whenDefaultTrue) << label;
        EXPECT_EQ(ArConfig::getChildBool(root, u"v", false), c.whenDefaultFalse) << label;
    }
}

TEST(ArConfigChildGetters, StringsAndText)
{
    // The blanks around the word must be gone by the time it is read back.
    const ArConfigNodePtr root = withChild(u" value ");
    // This child exists without a text, unlike "missing", which is never created. getChildString
    // has to answer the default for both.
    root->getChild(u"empty", true);
    EXPECT_EQ(ArConfig::getChildText(root, u"v"), u"value");
    EXPECT_TRUE(ArConfig::getChildText(root, u"empty").isEmpty());
    EXPECT_TRUE(ArConfig::getChildText(ArConfigNodePtr(), u"v").isEmpty());
    EXPECT_EQ(ArConfig::getChildString(root, u"v", u"d"), u"value");
    EXPECT_EQ(ArConfig::getChildString(root, u"empty", u"d"), u"d");
    EXPECT_EQ(ArConfig::getChildString(root, u"missing", ArString(u"d")), u"d");
    EXPECT_EQ(ArConfig::getChildString(ArConfigNodePtr(), u"v", ArString(u"d")), u"d");
    EXPECT_TRUE(ArConfig::getChildString(root, u"missing", static_cast<const char16_t*>(nullptr)).isEmpty());

    // The marker text shows whether a call left the value alone: a null node and a node without
    // text must not clear it.
    ArString value = u"kept";
    ArConfig::getNodeText(nullptr, value);
    ArConfig::getNodeText(root->getChild(u"empty", false).get(), value);
    EXPECT_EQ(value, u"kept");
    ArConfig::getNodeText(root->getChild(u"v", false).get(), value);
    EXPECT_EQ(value, u"value");
}

TEST(ArConfigChildGetters, AttributeBool)
{
    struct Case {
        const char16_t* value; // null: absent
        bool result;
        bool out; // starting from true
    };
    // The result tells whether the attribute is there, not whether it was understood. A present
    // "yes" therefore returns true and sets out to false, where getChildBool would have kept its
    // default.
    const Case cases[] = {{nullptr, false, true},  {u"true", true, true}, {u"TRUE", true, true},
                          {u"false", true, false}, {u"yes", true, false}, {u"", true, false}};
    for (const Case& c : cases) {
        ArConfigNodePtr node(new ArConfigNode(u"n"));
        if (c.value)
            node->setAttribute(u"enabled", c.value);
        bool out = true;
        EXPECT_EQ(ArConfig::getAttributeBool(node, u"enabled", out), c.result)
            << (c.value ? utf8(c.value) : "-");
        EXPECT_EQ(out, c.out) << (c.value ? utf8(c.value) : "-");
    }
    bool out = true;
    EXPECT_FALSE(ArConfig::getAttributeBool(ArConfigNodePtr(), u"enabled", out));
    EXPECT_TRUE(out);
}

TEST(ArConfigFindPath, PiecesAndEmptyPieces)
{
    ArConfigNodePtr root(new ArConfigNode(u"r"));
    ArConfigNodePtr a = root->getChild(u"a", true);
    ArConfigNodePtr b = a->getChild(u"b", true);
    struct Case {
        const char16_t* path;
        ArConfigNode* expected;
    };
    // Empty pieces are skipped, so "" and "///" both name the root itself. Each piece goes down
    // one level with case respected: "A" finds nothing, and neither does "b", which is a
    // grandchild.
    const Case cases[] = {{u"", root.get()},  {u"///", root.get()}, {u"a", a.get()},
                          {u"a//b", b.get()}, {u"/a/b/", b.get()},  {u"a/b/c", nullptr},
                          {u"a/x", nullptr},  {u"A", nullptr},      {u"b", nullptr}};
    for (const Case& c : cases)
        EXPECT_EQ(ArConfig::findPath(root, c.path).get(), c.expected) << utf8(c.path);
    // Even the empty path needs a root to name.
    EXPECT_FALSE(ArConfig::findPath(ArConfigNodePtr(), u""));
    EXPECT_FALSE(ArConfig::findPath(ArConfigNodePtr(), u"a"));
}

TEST(ArConfigWords, AsciiCaseOnly)
{
    EXPECT_TRUE(ArConfig::isWord(u"TrUe", u"true"));
    EXPECT_TRUE(ArConfig::isWord(u"NO", u"no"));
    // The whole text has to match; neither a trailing blank nor a mere prefix will do.
    EXPECT_FALSE(ArConfig::isWord(u"no ", u"no"));
    EXPECT_FALSE(ArConfig::isWord(u"n", u"no"));
    // Unicode lowercasing turns U+212A into an ordinary k, so this fails if the comparison ever
    // folds more than ASCII.
    EXPECT_FALSE(ArConfig::isWord(u"\u212Aey", u"key")) << "the Kelvin sign is not a K here";
}

} // namespace
