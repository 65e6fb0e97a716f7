#include "util/core/ArConfigNode.h"

#include "tests/util/core/ReportCapture.h"
#include "util/core/ArConfig.h"
#include "util/core/ArUtf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

ArConfigNodePtr leaf(const char16_t* name, const char16_t* text)
{
    ArConfigNodePtr n(new ArConfigNode(name));
    n->setText(text, false, true);
    return n;
}

// The names of a node's children, in order.
std::vector<std::string> childNames(const ArConfigNode* node)
{
    std::vector<std::string> names;
    for (const ArConfigNode* c : node->children())
        names.push_back(utf8(c->name()));
    return names;
}

// ---- Typed getters ---------------------------------------------------------------------------

template <class T> struct GetterCase {
    const char16_t* text; // null: no node at all
    T expected;           // with the default below as the starting value
};

template <class T> void checkGetter(const std::vector<GetterCase<T>>& cases, T def)
{
    for (const GetterCase<T>& c : cases) {
        const ArConfigNodePtr node = c.text ? leaf(u"v", c.text) : ArConfigNodePtr();
        T value = def;
        node.getValue(value);
        EXPECT_EQ(value, c.expected) << "text \"" << (c.text ? utf8(c.text) : "(no node)") << "\"";
    }
}

TEST(ArConfigNodeGetters, Int32)
{
    checkGetter<int32_t>({{nullptr, 77},
                          {u"", 77},
                          {u"   ", 77},
                          {u"12abc", 12},
                          {u"abc", 0},
                          {u"  -7 ", -7},
                          {u"99999999999", std::numeric_limits<int32_t>::max()},
                          {u"-99999999999", std::numeric_limits<int32_t>::min()}},
                         77);
}

TEST(ArConfigNodeGetters, UInt32IsTheClampedInt32StoredUnsigned)
{
    checkGetter<uint32_t>(
        {{nullptr, 5u}, {u"", 5u}, {u"7", 7u}, {u"-1", 4294967295u}, {u"4294967295", 2147483647u}}, 5u);
}

TEST(ArConfigNodeGetters, Int64AndUInt64)
{
    checkGetter<int64_t>({{nullptr, 3},
                          {u"", 3},
                          {u"12x", 12},
                          {u"-5000000000", -5000000000LL},
                          {u"9223372036854775807", std::numeric_limits<int64_t>::max()},
                          {u"99999999999999999999", std::numeric_limits<int64_t>::max()}},
                         3);
    checkGetter<uint64_t>({{nullptr, 3u},
                           {u"5000000000", 5000000000ULL},
                           {u"-1", std::numeric_limits<uint64_t>::max()},
                           {u"18446744073709551615", 9223372036854775807ULL}},
                          3u);
}

TEST(ArConfigNodeGetters, FloatingPointReadsTheCLocale)
{
    checkGetter<double>(
        {{nullptr, 0.25}, {u"", 0.25}, {u"1.5", 1.5}, {u"1,5", 1.0}, {u"2e3", 2000.0}, {u"x", 0.0}}, 0.25);
    checkGetter<float>({{nullptr, 0.25f}, {u"-0.5", -0.5f}, {u"abc", 0.0f}}, 0.25f);
}

TEST(ArConfigNodeGetters, BoolAndString)
{
    checkGetter<bool>({{nullptr, true},
                       {u"", true},
                       {u"TRUE", true},
                       {u"tRuE", true},
                       {u"yes", false},
                       {u"false", false},
                       {u"1", false}},
                      true);
    checkGetter<bool>({{u"true", true}, {u"no", false}}, false);
    ArString s = u"default";
    ArConfigNodePtr().getValue(s);
    EXPECT_EQ(s, u"default");
    leaf(u"v", u"").getValue(s);
    EXPECT_EQ(s, u"default");
    leaf(u"v", u" text ").getValue(s);
    EXPECT_EQ(s, u"text");
}

TEST(ArConfigNodeGetters, HasTextAndAttributesThroughThePointer)
{
    EXPECT_FALSE(ArConfigNodePtr().hasText());
    EXPECT_FALSE(leaf(u"v", u"").hasText());
    EXPECT_TRUE(leaf(u"v", u"x").hasText());

    ArConfigNodePtr n = leaf(u"v", u"x");
    n->setAttribute(u"a", u"  spaced ..\\x ");
    ArString out = u"unchanged";
    EXPECT_FALSE(ArConfigNodePtr().getAttribute(u"a", out));
    EXPECT_FALSE(n.getAttribute(u"missing", out));
    EXPECT_EQ(out, u"unchanged");
    EXPECT_TRUE(n.getAttribute(u"a", out));
    EXPECT_EQ(out, u"  spaced ..\\x ") << "attribute values are neither trimmed nor checked for ..";
    n->getAttribute(out, u"missing");
    EXPECT_TRUE(out.isEmpty());
    n->setAttribute(u"a", u"second");
    n->getAttribute(out, u"a");
    EXPECT_EQ(out, u"second");
    EXPECT_EQ(n->attributes().size(), 1u);
}

// ---- Lookups -----------------------------------------------------------------------------------

TEST(ArConfigNodeLookups, NamesCompareExactly)
{
    ArConfigNodePtr root(new ArConfigNode(u"Server"));
    root->addChild(leaf(u"port", u"80").get());
    EXPECT_FALSE(ArConfigNodePtr(root, u"Port"));
    EXPECT_FALSE(root->getChild(u"Port", false));
    EXPECT_TRUE(ArConfigNodePtr(root.get(), u"port"));
    EXPECT_FALSE(ArConfigNodePtr(static_cast<const ArConfigNode*>(nullptr), u"port"));
    EXPECT_FALSE(ArConfigNodePtr(ArConfigNodePtr(), u"port"));

    // With create, the missing child is appended and returned; the existing one is found.
    ArConfigNodePtr made = root->getChild(u"Port", true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->parentNode(), root.get());
    EXPECT_EQ(childNames(root.get()), (std::vector<std::string>{"port", "Port"}));
    EXPECT_EQ(root->getChild(u"Port", true), made);
    EXPECT_EQ(root->children().size(), 2u);
}

TEST(ArConfigNodeLookups, ByTagAndNameValue)
{
    ArConfigNodePtr root(new ArConfigNode(u"Server"));
    for (const char16_t* name : {u"a", u"b"}) {
        ArConfigNodePtr v(new ArConfigNode(u"VHost"));
        v->setAttribute(u"name", name);
        root->addChild(v.get());
    }
    ArString name;
    root->getChild(u"VHost", u"b", false)->getAttribute(name, u"name");
    EXPECT_EQ(name, u"b");
    root->getChild(u"VHost", u"", false)->getAttribute(name, u"name");
    EXPECT_EQ(name, u"a") << "an empty name value takes the first child of the tag";
    EXPECT_FALSE(root->getChild(u"VHost", u"B", false)) << "name values compare exactly";

    ArConfigNodePtr made = root->getChild(u"VHost", u"c", true);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made.getAttribute(u"name", name));
    EXPECT_EQ(name, u"c");
    ArConfigNodePtr bare = root->getChild(u"Other", u"", true);
    EXPECT_TRUE(bare->attributes().empty());
    EXPECT_EQ(childNames(root.get()), (std::vector<std::string>{"VHost", "VHost", "VHost", "Other"}));

    const std::vector<ArConfigNode*> hosts = root->getChildren(u"VHost");
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[2], made.get());
    EXPECT_TRUE(ArConfig::getChildren(ArConfigNodePtr(), u"VHost").empty());
    EXPECT_EQ(ArConfig::getChildren(root, u"Other").size(), 1u);
}

// ---- setText -------------------------------------------------------------------------------------

struct SetTextCase {
    const char16_t* text;
    bool cdata;
    bool allowDotDot;
    bool ok;
    const char16_t* storedRaw; // raw and substituted text afterwards ("old" when refused)
    bool storedCData;
};

TEST(ArConfigNodeSetText, Table)
{
    const SetTextCase cases[] = {
        {u"  x \t\n", false, false, true, u"x", false},
        {u"a/../b", false, false, false, u"old", false},
        {u"a/../b", false, true, true, u"a/../b", false},
        {u"<![CDATA[a<b]]>", false, false, true, u"a<b", true},
        {u"  <![CDATA[ a<b ]]>  ", false, false, true, u" a<b ", true},
        {u"<![CDATA[]]>", false, false, true, u"", true},
        {u"<![CDATA[a]]>tail", false, true, false, u"old", false},
        {u"<![CDATA[a", false, true, false, u"old", false},
        // Closed at the end, but not well-formed as a whole.
        {u"<![CDATA[a]]>b<c]]>", false, true, false, u"old", false},
        {u"<![CDATA[a]]>x]]>", false, true, false, u"old", false},
        {u"<![CDATA[..]]>", false, false, false, u"old", false},
        {u"<![CDATA[x]]>", true, true, true, u"<![CDATA[x]]>", true},
        {u"plain", true, true, true, u"plain", true},
        // Only the white space of the "C" locale is trimmed.
        {u"\u3000x\u3000", false, true, true, u"\u3000x\u3000", false},
    };
    for (const SetTextCase& c : cases) {
        ArConfigNodePtr n = leaf(u"v", u"old");
        EXPECT_EQ(n->setText(c.text, c.cdata, c.allowDotDot), c.ok) << utf8(c.text);
        EXPECT_EQ(n->rawText(), c.storedRaw) << utf8(c.text);
        EXPECT_EQ(n->text(), c.storedRaw) << utf8(c.text);
        EXPECT_EQ(n->isCData(), c.storedCData) << utf8(c.text);
    }
}

TEST(ArConfigNodeSetText, RemovesChildrenEvenWhenRefused)
{
    ArConfigNodePtr n(new ArConfigNode(u"v"));
    ArConfigNodePtr child = leaf(u"c", u"1");
    n->addChild(child.get());
    EXPECT_FALSE(n->setText(u"..", false, false));
    EXPECT_FALSE(n->hasChildren());
    EXPECT_EQ(child->parentNode(), nullptr);
}

TEST(ArConfigNodeSetText, MarkupForm)
{
    ArString out;
    ArConfigNodePtr n = leaf(u"v", u"<![CDATA[a<b]]>");
    n->getText(out, true);
    EXPECT_EQ(out, u"<![CDATA[a<b]]>");
    n->getText(out, false);
    EXPECT_EQ(out, u"a<b");

    n->setText(u"a<b&\"c'>", false, true);
    n->getText(out, true);
    EXPECT_EQ(out, u"a&lt;b&amp;&quot;c&apos;&gt;");

    // A section end inside a CDATA text is split so that the markup stays well-formed.
    n->setText(u"x]]>y]]>", true, true);
    n->getText(out, true);
    EXPECT_EQ(out, u"<![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]>");
}

// ---- Children ------------------------------------------------------------------------------------

TEST(ArConfigNodeChildren, FirstChildEmptiesTheTextAndSetTextRemovesChildren)
{
    ArConfigNodePtr n = leaf(u"v", u"text");
    n->addChild(new ArConfigNode(u"c"));
    EXPECT_TRUE(n->text().isEmpty());
    EXPECT_TRUE(n->rawText().isEmpty());
    ASSERT_EQ(n->children().size(), 1u);
    n->setText(u"again", false, true);
    EXPECT_FALSE(n->hasChildren());
    EXPECT_EQ(n->text(), u"again");
}

TEST(ArConfigNodeChildren, IndexesAndDepths)
{
    struct Case {
        int index;
        std::vector<std::string> order;
    };
    const Case cases[] = {{7, {"a", "b", "c", "x"}},  {3, {"a", "b", "c", "x"}}, {-1, {"a", "b", "c", "x"}},
                          {-2, {"a", "b", "c", "x"}}, {0, {"x", "a", "b", "c"}}, {2, {"a", "b", "x", "c"}}};
    for (const Case& c : cases) {
        ArConfigNodePtr n(new ArConfigNode(u"v"));
        for (const char16_t* name : {u"a", u"b", u"c"})
            n->addChild(new ArConfigNode(name));
        n->addChild(new ArConfigNode(u"x"), c.index);
        EXPECT_EQ(childNames(n.get()), c.order) << "index " << c.index;
    }

    // A subtree moved below a node of depth 1 gets depths 2 and 3.
    ArConfigNodePtr root(new ArConfigNode(u"r"));
    ArConfigNodePtr mid = root->getChild(u"m", true);
    ArConfigNodePtr sub(new ArConfigNode(u"s"));
    ArConfigNodePtr deep = sub->getChild(u"d", true);
    EXPECT_EQ(deep->depth(), 1);
    mid->addChild(sub.get());
    EXPECT_EQ(mid->depth(), 1);
    EXPECT_EQ(sub->depth(), 2);
    EXPECT_EQ(deep->depth(), 3);
    EXPECT_EQ(sub->getParent(), mid);
    EXPECT_FALSE(root->getParent());
}

TEST(ArConfigNodeChildren, RefusesNodesThatWouldCorruptTheTree)
{
    ReportCapture capture;
    ArConfigNodePtr root(new ArConfigNode(u"r"));
    ArConfigNodePtr a = root->getChild(u"a", true);
    ArConfigNodePtr b = a->getChild(u"b", true);

    root->addChild(nullptr);
    root->addChild(root.get());
    EXPECT_EQ(capture.checkCount(), 0u) << "null and the node itself are ignored silently";

    root->addChild(b.get()); // already a child of a
    b->addChild(root.get()); // an ancestor: a cycle
    EXPECT_EQ(capture.checkCount(), 2u);
    EXPECT_EQ(childNames(root.get()), std::vector<std::string>{"a"});
    EXPECT_EQ(b->parentNode(), a.get());
    EXPECT_FALSE(b->hasChildren());
}

TEST(ArConfigNodeChildren, RemoveReleasesAndUnlinks)
{
    ArConfigNodePtr n(new ArConfigNode(u"v"));
    ArConfigNodePtr held = n->getChild(u"a", true);
    n->getChild(u"b", true);
    ArConfigNode* dropped = n->getChild(u"c", true).get(); // held by n alone
    EXPECT_EQ(held->getRefCount(), 2);

    EXPECT_TRUE(n->removeChild(held.get()));
    EXPECT_EQ(held->parentNode(), nullptr);
    EXPECT_EQ(held->getRefCount(), 1);
    EXPECT_FALSE(n->removeChild(held.get()));
    EXPECT_TRUE(n->removeChild(dropped)); // deleted here; AddressSanitizer sees any later use
    EXPECT_EQ(childNames(n.get()), std::vector<std::string>{"b"});

    // Children that outlive their parent are left without a dangling parent link.
    ArConfigNodePtr survivor = n->getChild(u"b", true);
    n.reset();
    EXPECT_EQ(survivor->parentNode(), nullptr);
    EXPECT_EQ(survivor->getRefCount(), 1);
}

// ---- Copying -------------------------------------------------------------------------------------

void noCallback(uint64_t) {}

ArConfigNodePtr sampleTree()
{
    ArConfigNodePtr root(new ArConfigNode(u"Server"));
    root->setAttribute(u"b", u"2");
    root->setAttribute(u"a", u"1");
    root->addCommentBefore(u" before ");
    root->addCommentAfter(u" after ");
    root->setChangeCallback(&noCallback, 42);
    ArConfigNodePtr host = root->getChild(u"VHost", u"x", true);
    host->getChild(u"Port", true)->setText(u"<![CDATA[81]]>", false, true);
    host->getChild(u"Name", true)->setText(u"n", false, true);
    return root;
}

void expectSameTree(const ArConfigNode* a, const ArConfigNode* b)
{
    ASSERT_NE(a, b);
    EXPECT_EQ(a->name(), b->name());
    EXPECT_EQ(a->text(), b->text());
    EXPECT_EQ(a->rawText(), b->rawText());
    EXPECT_EQ(a->isCData(), b->isCData());
    EXPECT_EQ(a->commentsBefore(), b->commentsBefore());
    EXPECT_EQ(a->commentsAfter(), b->commentsAfter());
    EXPECT_EQ(a->changeCallback(), b->changeCallback());
    EXPECT_EQ(a->userValue(), b->userValue());
    ASSERT_EQ(a->attributes().size(), b->attributes().size());
    for (auto ia = a->attributes().begin(), ib = b->attributes().begin(); ia != a->attributes().end();
         ++ia, ++ib) {
        EXPECT_EQ(ia->first, ib->first);
        EXPECT_EQ(ia->second.raw, ib->second.raw);
        EXPECT_EQ(ia->second.substituted, ib->second.substituted);
    }
    ASSERT_EQ(a->children().size(), b->children().size());
    for (size_t i = 0; i < a->children().size(); ++i) {
        EXPECT_EQ(b->children()[i]->parentNode(), b);
        EXPECT_EQ(b->children()[i]->depth(), b->depth() + 1);
        expectSameTree(a->children()[i], b->children()[i]);
    }
}

TEST(ArConfigNodeCopy, CloneIsDeepAndDetached)
{
    ArConfigNodePtr original = sampleTree();
    ArConfigNodePtr host = original->getChild(u"VHost", true);
    ArConfigNodePtr copy = ArConfig::cloneNode(host);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getRefCount(), 1);
    EXPECT_EQ(copy->parentNode(), nullptr);
    EXPECT_EQ(copy->depth(), 0);
    expectSameTree(host.get(), copy.get());

    copy->getChild(u"Port", true)->setText(u"99", false, true);
    EXPECT_EQ(ArConfig::getChildText(host, u"Port"), u"81");
    EXPECT_FALSE(ArConfig::cloneNode(ArConfigNodePtr()));

    ArConfigNode onStack(*original);
    expectSameTree(original.get(), &onStack);
    EXPECT_EQ(onStack.getRefCount(), 0);
}

TEST(ArConfigNodeCopy, CopyFromReplacesContentAndKeepsHolders)
{
    ArConfigNodePtr target = sampleTree();
    ArConfigNodePtr holder(new ArConfigNode(u"holder"));
    holder->addChild(target.get());
    ArConfigNodePtr source = leaf(u"Leaf", u"<![CDATA[t]]>");
    source->setAttribute(u"k", u"v");

    *target = *source;
    EXPECT_EQ(target->getRefCount(), 2);
    EXPECT_EQ(target->parentNode(), nullptr) << "a copy has no parent";
    EXPECT_EQ(target->name(), u"Leaf");
    EXPECT_FALSE(target->hasChildren());
    EXPECT_EQ(target->text(), u"t");
    EXPECT_TRUE(target->isCData());
    EXPECT_EQ(target->attributes().size(), 1u);
    EXPECT_EQ(target->changeCallback(), nullptr);
    EXPECT_TRUE(target->commentsBefore().empty());

    target->copyFrom(*target);
    EXPECT_EQ(target->text(), u"t");
}

TEST(ArConfigNodeCopy, CopyFromOwnDescendant)
{
    // The child is held by the node alone, so letting go of the children first would free it.
    ArConfigNodePtr root = sampleTree();
    ArConfigNode* host = root->children()[0];
    const ArConfigNodePtr expected = ArConfig::cloneNode(host);
    root->copyFrom(*host);
    expectSameTree(expected.get(), root.get());
}

TEST(ArConfigNodeOverride, ThroughAnAncestor)
{
    ArConfigNodePtr root(new ArConfigNode(u"r"));
    ArConfigNodePtr guarded = root->getChild(u"g", true);
    ArConfigNodePtr below = guarded->getChild(u"b", true)->getChild(u"c", true);
    ArConfigNodePtr open = root->getChild(u"o", true);
    EXPECT_TRUE(root->isOverridable());
    EXPECT_TRUE(below->isOverridable());

    struct Case {
        const char16_t* value;
        bool overridable;
    };
    for (const Case& c : {Case{u"NO", false}, Case{u"no", false}, Case{u"nO", false}, Case{u"yes", true},
                          Case{u"no ", true}, Case{u"", true}}) {
        guarded->setAttribute(u"override", c.value);
        EXPECT_EQ(below->isOverridable(), c.overridable) << utf8(c.value);
        EXPECT_EQ(guarded->isOverridable(), c.overridable) << utf8(c.value);
        EXPECT_TRUE(open->isOverridable());
    }
    root->setAttribute(u"override", u"No");
    EXPECT_FALSE(open->isOverridable());
}

TEST(ArConfigNodeChanging, SetNameKeepsEverythingElse)
{
    ArConfigNodePtr root = ArConfig::processString(u"<App><Old a=\"1\"><X>2</X></Old><Next/></App>");
    ASSERT_TRUE(root);
    ArConfigNodePtr old = root->getChild(u"Old", false);
    ASSERT_TRUE(old);
    old->setName(u"New");
    EXPECT_FALSE(root->getChild(u"Old", false));
    EXPECT_EQ(root->getChild(u"New", false).get(), old.get());
    EXPECT_EQ(childNames(root.get()), (std::vector<std::string>{"New", "Next"}));
    EXPECT_EQ(utf8(root->toXmlString()), "<App><New a=\"1\"><X>2</X></New><Next></Next></App>");
}

} // namespace
