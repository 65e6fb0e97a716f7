// The writer's tests. With AR_XML_CHECK_DIR set (the xmllint check does that), every file the
// tests save is also saved there, and the texts our getters read are listed in xpath.tsv
// beside them, so an outside parser can confirm both.
#include "util/core/ArConfig.h"

#include "ConfigTestFolder.h"
#include "ReportCapture.h"
#include "util/core/ArConfigBuffer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Everything the writer must carry through a save and a read: names, both texts, CDATA flags,
// attributes with both values, comments and the child order.
::testing::AssertionResult sameTree(const ArConfigNode* a, const ArConfigNode* b, const std::string& at = "")
{
    // The path grows with each level, so a failure names its node, for example
    // "/Server/Nested/Leaf".
    const std::string here = at + "/" + utf8Of(a->name());
    if (a->name() != b->name())
        return ::testing::AssertionFailure() << here << ": name " << utf8Of(b->name());
    // Raw text shows that "${...}" was written unreplaced; substituted text shows that reading it
    // again gives the same value.
    if (a->rawText() != b->rawText() || a->text() != b->text())
        return ::testing::AssertionFailure()
               << here << ": text [" << utf8Of(a->rawText()) << "] vs [" << utf8Of(b->rawText()) << "]";
    // The CDATA flag matters only where there is text; two empty nodes may differ in it.
    if (!a->rawText().isEmpty() && a->isCData() != b->isCData())
        return ::testing::AssertionFailure() << here << ": CDATA flag";
    // With equal counts, finding each of a's names in b is enough to show that b has no extra
    // ones.
    if (a->attributes().size() != b->attributes().size())
        return ::testing::AssertionFailure() << here << ": attribute count";
    for (const auto& [name, value] : a->attributes()) {
        const auto it = b->attributes().find(name);
        if (it == b->attributes().end() || it->second.raw != value.raw ||
            it->second.substituted != value.substituted)
            return ::testing::AssertionFailure() << here << ": attribute " << utf8Of(name);
    }
    if (a->commentsBefore() != b->commentsBefore() || a->commentsAfter() != b->commentsAfter())
        return ::testing::AssertionFailure() << here << ": comments";
    // Must precede the loop, which indexes both child lists with the same i.
    if (a->children().size() != b->children().size())
        return ::testing::AssertionFailure() << here << ": child count";
    for (size_t i = 0; i < a->children().size(); ++i) {
        ::testing::AssertionResult r = sameTree(a->children()[i], b->children()[i], here);
        if (!r)
            return r;
    }
    return ::testing::AssertionSuccess();
}

// Keeps two folders apart: m_conf stays empty and only feeds the symbol table, while m_folder
// receives the files a test writes.
class ArConfigWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ROOT and CONF only, so "${ROOT}" has a value.
        ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
        const char* check = std::getenv("AR_XML_CHECK_DIR");
        // getenv gives null for an unset variable, which a std::string cannot be built from. An
        // empty m_checkDir means there is no outside check.
        m_checkDir = check ? check : "";
    }

    // Saves `node` as `name` in the test's folder, and in the check folder when there is one.
    bool save(const ArConfigNodePtr& node, const std::string& name)
    {
        // A failed copy is recorded as a test failure, but the returned result is only that of the
        // save into the test's own folder.
        if (!m_checkDir.empty()) {
            EXPECT_TRUE(node->save(ArString(m_checkDir + "/" + name)));
        }
        return node->save(m_folder.path(name));
    }
    // Lists the text an outside parser must find at `xpath` of the saved file `name`.
    void expectAt(const std::string& name, const std::string& xpath, const ArString& text)
    {
        if (m_checkDir.empty())
            return;
        const std::string value = utf8Of(text);
        // Tab and newline separate the fields and rows of xpath.tsv, so a value holding either
        // would break the list.
        ASSERT_EQ(value.find_first_of("\t\n"), std::string::npos);
        // Opened for appending, so rows from several calls and tests gather in one file. A failed
        // ASSERT here leaves only this helper; the calling test goes on.
        FILE* f = std::fopen((m_checkDir + "/xpath.tsv").c_str(), "a");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\t%s\t%s\n", name.c_str(), xpath.c_str(), value.c_str());
        std::fclose(f);
    }

    ConfigTestFolder m_conf;
    ConfigTestFolder m_folder;
    std::string m_checkDir;
};

TEST_F(ArConfigWriterTest, SaveAndReloadGiveAnEqualTree)
{
    // Covers what sameTree compares: comments before, between and after children, entities, CDATA,
    // a text with a line break, an empty element and an attribute with both kinds of quotes.
    const ArConfigNodePtr root = ArConfig::processString(
        u"<!--head--><Server version=\"2\" path=\"${ROOT}/x\">"
        u"<Port>8080</Port><!--between--><Amp>a&amp;b</Amp>"
        u"<Lt>1 &lt; 2</Lt><Data><![CDATA[if (a < b && c) {}]]></Data>"
        u"<Multi>one\n  two</Multi><Empty/><Quote q='say \"hi\" &amp; &lt;go&gt;'>x</Quote>"
        u"<Nested><Leaf><!--leaf note-->v</Leaf><!--tail--></Nested></Server><!--dropped-->");
    ASSERT_TRUE(root);
    // The second argument creates the child when it is absent, as Extra is here.
    const ArConfigNodePtr extra = root->getChild(u"Extra", true);
    ASSERT_TRUE(extra->getChild(u"Raw", true)->setText(u"x < y & z", false, true));
    // A CDATA section ends at the first "]]>", so this text cannot be written as one section. The
    // writer cuts each "]]>" between "]]" and ">", which gives three sections holding "a]]",
    // ">b]]" and ">".
    ASSERT_TRUE(extra->getChild(u"Split", true)->setText(u"a]]>b]]>", true, true));
    ASSERT_TRUE(extra->getChild(u"Symbol", true)->setText(u"${ROOT}/conf", false, true));
    ASSERT_TRUE(extra->getChild(u"CSymbol", true)->setText(u"${ROOT}<", true, true));
    // An XML parser reads a literal line break or tab in an attribute as a space, and a literal CR
    // LF in text as one LF. The comparison after the reload fails if any of these characters is
    // changed on the way.
    extra->setAttribute(u"lines", u"l1\nl2\tend\r");
    ASSERT_TRUE(extra->getChild(u"Cr", true)->setText(u"a\r\nb", false, true));

    ASSERT_TRUE(save(root, "tree.xml"));
    const ArConfigNodePtr back = ArConfig::processFile(m_folder.path("tree.xml"), true);
    ASSERT_TRUE(back);
    EXPECT_TRUE(sameTree(root.get(), back.get()));

    // "${...}" is written as it stands, so the saved file is substituted again when read.
    const std::string saved = m_folder.read("tree.xml");
    EXPECT_NE(saved.find("<Symbol>${ROOT}/conf</Symbol>"), std::string::npos);
    EXPECT_NE(saved.find("<Split><![CDATA[a]]]]><![CDATA[>b]]]]><![CDATA[>]]></Split>"), std::string::npos);
    EXPECT_NE(saved.find("<Raw>x &lt; y &amp; z</Raw>"), std::string::npos);

    // Symbol texts are left out: an outside parser sees them unreplaced.
    for (const char* path : {"Amp", "Lt", "Data", "Quote", "Extra/Raw", "Extra/Split"}) {
        // findPath starts below the root, so the path leaves out "Server", while the XPath
        // expression has to name it.
        const ArConfigNodePtr node = ArConfig::findPath(back, ArString(path));
        ASSERT_TRUE(node) << path;
        // The text comes from the reloaded tree, so the outside parser is compared with what the
        // reader made of the saved file.
        expectAt("tree.xml", std::string("string(/Server/") + path + ")", node->text());
    }
}

TEST_F(ArConfigWriterTest, LayoutIsIndentedWithAttributesInNameOrder)
{
    const ArConfigNodePtr root = ArConfig::processString(
        u"<!--c0--><r z=\"1\" a=\"&lt;\"><!--c1--><a>t<!--c2--></a><b></b><!--c3--></r>");
    ASSERT_TRUE(root);
    ASSERT_TRUE(save(root, "layout.xml"));
    // Compares the exact bytes. A level is indented by four spaces, an element with only text
    // stays on one line together with its comment c2, and an empty element gets both tags. The
    // comment after the last child is set off by a blank line, and the file ends with a newline.
    EXPECT_EQ(m_folder.read("layout.xml"), "<!--c0-->\n"
                                           "<r a=\"&lt;\" z=\"1\">\n"
                                           "    <!--c1-->\n"
                                           "    <a>t<!--c2--></a>\n"
                                           "    <b></b>\n"
                                           "\n"
                                           "    <!--c3-->\n"
                                           "</r>\n");
}

TEST_F(ArConfigWriterTest, FixtureTextMatchesAnOutsideParser)
{
    // Written by hand and not by save, so this checks the reader without relying on the writer.
    const std::string doc = "<r><t>a&amp;b</t><c><![CDATA[<x>&]]></c></r>\n";
    m_folder.write("fixture.xml", doc);
    const ArConfigNodePtr root = ArConfig::processFile(m_folder.path("fixture.xml"), true);
    ASSERT_TRUE(root);
    EXPECT_EQ(utf8Of(ArConfig::getChildText(root, u"t")), "a&b");
    // Copies the same bytes into the check folder, because the rows added below refer to a file of
    // that name there. Mode "w" replaces the copy from an earlier run.
    if (!m_checkDir.empty()) {
        FILE* f = std::fopen((m_checkDir + "/fixture.xml").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(doc.c_str(), f);
        std::fclose(f);
    }
    expectAt("fixture.xml", "string(/r/t)", ArConfig::getChildText(root, u"t"));
    expectAt("fixture.xml", "string(/r/c)", ArConfig::getChildText(root, u"c"));
}

TEST_F(ArConfigWriterTest, SaveFailsWhenTheFileCannotBeWritten)
{
    const ArConfigNodePtr root = ArConfig::processString(u"<r>x</r>");
    ASSERT_TRUE(root);
    // save does not create absent parent folders, and it reports failure when the path is itself a
    // folder.
    EXPECT_FALSE(root->save(m_folder.path("missing/dir/f.xml")));
    EXPECT_FALSE(root->save(m_folder.folder()));
    // An empty path writes to the standard error stream.
    ::testing::internal::CaptureStderr();
    const bool toStderr = root->save(ArString());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<r>x</r>\n");
    EXPECT_TRUE(toStderr);
}

TEST_F(ArConfigWriterTest, XmlStringIsOneLineOfSubstitutedValues)
{
    const ArConfigNodePtr root = ArConfig::processString(
        u"<!--c--><r b=\"${CONF}\" a=\"&quot;\"><x>1 &lt; 2</x><!--in--><y><![CDATA[<z>]]></y><e/></r>");
    ASSERT_TRUE(root);
    const std::string conf = utf8Of(m_conf.folder());
    // Unlike a saved file, this form holds the value of "${CONF}", leaves out comments and has no
    // line breaks. Special characters are still escaped, and the CDATA section is kept.
    EXPECT_EQ(utf8Of(root->toXmlString()),
              "<r a=\"&quot;\" b=\"" + conf + "\"><x>1 &lt; 2</x><y><![CDATA[<z>]]></y><e></e></r>");
}

TEST(ArConfigEscape, EscapeAndUnescapeTable)
{
    // These pairs must hold in both directions. Text without any of the five special characters,
    // such as "${ROOT}/x", passes through unchanged.
    struct Case {
        const char16_t* plain;
        const char16_t* escaped;
    } both[] = {
        {u"", u""},
        {u"a&b", u"a&amp;b"},
        {u"<tag attr=\"v\">'x'</tag>", u"&lt;tag attr=&quot;v&quot;&gt;&apos;x&apos;&lt;/tag&gt;"},
        {u"${ROOT}/x", u"${ROOT}/x"},
        {u"\u00e9\u4e2d", u"\u00e9\u4e2d"},
    };
    for (const Case& c : both) {
        EXPECT_EQ(ArConfig::escapeXml(c.plain), ArString(c.escaped)) << utf8Of(c.plain);
        EXPECT_EQ(ArConfig::unescapeXml(c.escaped), ArString(c.plain)) << utf8Of(c.escaped);
    }
    // Unknown names and entities without a semicolon stay as they are. The text is scanned once,
    // so "&amp;lt;" becomes "&lt;" and not "<", and in "&&gt;" the first "&" does not hide the
    // entity after it.
    struct OneWay {
        const char16_t* in;
        const char16_t* out;
    } unescapeOnly[] = {
        {u"&apos;x", u"'x"}, {u"&nbsp; & &", u"&nbsp; & &"}, {u"a&lt", u"a&lt"}, {u"&amp;lt;", u"&lt;"},
        {u"&&gt;", u"&>"},   {u"&quot", u"&quot"},
    };
    for (const OneWay& c : unescapeOnly)
        EXPECT_EQ(ArConfig::unescapeXml(c.in), ArString(c.out)) << utf8Of(c.in);
}

TEST(ArConfigBufferTest, GrowsByTheNeededSizePlusAStep)
{
    ArConfigBuffer buffer(16);
    EXPECT_EQ(buffer.capacity(), 16);
    ASSERT_TRUE(buffer.append("0123456789", 10));
    EXPECT_EQ(buffer.capacity(), 16);
    ASSERT_TRUE(buffer.append("abcdefghij", 10));
    // The second append needs 10 + 10 = 20 bytes, more than 16, so the capacity becomes 20 plus a
    // step of 4096.
    EXPECT_EQ(buffer.capacity(), 4116);
    EXPECT_EQ(buffer.length(), 20);
    // Two levels add eight spaces, and the accented letter below adds two bytes of UTF-8.
    ASSERT_TRUE(buffer.indent(2));
    ASSERT_TRUE(buffer.appendString(u"\u00e9"));
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(buffer.length())),
              "0123456789abcdefghij        \xC3\xA9");
}

TEST(ArConfigBufferTest, RefusesBadCountsWithACheck)
{
    // Starts with no capacity, so even a single byte would need growth.
    ArConfigBuffer buffer(0);
    ReportCapture capture;
    EXPECT_FALSE(buffer.append("x", -1));
    EXPECT_FALSE(buffer.append(nullptr, 1));
    // Each of the two refused calls raises one check. A null pointer is accepted when the count is
    // zero, and none of the three calls changes the length.
    EXPECT_EQ(capture.checkCount(), 2u);
    EXPECT_TRUE(buffer.append(nullptr, 0));
    EXPECT_EQ(buffer.length(), 0);
}

} // namespace
