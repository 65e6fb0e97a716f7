/*
 * Merges and edits configuration trees and compares the results, mostly as short strings made by
 * render(). ArConfig::merge() builds a new tree from a base and an override, mergeFrom() changes
 * the node it is called on, and setPathValue() edits one place and calls the nearest change
 * callback. That callback is a plain function, so the tests talk to it through globals, which the
 * fixture resets before each test. An `override` attribute of "no", in any letter case, protects a
 * node and what lies below it from merge() and setPathValue().
 */
#include "util/core/ArConfig.h"

#include "tests/util/core/ConfigTestFolder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A compact form of a tree for comparisons: Name[attr=value ...]{children} or Name="text".
std::string render(const ArConfigNode* n)
{
    if (!n)
        return "null";
    std::string out = utf8Of(n->name());
    if (!n->attributes().empty()) {
        out += "[";
        const char* sep = "";
        // Attributes appear in the container's order and not in the order they were set: `extra`,
        // which a merge adds last, is printed ahead of `name`.
        for (const auto& [name, value] : n->attributes()) {
            out += sep + utf8Of(name) + "=" + utf8Of(value.substituted);
            sep = " ";
        }
        out += "]";
    }
    // A node with children is printed without its own text, and one with neither is just its name,
    // as in "Server{A}".
    if (n->hasChildren()) {
        out += "{";
        const char* sep = "";
        for (const ArConfigNode* c : n->children()) {
            out += sep + render(c);
            sep = ",";
        }
        out += "}";
    } else if (!n->text().isEmpty()) {
        out += "=" + utf8Of(n->text());
    }
    return out;
}

std::string render(const ArConfigNodePtr& n)
{
    return render(n.get());
}

ArConfigNodePtr xml(const char* text)
{
    ArConfigNodePtr tree = ArConfig::processString(ArString(text));
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns one. After a failure the caller gets the null tree, which render() accepts.
    EXPECT_TRUE(tree) << text;
    return tree;
}

// ---- merge ---------------------------------------------------------------------------------------

struct MergeCase {
    const char* label;
    const char* base; // null: no base tree
    const char* over; // null: no override tree
    // What render() gives for kMergeReplace, and below it for kMergeAddOnly; "null" stands for a
    // merge without a result.
    std::string replaced;
    std::string addOnly;
};

TEST(ArConfigMerge, Table)
{
    // An override leaf removes all base children of its name and name value and is then appended:
    // Port 1, Port 2 and A merged with Port 3 give {A=a,Port=3}. In add-only mode such a leaf is
    // dropped if a match exists. An element with children is merged in place instead, so VHost
    // stays ahead of Tail, and its attributes are set in both modes. Root names may differ in
    // case, as server and Server do, but Logger and Server give null.
    const MergeCase cases[] = {
        {"leaf replaced, lands last", "<Server><Port>80</Port><A>1</A></Server>",
         "<Server><Port>81</Port></Server>", "Server{A=1,Port=81}", "Server{Port=80,A=1}"},
        {"protected leaf", R"(<Server><Port override="no">80</Port><A>1</A></Server>)",
         "<Server><Port>81</Port></Server>", "Server{Port[override=no]=80,A=1}",
         "Server{Port[override=no]=80,A=1}"},
        {"protected root", R"(<Server override="NO"><Port>80</Port></Server>)",
         "<Server><Port>81</Port></Server>", "Server[override=NO]{Port=80}", "Server[override=NO]{Port=80}"},
        {"missing leaf added", "<Server><Port>80</Port></Server>", "<Server><New>x</New></Server>",
         "Server{Port=80,New=x}", "Server{Port=80,New=x}"},
        {"missing subtree added", "<Server><Port>80</Port></Server>", "<Server><X><Y>1</Y></X></Server>",
         "Server{Port=80,X{Y=1}}", "Server{Port=80,X{Y=1}}"},
        {"leaf matches name value ignoring case",
         R"(<Server><VHost name="a">1</VHost><VHost name="b">2</VHost></Server>)",
         R"(<Server><VHost name="A">3</VHost></Server>)", "Server{VHost[name=b]=2,VHost[name=A]=3}",
         "Server{VHost[name=a]=1,VHost[name=b]=2,VHost[name=A]=3}"},
        {"element with children looks its name value up exactly",
         R"(<Server><VHost name="a">1</VHost><VHost name="b">2</VHost></Server>)",
         R"(<Server><VHost name="A"><Port>1</Port></VHost></Server>)",
         "Server{VHost[name=a]=1,VHost[name=b]=2,VHost[name=A]{Port=1}}",
         "Server{VHost[name=a]=1,VHost[name=b]=2,VHost[name=A]{Port=1}}"},
        {"nested merge sets attributes",
         R"(<Server><VHost name="a"><Port>80</Port><Name>n</Name></VHost><Tail>t</Tail></Server>)",
         R"(<Server><VHost name="a" extra="1"><Port>81</Port><Add>y</Add></VHost></Server>)",
         "Server{VHost[extra=1 name=a]{Name=n,Port=81,Add=y},Tail=t}",
         "Server{VHost[extra=1 name=a]{Port=80,Name=n,Add=y},Tail=t}"},
        {"protection below, attributes set in both modes",
         R"(<Server><VHost name="a" override="no"><Port>80</Port></VHost></Server>)",
         R"(<Server><VHost name="a" extra="1"><Port>81</Port></VHost></Server>)",
         "Server{VHost[extra=1 name=a override=no]{Port=80}}",
         "Server{VHost[extra=1 name=a override=no]{Port=80}}"},
        {"every base child of the name and value gives way",
         "<Server><Port>1</Port><Port>2</Port><A>a</A></Server>", "<Server><Port>3</Port></Server>",
         "Server{A=a,Port=3}", "Server{Port=1,Port=2,A=a}"},
        {"override root's own attributes and text unused", "<Server><Port>80</Port></Server>",
         R"(<server x="1"></server>)", "Server{Port=80}", "Server{Port=80}"},
        {"root names differ", "<Server><Port>80</Port></Server>", "<Logger><Port>81</Port></Logger>", "null",
         "null"},
        {"no override tree", "<Server><Port>80</Port></Server>", nullptr, "Server{Port=80}",
         "Server{Port=80}"},
        {"no base tree", nullptr, "<Server><Port>81</Port></Server>", "null", "null"},
    };
    for (const MergeCase& c : cases) {
        const ArConfigNodePtr base = c.base ? xml(c.base) : ArConfigNodePtr();
        const ArConfigNodePtr over = c.over ? xml(c.over) : ArConfigNodePtr();
        // Rendered before the merges, because neither input may change and all three calls below
        // share the same two trees.
        const std::string baseBefore = render(base), overBefore = render(over);
        const ArConfigNodePtr replaced = ArConfig::merge(base, over, ArConfig::kMergeReplace);
        const ArConfigNodePtr addOnly = ArConfig::merge(base, over, ArConfig::kMergeAddOnly);
        EXPECT_EQ(render(replaced), c.replaced) << c.label;
        EXPECT_EQ(render(addOnly), c.addOnly) << c.label;
        EXPECT_EQ(render(ArConfig::merge(base, over, 7)), c.addOnly)
            << c.label << ": any mode but 0 adds only";
        EXPECT_EQ(render(base), baseBefore) << c.label;
        EXPECT_EQ(render(over), overBefore) << c.label;
        if (replaced) {
            EXPECT_NE(replaced, base) << c.label << ": the result is a new tree";
            // The returned handle is the only holder, so the new tree is not tied to either input.
            EXPECT_EQ(replaced->getRefCount(), 1) << c.label;
        }
    }
}

TEST(ArConfigMerge, Files)
{
    ConfigTestFolder folder;
    ASSERT_FALSE(folder.root().empty());
    folder.write("Base.xml", "<Server><Root>../data</Root><Port>80</Port></Server>");
    folder.write("Over.xml", "<Server><Port>81</Port></Server>");
    const ArString base = folder.path("Base.xml"), over = folder.path("Over.xml");
    EXPECT_EQ(render(ArConfig::mergeFiles(base, over, ArConfig::kMergeReplace)),
              "Server{Root=../data,Port=81}")
        << "texts may hold .. in merged files";
    // A missing override file counts as an empty override and gives the base alone. A missing base
    // file gives null, even if the override exists.
    EXPECT_EQ(render(ArConfig::mergeFiles(base, folder.path("Missing.xml"), 0)),
              "Server{Root=../data,Port=80}");
    EXPECT_FALSE(ArConfig::mergeFiles(folder.path("Missing.xml"), over, 0));
}

// ---- splitNameValue -------------------------------------------------------------------------------

TEST(ArConfigMerge, SplitNameValue)
{
    struct Case {
        const char16_t* text;
        const char16_t* name;
        const char16_t* value;
    };
    // The first colon splits, so "a:b:c" gives "a" and "b:c". Without a colon the whole text is
    // the name.
    const Case cases[] = {{u"a:b:c", u"a", u"b:c"},
                          {u"abc", u"abc", u""},
                          {u":x", u"", u"x"},
                          {u"a:", u"a", u""},
                          {u"", u"", u""}};
    for (const Case& c : cases) {
        // Both outputs start with old content, so an empty result must have been written by the
        // call and not merely left over.
        ArString name = u"old", value = u"old";
        ArConfig::splitNameValue(c.text, name, value);
        EXPECT_EQ(name, c.name) << utf8Of(c.text);
        EXPECT_EQ(value, c.value) << utf8Of(c.text);
    }
    ArString text = u"VHost:a", value;
    // The text is also the output for the name. The value must be taken out before the name
    // overwrites it, or the "a" behind the colon would be lost.
    ArConfig::splitNameValue(text, text, value);
    EXPECT_EQ(text, u"VHost");
    EXPECT_EQ(value, u"a");
}

// ---- setPathValue ---------------------------------------------------------------------------------

struct Notice {
    // A snapshot taken inside the callback, because the flags of the target change again before
    // setPathValue() returns. Both flags are false when no target is set.
    uint64_t user;
    bool targetChanging;
    bool targetRemoved;
};
std::vector<Notice> g_notices;
// Owns nothing; the test that sets it has to hold the node itself while callbacks can run.
ArConfigNode* g_target = nullptr;
ArConfigNodePtr* g_dropOnNotice = nullptr;

void onChange(uint64_t user)
{
    // The notice is recorded before the handle is dropped, since dropping it can free the target.
    g_notices.push_back(Notice{user, g_target && g_target->isChanging(), g_target && g_target->isRemoved()});
    if (g_dropOnNotice)
        g_dropOnNotice->reset();
}

class ArConfigPathValue : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_notices.clear();
        g_target = nullptr;
        g_dropOnNotice = nullptr;
        m_root = xml(R"(<Server><A><B>1</B><C>2</C></A></Server>)");
        // The number passed here comes back as `user`, so 1 in a notice means the root's callback
        // ran and 2 the one on A.
        m_root->setChangeCallback(&onChange, 1);
        m_a = m_root->getChild(u"A", false);
    }
    ArConfigNodePtr m_root, m_a;
};

TEST_F(ArConfigPathValue, EmptyValueRemovesAfterTheNearestCallback)
{
    m_a->setChangeCallback(&onChange, 2);
    // This handle keeps B alive after its removal, so the callback and the checks below can still
    // look at it.
    ArConfigNodePtr b = m_a->getChild(u"B", false);
    g_target = b.get();
    EXPECT_TRUE(m_root.setPathValue({u"A", u"B"}, u""));
    ASSERT_EQ(g_notices.size(), 1u) << "only the nearest callback runs";
    EXPECT_EQ(g_notices[0].user, 2u);
    EXPECT_TRUE(g_notices[0].targetChanging);
    EXPECT_TRUE(g_notices[0].targetRemoved);
    // During the callback the node was marked as changing and as removed. Afterwards the first
    // mark is off and the node has no parent any more.
    EXPECT_FALSE(b->isChanging());
    EXPECT_EQ(b->parentNode(), nullptr);
    EXPECT_EQ(render(m_root), "Server{A{C=2}}");

    // Without a callback on A, the root's runs.
    m_a->setChangeCallback(nullptr, 0);
    // The search for a callback goes upwards from the target: A has none now, so the root's is
    // used. A itself stays in the tree without children.
    EXPECT_TRUE(m_root.setPathValue({u"A", u"C"}, u""));
    ASSERT_EQ(g_notices.size(), 2u);
    EXPECT_EQ(g_notices[1].user, 1u);
    EXPECT_EQ(render(m_root), "Server{A}");
}

TEST_F(ArConfigPathValue, TextsXmlAndCreatedSteps)
{
    EXPECT_TRUE(m_root.setPathValue({u"A", u"B"}, u" 81 "));
    // A step may carry a name value: "VHost:x" creates a VHost with name="x", and Port is created
    // below it. The whole path causes a single notice.
    EXPECT_TRUE(m_root.setPathValue({u"VHost:x", u"Port"}, u"../8080"));
    // A value that is XML becomes a child element in place of the old text "2". In contrast, the
    // plain " 81 " above is stored trimmed.
    EXPECT_TRUE(m_root.setPathValue({u"A", u"C"}, u"<Inner k=\"v\">t</Inner>"));
    EXPECT_EQ(render(m_root), "Server{A{B=81,C{Inner[k=v]=t}},VHost[name=x]{Port=../8080}}");
    EXPECT_EQ(g_notices.size(), 3u);

    // No steps: the node itself.
    ArConfigNodePtr b = m_a->getChild(u"B", false);
    EXPECT_TRUE(b.setPathValue({}, u"82"));
    EXPECT_EQ(b->text(), u"82");
    EXPECT_FALSE(ArConfigNodePtr().setPathValue({u"A"}, u"1"));
}

TEST_F(ArConfigPathValue, ProtectedTargetIsLeftAlone)
{
    // The protection sits on A, not on the target B, so it must be found on the way down. Neither
    // the new text nor the removal is done, and no callback runs.
    m_a->setAttribute(u"override", u"No");
    EXPECT_FALSE(m_root.setPathValue({u"A", u"B"}, u"9"));
    EXPECT_FALSE(m_root.setPathValue({u"A", u"B"}, u""));
    EXPECT_TRUE(g_notices.empty());
    EXPECT_EQ(ArConfig::getChildText(m_a, u"B"), u"1");
}

TEST_F(ArConfigPathValue, DetachedTargetAndACallbackThatDropsTheTree)
{
    // A root without parent keeps itself and loses its text.
    ArConfigNodePtr lone = xml("<Lone>x</Lone>");
    EXPECT_TRUE(lone.setPathValue({}, u""));
    EXPECT_TRUE(lone->text().isEmpty());
    // The node is marked as removed even though there was no parent to take it from.
    EXPECT_TRUE(lone->isRemoved());

    // The only hold on the tree goes inside the callback; the update still finishes cleanly.
    ArConfigNodePtr caller = m_root;
    // The fixture's handles must go first; otherwise they would keep the tree alive and the
    // callback would not drop the last hold.
    m_root.reset();
    m_a.reset();
    g_dropOnNotice = &caller;
    // The callback empties the very handle this call runs on, so the call must hold the nodes it
    // still needs by itself.
    EXPECT_TRUE(caller.setPathValue({u"A", u"B"}, u""));
    EXPECT_FALSE(caller);
    EXPECT_EQ(g_notices.size(), 1u);
}

// ---- mergeFrom ------------------------------------------------------------------------------------

TEST(ArConfigMergeFrom, ChildrenMergeByName)
{
    // B has children on both sides and is merged, gaining D. E is new and appended, and A is a
    // leaf that already exists, so the 9 is ignored.
    ArConfigNodePtr mine = xml("<S><A>1</A><B><C>1</C></B></S>");
    EXPECT_TRUE(mine->mergeFrom(xml("<S><B><D>2</D></B><E>3</E><A>9</A></S>")));
    EXPECT_EQ(render(mine), "S{A=1,B{C=1,D=2},E=3}") << "a leaf that exists keeps its text";
    EXPECT_FALSE(mine->mergeFrom(xml("<s><X>1</X></s>"))) << "names compare exactly";
    EXPECT_FALSE(mine->mergeFrom(ArConfigNodePtr()));
    // Merging a node into itself succeeds and changes nothing; the tree below is the same as
    // before.
    EXPECT_TRUE(mine->mergeFrom(mine));
    EXPECT_EQ(render(mine), "S{A=1,B{C=1,D=2},E=3}");
}

TEST(ArConfigMergeFrom, ProtectedOtherReplacesANodeHeldOnlyByItsParent)
{
    ArConfigNodePtr parent = xml("<P><X><a>1</a></X><Y>y</Y></P>");
    // A raw pointer on purpose: a handle would raise the count to 2, and this case is about a node
    // held by its parent alone.
    ArConfigNode* x = parent->children()[0];
    ASSERT_EQ(x->getRefCount(), 1);
    // The protected node takes the place of x as a whole, so <a> is gone, and it lands behind Y.
    // Nothing holds the old node after that, so x must not be used again.
    EXPECT_TRUE(x->mergeFrom(xml(R"(<X override="no"><b>2</b></X>)")));
    EXPECT_EQ(render(parent), "P{Y=y,X[override=no]{b=2}}");

    // Without a parent there is nothing to replace.
    ArConfigNodePtr lone = xml("<X><a>1</a></X>");
    EXPECT_FALSE(lone->mergeFrom(xml(R"(<X override="no"><b>2</b></X>)")));
    EXPECT_EQ(render(lone), "X{a=1}");
}

} // namespace
