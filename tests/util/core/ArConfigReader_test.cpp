#include "util/core/ArConfig.h"

#include "ConfigTestFolder.h"
#include "ReportCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string textOf(const ArConfigNodePtr& node)
{
    return node ? utf8Of(node->text()) : std::string("<null>");
}

std::vector<std::string> childNames(const ArConfigNodePtr& node)
{
    std::vector<std::string> out;
    for (const ArConfigNode* c : node->children())
        out.push_back(utf8Of(c->name()));
    return out;
}

std::vector<std::string> utf8All(const std::vector<ArString>& texts)
{
    std::vector<std::string> out;
    for (const ArString& t : texts)
        out.push_back(utf8Of(t));
    return out;
}

// A document whose leaf <last> closes exactly at byte `end` of the file (the padding text makes
// up the length).
std::string documentClosingAt(size_t end, const std::string& tail)
{
    const std::string head = "<r><pad>";
    const std::string middle = "</pad><last>v</last>";
    std::string doc = head + std::string(end - head.size() - middle.size(), 'p') + middle;
    EXPECT_EQ(doc.size(), end);
    return doc + tail;
}

class ArConfigReaderTest : public ::testing::Test {
protected:
    ArConfigNodePtr readFile(const std::string& bytes, bool allowDotDot = true)
    {
        m_folder.write("f.xml", bytes);
        return ArConfig::processFile(m_folder.path("f.xml"), allowDotDot);
    }

    ConfigTestFolder m_folder;
};

TEST_F(ArConfigReaderTest, ByteOrderMarkAndEitherSeparatorReadTheSameFile)
{
    const std::string doc = "<r a=\"1\"><x>one</x></r>";
    m_folder.write("plain.xml", doc);
    m_folder.write("bom.xml", "\xEF\xBB\xBF" + doc);
    const std::string backslashed = m_folder.root() + "\\plain.xml";
    for (const ArString& path :
         {m_folder.path("plain.xml"), m_folder.path("bom.xml"), ArString(backslashed)}) {
        SCOPED_TRACE(utf8Of(path));
        const ArConfigNodePtr root = ArConfig::processFile(path, true);
        ASSERT_TRUE(root);
        EXPECT_EQ(utf8Of(root->name()), "r");
        EXPECT_EQ(textOf(ArConfigNodePtr(root, u"x")), "one");
    }
}

TEST_F(ArConfigReaderTest, MissingEmptyOrUnreadableInputGivesNull)
{
    EXPECT_FALSE(ArConfig::processFile(ArString(), true));
    EXPECT_FALSE(ArConfig::processFile(m_folder.path("absent.xml"), true));
    EXPECT_FALSE(ArConfig::processFile(m_folder.folder(), true));
    ASSERT_EQ(::mkfifo(m_folder.at("pipe.xml").c_str(), 0600), 0);
    EXPECT_FALSE(ArConfig::processFile(m_folder.path("pipe.xml"), true));
    EXPECT_FALSE(ArConfig::processString(ArString()));
    EXPECT_FALSE(readFile(""));
}

TEST_F(ArConfigReaderTest, MalformedDocumentsGiveNull)
{
    for (const char* doc :
         {"<r><a></r>", "<r/><second/>", "<r a=\"1\" a=\"2\"/>", "no markup", "<r>&undefined;</r>"}) {
        SCOPED_TRACE(doc);
        EXPECT_FALSE(readFile(doc));
        EXPECT_FALSE(ArConfig::processString(ArString(doc)));
    }
}

TEST_F(ArConfigReaderTest, TextAndChildrenNeverMix)
{
    // Text before a child fails the whole parse; white space does not count as text.
    EXPECT_FALSE(readFile("<r>text<a/></r>"));
    EXPECT_FALSE(readFile("<r><a>x</a>text<b/></r>"));
    EXPECT_FALSE(ArConfig::processString(u"<r><![CDATA[x]]><a/></r>"));
    const ArConfigNodePtr spaced = readFile("<r>\n  <a>1</a>\n  <b>2</b>\n</r>\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(childNames(spaced), (std::vector<std::string>{"a", "b"}));

    // Text after the last child replaces the children.
    const ArConfigNodePtr tail = readFile("<r><a>1</a><b>2</b> tail </r>");
    ASSERT_TRUE(tail);
    EXPECT_FALSE(tail->hasChildren());
    EXPECT_EQ(textOf(tail), "tail");
}

TEST_F(ArConfigReaderTest, FileCutShortIsMalformedAndSaysWhere)
{
    const std::string whole =
        "<?xml version=\"1.0\"?>\n<r>\n  <a>1</a>\n  <b x=\"y\">2</b>\n  <!-- c -->\n</r>\n";
    ASSERT_TRUE(readFile(whole));
    // Every cut that loses the root's end tag, wherever it falls: inside a tag, an attribute,
    // a text, a comment, or just before the last end tag.
    for (size_t cut = 1; cut < whole.rfind("</r>") + 3; ++cut) {
        SCOPED_TRACE(cut);
        m_folder.write("cut.xml", whole.substr(0, cut));
        ArString problem(u"stale");
        EXPECT_FALSE(ArConfig::processFile(m_folder.path("cut.xml"), true, problem));
        EXPECT_EQ(utf8Of(problem).rfind("line ", 0), 0u) << utf8Of(problem);
    }
    // The line and the reason come from where the input stopped.
    m_folder.write("cut.xml", "<r>\n<a>1</a>\n<b>");
    ArString problem;
    EXPECT_FALSE(ArConfig::processFile(m_folder.path("cut.xml"), true, problem));
    EXPECT_EQ(utf8Of(problem).rfind("line 3, column ", 0), 0u) << utf8Of(problem);
    EXPECT_NE(utf8Of(problem).find("no element found"), std::string::npos) << utf8Of(problem);

    // A whole file leaves no problem behind; a missing one says so.
    m_folder.write("whole.xml", whole);
    EXPECT_TRUE(ArConfig::processFile(m_folder.path("whole.xml"), true, problem));
    EXPECT_TRUE(problem.isEmpty()) << utf8Of(problem);
    EXPECT_FALSE(ArConfig::processFile(m_folder.path("absent.xml"), true, problem));
    EXPECT_EQ(utf8Of(problem), "the file is missing");
    EXPECT_FALSE(ArConfig::processFile(m_folder.folder(), true, problem));
    EXPECT_EQ(utf8Of(problem), "not a regular file");
    // A handler's refusal gives its own reason.
    m_folder.write("mixed.xml", "<r>text<a/></r>");
    EXPECT_FALSE(ArConfig::processFile(m_folder.path("mixed.xml"), true, problem));
    EXPECT_NE(utf8Of(problem).find("text stands before a child element"), std::string::npos)
        << utf8Of(problem);
}

TEST_F(ArConfigReaderTest, StringCutShortKeepsTheElementsReadSoFar)
{
    const ArConfigNodePtr root = ArConfig::processString(u"<r><a>1</a><b x=\"y\">2");
    ASSERT_TRUE(root);
    EXPECT_EQ(childNames(root), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(textOf(ArConfigNodePtr(root, u"a")), "1");
    // An element whose end tag never came keeps no text.
    EXPECT_EQ(textOf(ArConfigNodePtr(root, u"b")), "");
    ArString x;
    EXPECT_TRUE(ArConfigNodePtr(root, u"b").getAttribute(u"x", x));
    EXPECT_EQ(utf8Of(x), "y");
}

TEST_F(ArConfigReaderTest, DotDotInTextDropsTheElementUnlessAllowed)
{
    const std::string doc = "<r><a>..\\x</a><b attr=\"..\\x\">ok</b><c>a..b</c></r>";
    const ArConfigNodePtr strict = readFile(doc, false);
    ASSERT_TRUE(strict);
    EXPECT_EQ(childNames(strict), (std::vector<std::string>{"b"}));
    ArString attr;
    EXPECT_TRUE(ArConfigNodePtr(strict, u"b").getAttribute(u"attr", attr));
    EXPECT_EQ(utf8Of(attr), "..\\x");

    const ArConfigNodePtr loose = readFile(doc, true);
    ASSERT_TRUE(loose);
    EXPECT_EQ(childNames(loose), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(textOf(ArConfigNodePtr(loose, u"a")), "..\\x");

    // A refused root stays, without its text; processString always allows "..".
    const ArConfigNodePtr root = readFile("<r>../x</r>", false);
    ASSERT_TRUE(root);
    EXPECT_EQ(textOf(root), "");
    EXPECT_EQ(textOf(ArConfig::processString(u"<r>../x</r>")), "../x");
}

TEST_F(ArConfigReaderTest, CommentsBeforeInsideAndAfter)
{
    const ArConfigNodePtr root = readFile("<!--c0--><r><!--c1--><a>1</a><!--c2--><b><!--c3-->t<!--c4--></b>"
                                          "<!--c5--></r><!--dropped-->");
    ASSERT_TRUE(root);
    EXPECT_EQ(utf8All(root->commentsBefore()), (std::vector<std::string>{"c0"}));
    EXPECT_EQ(utf8All(root->commentsAfter()), (std::vector<std::string>{"c5"}));
    const ArConfigNodePtr a(root, u"a"), b(root, u"b");
    EXPECT_EQ(utf8All(a->commentsBefore()), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(utf8All(b->commentsBefore()), (std::vector<std::string>{"c2"}));
    EXPECT_EQ(utf8All(b->commentsAfter()), (std::vector<std::string>{"c3", "c4"}));
    EXPECT_EQ(textOf(b), "t");
}

TEST_F(ArConfigReaderTest, AttributesKeepTheirBlanks)
{
    const ArConfigNodePtr root = readFile("<r a=\"  spaced  \" b='&lt;&amp;'/>");
    ASSERT_TRUE(root);
    ArString a, b;
    root->getAttribute(a, u"a");
    root->getAttribute(b, u"b");
    EXPECT_EQ(utf8Of(a), "  spaced  ");
    EXPECT_EQ(utf8Of(b), "<&");
}

TEST_F(ArConfigReaderTest, PiecesOfOneTextAreJoined)
{
    struct Case {
        const char* doc;
        const char* text;
        bool cdata;
    } cases[] = {
        {"<r>a&amp;b</r>", "a&b", false},
        {"<r>  line one\n  line two  \n</r>", "line one\n  line two", false},
        {"<r>x&#65;&lt;y</r>", "xA<y", false},
        {"<r><![CDATA[a<b]]></r>", "a<b", true},
        {"<r> &amp; </r>", "&", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc);
        for (const ArConfigNodePtr& root : {readFile(c.doc), ArConfig::processString(ArString(c.doc))}) {
            ASSERT_TRUE(root);
            EXPECT_EQ(textOf(root), c.text);
            EXPECT_EQ(root->isCData(), c.cdata);
        }
    }
}

TEST_F(ArConfigReaderTest, TextAcrossTheChunkBoundaryReadsWhole)
{
    // The text runs from byte 1000 to byte 1100, across the first 1024-byte piece.
    const std::string head = "<r><pad>" + std::string(1000 - 8 - 9, 'p') + "</pad><t>";
    ASSERT_EQ(head.size(), 1000u);
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += static_cast<char>('a' + i % 26);
    const ArConfigNodePtr root = readFile(head + text + "</t></r>");
    ASSERT_TRUE(root);
    EXPECT_EQ(textOf(ArConfigNodePtr(root, u"t")), text);
}

TEST_F(ArConfigReaderTest, ElementsClosingAtAChunkEndAreSeen)
{
    // The last leaf closes at byte 1024; the root's end tag follows in the next piece, and a
    // document ending exactly at a piece end keeps its root's text. Without the end tag the
    // file is cut short.
    for (const std::string& tail : {std::string("</r>"), std::string("</r>\n")}) {
        SCOPED_TRACE(tail);
        const ArConfigNodePtr root = readFile(documentClosingAt(1024, tail));
        ASSERT_TRUE(root);
        EXPECT_EQ(textOf(ArConfigNodePtr(root, u"last")), "v");
    }
    EXPECT_FALSE(readFile(documentClosingAt(1024, "")));
    const ArConfigNodePtr last = readFile(documentClosingAt(1024 - 4, "</r>"));
    ASSERT_TRUE(last);
    EXPECT_EQ(textOf(ArConfigNodePtr(last, u"last")), "v");

    for (size_t size : {size_t(1024), size_t(2048)}) {
        const std::string doc = "<r>" + std::string(size - 7, 'z') + "</r>";
        ASSERT_EQ(doc.size(), size);
        EXPECT_EQ(textOf(readFile(doc)), std::string(size - 7, 'z'));
    }
}

TEST_F(ArConfigReaderTest, RefusesWhatTheTreeCannotHold)
{
    const auto nested = [](int depth) {
        std::string doc;
        for (int i = 0; i < depth; ++i)
            doc += "<n>";
        doc += "x";
        for (int i = 0; i < depth; ++i)
            doc += "</n>";
        return doc;
    };
    // Deep nesting would overflow the recursive writer, copy and destructor.
    const ArConfigNodePtr deepest = readFile(nested(ArConfig::kMaxNesting));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(ArConfig::findPath(deepest, u"n/n/n")->depth(), 3);
    EXPECT_FALSE(readFile(nested(ArConfig::kMaxNesting + 1)));

    // A character beyond 16 bits empties only the text that holds it; the file still loads.
    for (const char* doc : {"<r>\xF0\x9F\x98\x80</r>", "<r a=\"\xF0\x9F\x98\x80\"/>",
                            "<r><!--\xF0\x9F\x98\x80-->ok</r>", "<r>&#x1F600;</r>"}) {
        SCOPED_TRACE(doc);
        const ArConfigNodePtr root = readFile(doc);
        ASSERT_TRUE(root);
        EXPECT_EQ(textOf(root).find("\xF0"), std::string::npos);
    }
    EXPECT_EQ(textOf(readFile("<r>\xE2\x82\xAC &#x20AC;</r>")), "\xE2\x82\xAC \xE2\x82\xAC");
}

TEST_F(ArConfigReaderTest, InternalEntitiesExpandAndExternalOnesAreNotLoaded)
{
    m_folder.write("secret.txt", "secret");
    const ArConfigNodePtr inner = readFile("<!DOCTYPE r [<!ENTITY e \"a&amp;b\">]><r>[&e;]</r>");
    ASSERT_TRUE(inner);
    EXPECT_EQ(textOf(inner), "[a&b]");
    const ArConfigNodePtr outer = readFile("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                                           m_folder.at("secret.txt") + "\">]><r>[&x;]</r>");
    if (outer) {
        EXPECT_EQ(textOf(outer).find("secret"), std::string::npos);
    }
}

TEST_F(ArConfigReaderTest, StoppedParseIsTracedOnlyAtLevelFour)
{
    ReportCapture capture;
    const int before = arreport::verboseLevel();
    arreport::setVerboseLevel(1);
    EXPECT_FALSE(ArConfig::processString(u"<r>x<a/></r>"));
    EXPECT_TRUE(capture.traces().empty());

    arreport::setVerboseLevel(4);
    EXPECT_FALSE(ArConfig::processString(u"<r>x<a/></r>"));
    EXPECT_FALSE(readFile("<r>x<a/></r>"));
    // Malformed XML is no handler failure and is not traced.
    EXPECT_FALSE(readFile("<r><a></r>"));
    arreport::setVerboseLevel(before);

    const std::vector<std::u16string> traces = capture.traces();
    ASSERT_EQ(traces.size(), 2u);
    EXPECT_EQ(traces[0].rfind(u"ArConfig::processString XMLParse exception, pNode = 0x", 0), 0u);
    EXPECT_EQ(traces[1].rfind(u"ArConfig::processFile XMLParse exception, pNode = 0x", 0), 0u);
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(ArConfigReaderTest, TreeShapeAndAttributeOrder)
{
    const ArConfigNodePtr root = ArConfig::processString(u"<r><s z=\"1\" a=\"2\"><t>deep</t></s><s/></r>");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->depth(), 0);
    EXPECT_EQ(root->getParent().get(), nullptr);
    ASSERT_EQ(root->children().size(), 2u);
    const ArConfigNode* s = root->children()[0];
    EXPECT_EQ(s->depth(), 1);
    EXPECT_EQ(s->parentNode(), root.get());
    std::vector<std::string> names;
    for (const auto& [name, value] : s->attributes())
        names.push_back(utf8Of(name) + "=" + utf8Of(value.raw));
    EXPECT_EQ(names, (std::vector<std::string>{"a=2", "z=1"}));
    EXPECT_EQ(textOf(ArConfig::findPath(root, u"s/t")), "deep");
    EXPECT_EQ(ArConfig::findPath(root, u"s/t")->depth(), 2);
}

} // namespace
