/*
 * Checks how configuration symbols get into the table that ArConfig keeps for the whole process,
 * and how "${NAME}" is replaced from it. A test writes pyl.ini, Substitution.xml or key-value
 * files into its own folder, passes that folder to initSubstitutions, then compares the table or
 * some substituted texts with expected values. The table outlives a test, so each test rebuilds it
 * before looking anything up, and the fixture rebuilds it again afterwards. Bad input shows up as
 * warnings, which a ReportCapture created before the call picks up.
 */
#include "util/core/ArConfig.h"

#include "ConfigTestFolder.h"
#include "ReportCapture.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The expected value of ROOT, worked out separately from ArConfig: the target of /proc/self/exe up
// to, but without, its last slash. A failed readlink gives an empty string.
std::string executableFolder()
{
    char buf[PATH_MAX];
    // readlink adds no terminating null, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    const std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Copies the symbol table into a UTF-8 map, so a test can compare all entries at once and in any
// order. The copy does not follow later changes; call again after each rebuild or read.
std::map<std::string, std::string> table()
{
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : ArConfig::symbolTable())
        out[utf8Of(name)] = utf8Of(value);
    return out;
}

// The parameters of the configuration warnings that `capture` saw with message id `id`; every
// one must be a category-269 warning logged at level 2.
std::vector<std::string> warnings(const ReportCapture& capture, uint32_t id)
{
    std::vector<std::string> out;
    // The checks cover every captured event, whatever its id, so an unexpected kind of report
    // fails the test even when the returned list is right. An event without parameters fails a
    // check and is then skipped instead of being indexed.
    for (const ReportCapture::Event& e : capture.events()) {
        EXPECT_EQ(e.kind, arreport::EventKind::Warning);
        EXPECT_EQ(e.category, 269);
        EXPECT_EQ(e.level, 2);
        EXPECT_EQ(e.params.size(), 1u);
        if (e.id == id && !e.params.empty())
            out.push_back(utf8Of(ArString(e.params[0].c_str())));
    }
    return out;
}

// Each test gets a new fixture object and with it a fresh m_conf folder, but the symbol table is
// shared, which is why TearDown has to reset it.
class ArConfigSymbolsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Leave ROOT and CONF only for whatever runs next in this process.
        ConfigTestFolder empty;
        ArConfig::initSubstitutions(empty.folder());
    }

    ConfigTestFolder m_conf;
};

TEST_F(ArConfigSymbolsTest, EmptyFolderLeavesRootAndConf)
{
    // Created before the rebuild, so that the last check proves an absent pyl.ini and
    // Substitution.xml are not reported.
    ReportCapture capture;
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    const std::map<std::string, std::string> expected{{"ROOT", executableFolder()}, {"CONF", m_conf.root()}};
    EXPECT_EQ(table(), expected);
    // Guards the comparison above: had readlink failed in the helper, an empty ROOT could
    // otherwise match an empty expectation.
    EXPECT_NE(executableFolder(), "");
    EXPECT_TRUE(capture.events().empty());

    // A configuration folder written with "\" is the same folder.
    std::string backslashed = m_conf.root();
    for (char& c : backslashed)
        if (c == '/')
            c = '\\';
    ASSERT_TRUE(ArConfig::initSubstitutions(ArString(backslashed)));
    EXPECT_EQ(table(), expected);
}

TEST_F(ArConfigSymbolsTest, SubstituteTable)
{
    // LIT is resolved while the line is read and loses its quotes, so the table already holds the
    // folder. "%%" is an ordinary key here.
    m_conf.write("pyl.ini", "X=ex\nY=why\n%%=percents\nLIT=\"${ROOT}\"\n");
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    const std::string root = executableFolder();
    // The value contains "${X}" although X is defined. Getting "env value ${X}" back shows that
    // replaced text is not scanned a second time.
    ASSERT_EQ(::setenv("AR_CONFIG_TEST_VAR", "env value ${X}", 1), 0);
    ASSERT_EQ(::unsetenv("AR_CONFIG_TEST_UNSET"), 0);

    // "missing" lists the names warned about, in order and with repeats: "${NOPE}${NOPE}" gives an
    // empty text and two warnings. An unclosed "${X" stays as it is without a warning, while "${}"
    // is looked up as an empty name. Names are case-sensitive and not trimmed, and "%%" alone is
    // taken from the table, not from the environment.
    struct Case {
        const char* in;
        std::string out;
        std::vector<std::string> missing;
    } cases[] = {
        {"plain", "plain", {}},
        {"${ROOT}\\conf", root + "\\conf", {}},
        {"a}b${X}c", "a}bexc", {}},
        {"${X", "${X", {}},
        {"${X}${Y}-${X}", "exwhy-ex", {}},
        // Values go in literally: one that holds a symbol is not replaced again.
        {"${LIT}", root, {}},
        {"[${%AR_CONFIG_TEST_VAR%}]", "[env value ${X}]", {}},
        {"${%AR_CONFIG_TEST_UNSET%}!", "!", {"%AR_CONFIG_TEST_UNSET%"}},
        {"${%%}", "percents", {}},
        {"${}", "", {""}},
        {"${NOPE}${NOPE}", "", {"NOPE", "NOPE"}},
        {"${x}", "", {"x"}},
        {"${ X}", "", {" X"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // A new capture for each row keeps the warnings of one case out of the next.
        ReportCapture capture;
        EXPECT_EQ(utf8Of(ArConfig::substitute(ArString(c.in))), c.out);
        EXPECT_EQ(warnings(capture, msgid::kConfigSymbolProblem), c.missing);
        // Together with the line above, this rules out events with any other message id.
        EXPECT_EQ(capture.events().size(), c.missing.size());
    }
    ::unsetenv("AR_CONFIG_TEST_VAR");
}

TEST_F(ArConfigSymbolsTest, SubstituteSymbolTakesOneWholeSymbol)
{
    m_conf.write("pyl.ini", "X=ex\n");
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    ASSERT_EQ(::setenv("AR_CONFIG_TEST_VAR", "env", 1), 0);
    // The whole text must be one "${name}". Anything before or after it, or an empty name, returns
    // the text unchanged and without a warning, whereas substitute would replace the symbol inside
    // "x${X}" and warn about "${}".
    struct Case {
        const char* in;
        const char* out;
        std::vector<std::string> missing;
    } cases[] = {
        {"${X}", "ex", {}},
        {"${}", "${}", {}},
        {"x${X}", "x${X}", {}},
        {"${X}y", "${X}y", {}},
        // No environment form.
        {"${%AR_CONFIG_TEST_VAR%}", "", {"%AR_CONFIG_TEST_VAR%"}},
        {"${Q}", "", {"Q"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        ReportCapture capture;
        EXPECT_EQ(utf8Of(ArConfig::substituteSymbol(ArString(c.in))), c.out);
        EXPECT_EQ(warnings(capture, msgid::kConfigSymbolProblem), c.missing);
    }
    ::unsetenv("AR_CONFIG_TEST_VAR");
}

TEST_F(ArConfigSymbolsTest, KeyValueLineRules)
{
    // Long enough to show that neither a line nor a substituted value is cut at 5000 characters.
    const std::string longValue(5000, 'v');
    // The byte order mark stands in its own literal because a hex escape takes every hex digit
    // that follows and would swallow the F of FIRST.
    m_conf.write("pyl.ini", "\xEF\xBB\xBF"
                            "FIRST=1\n"
                            "   \t \n"
                            "#HASH=no\n"
                            "  # SPACED=no\n"
                            "no equals sign\n"
                            "=empty key\n"
                            "  = also empty\n"
                            "  KEY  =  spaced value  \r\n"
                            "QUOTED=\"  in quotes  \"\n"
                            "EMPTYQUOTED=\"\"\n"
                            "EMPTY=\n"
                            "ONEQUOTE=\"\n"
                            "EQ=a=b\n"
                            "OVER=first\n"
                            "OVER=second\n"
                            "USES=${FIRST}/${KEY}\n"
                            "LONG=" +
                                longValue + "\nAFTER=${LONG}\nLAST=no line end");
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    // Blank lines, "#" lines, lines without "=" and lines with an empty key add nothing. The first
    // "=" splits the line, so EQ keeps "a=b"; spaces and the carriage return around KEY's value
    // go, but spaces inside quotes stay. A later OVER replaces the earlier one, and USES sees the
    // entries above it.
    std::map<std::string, std::string> expected{{"ROOT", executableFolder()},
                                                {"CONF", m_conf.root()},
                                                {"FIRST", "1"},
                                                {"KEY", "spaced value"},
                                                {"QUOTED", "  in quotes  "},
                                                {"EMPTY", ""},
                                                {"ONEQUOTE", "\""},
                                                {"EQ", "a=b"},
                                                {"OVER", "second"},
                                                {"USES", "1/spaced value"},
                                                {"LONG", longValue},
                                                {"AFTER", longValue},
                                                {"LAST", "no line end"}};
    EXPECT_EQ(table(), expected);
}

TEST_F(ArConfigSymbolsTest, ReadKeyValueFileAddsToTheTable)
{
    // readKeyValueFile adds to the existing table, so ROOT and CONF must be there before B can use
    // "${CONF}".
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    m_conf.write("more.txt", "A=1\nB=${A}${CONF}\n");
    std::string backslashed = m_conf.at("more.txt");
    for (char& c : backslashed)
        if (c == '/')
            c = '\\';
    EXPECT_TRUE(ArConfig::readKeyValueFile(ArString(backslashed)));
    EXPECT_EQ(table()["B"], "1" + m_conf.root());
    EXPECT_FALSE(ArConfig::readKeyValueFile(m_conf.path("absent.txt")));
    // A folder is refused just like an absent file.
    EXPECT_FALSE(ArConfig::readKeyValueFile(m_conf.folder()));
    // ROOT, CONF, A and B: the two failed reads added nothing.
    EXPECT_EQ(table().size(), 4u);
}

TEST_F(ArConfigSymbolsTest, SubstitutionFileSymbolsAndKeyValueFiles)
{
    ConfigTestFolder elsewhere;
    elsewhere.write("abs.txt", "ABS=${DIR}\n");
    ::mkdir(m_conf.at("sub").c_str(), 0700);
    m_conf.write("sub/rel.txt", "REL=${INI}+${DIR}\n");
    m_conf.write("last.txt", "LAST=reached\n");
    // KVDIR=wrong gives the first read of Substitution.xml a value for "${KVDIR}". REL can only be
    // found if the file names are resolved again after the Symbols entry has changed KVDIR to
    // "sub".
    m_conf.write("pyl.ini", "INI=ini\nKVDIR=wrong\n");
    m_conf.write("Substitution.xml", "<Substitution>\n"
                                     "  <Symbols>\n"
                                     "    <DIR>${ROOT}/d</DIR>\n"
                                     "    <FROMINI>${INI}</FROMINI>\n"
                                     "    <Group><Inner>x</Inner></Group>\n"
                                     "    <KVDIR>sub</KVDIR>\n"
                                     "    <DIR>${CONF}/d</DIR>\n"
                                     "    <LATE>${DIR}</LATE>\n"
                                     "  </Symbols>\n"
                                     "  <Symbols><SECOND>ignored</SECOND></Symbols>\n"
                                     "  <KeyValueFile> ${KVDIR}\\rel.txt </KeyValueFile>\n"
                                     "  <KeyValueFile>" +
                                         elsewhere.at("abs.txt") +
                                         "</KeyValueFile>\n"
                                         "  <KeyValueFile>missing.txt</KeyValueFile>\n"
                                         "  <KeyValueFile>../escape.txt</KeyValueFile>\n"
                                         "  <KeyValueFile>  </KeyValueFile>\n"
                                         "  <KeyValueFile>last.txt</KeyValueFile>\n"
                                         "</Substitution>\n");
    // Must precede initSubstitutions, which raises all the warnings checked below.
    ReportCapture capture;
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    const std::string conf = m_conf.root();
    const std::map<std::string, std::string> t = table();
    EXPECT_EQ(t.at("DIR"), conf + "/d");
    EXPECT_EQ(t.at("FROMINI"), "ini");
    EXPECT_EQ(t.at("KVDIR"), "sub");
    // The first read of the file knew the first DIR only.
    EXPECT_EQ(t.at("LATE"), "");
    // An entry with child elements is no symbol, its children are not searched, and only the first
    // Symbols element counts.
    EXPECT_EQ(t.count("Group"), 0u);
    EXPECT_EQ(t.count("Inner"), 0u);
    EXPECT_EQ(t.count("SECOND"), 0u);
    // The key-value files are named in the second read, which sees the Symbols entries.
    EXPECT_EQ(t.at("REL"), "ini+" + conf + "/d");
    EXPECT_EQ(t.at("ABS"), conf + "/d");
    // last.txt comes after two failing names and a blank one, so reaching it shows that a failure
    // does not stop the list. The blank name raises no warning.
    EXPECT_EQ(t.at("LAST"), "reached");
    EXPECT_EQ(warnings(capture, msgid::kText),
              (std::vector<std::string>{"Failed to process key-value file : " + conf + "/missing.txt",
                                        "Failed to process key-value file : ../escape.txt"}));
    // ${DIR} in LATE was missing during the first read.
    EXPECT_EQ(warnings(capture, msgid::kConfigSymbolProblem), (std::vector<std::string>{"DIR"}));
}

TEST_F(ArConfigSymbolsTest, BrokenSubstitutionFileFailsTheRebuild)
{
    m_conf.write("pyl.ini", "INI=kept\n");
    // The A element is never closed, so the file cannot be parsed and none of its symbols may
    // reach the table.
    m_conf.write("Substitution.xml", "<Substitution><Symbols><A>1</Symbols></Substitution>");
    ReportCapture capture;
    EXPECT_FALSE(ArConfig::initSubstitutions(m_conf.folder()));
    EXPECT_EQ(warnings(capture, msgid::kText),
              (std::vector<std::string>{"Invalid substitution file : " + m_conf.at("Substitution.xml")}));
    // A failed rebuild still leaves ROOT, CONF and the pyl.ini entries, since those are entered
    // before the XML file is read.
    const std::map<std::string, std::string> expected{
        {"ROOT", executableFolder()}, {"CONF", m_conf.root()}, {"INI", "kept"}};
    EXPECT_EQ(table(), expected);
}

TEST_F(ArConfigSymbolsTest, RebuildDropsEveryEarlierEntry)
{
    m_conf.write("pyl.ini", "ONE=1\n");
    m_conf.write("Substitution.xml", "<S><Symbols><TWO>2</TWO></Symbols></S>");
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    // ROOT, CONF, ONE and TWO, which shows that both sources had really filled the table before
    // the second rebuild.
    EXPECT_EQ(table().size(), 4u);

    ConfigTestFolder other;
    other.write("pyl.ini", "THREE=3\n");
    ASSERT_TRUE(ArConfig::initSubstitutions(other.folder()));
    const std::map<std::string, std::string> expected{
        {"ROOT", executableFolder()}, {"CONF", other.root()}, {"THREE", "3"}};
    EXPECT_EQ(table(), expected);
}

TEST_F(ArConfigSymbolsTest, TreeTextsAndAttributesAreSubstitutedWhileRead)
{
    m_conf.write("pyl.ini", "PORT=8080\nHOST=example\n");
    // Must come before processString: symbols are replaced during parsing, from the table as it
    // stands then.
    ASSERT_TRUE(ArConfig::initSubstitutions(m_conf.folder()));
    const ArConfigNodePtr root = ArConfig::processString(u"<r h=\"${HOST}:${PORT}\"><p>${PORT}</p></r>");
    ASSERT_TRUE(root);
    EXPECT_EQ(ArConfig::getChildInt(root, u"p", 0, 0, 65535, false), 8080);
    // The node keeps the text as written beside the substituted one that getChildInt used.
    EXPECT_EQ(utf8Of(ArConfigNodePtr(root, u"p")->rawText()), "${PORT}");
    ArString h;
    root->getAttribute(h, u"h");
    EXPECT_EQ(utf8Of(h), "example:8080");
}

} // namespace
