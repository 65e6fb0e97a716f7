/*
 * Loads server configurations from small folders written to disk and checks which files are
 * chosen, which trees come back and what is reported on failure. The tests lay out Server.xml and
 * Admin.xml below a temporary folder, call load with that folder or with AR_CONF_FILE set, and
 * read paths, roots and failure texts from the same config object. The environment variable
 * belongs to the whole process, so the fixture looks after it. Reports are collected through the
 * logger's taps, which a test has to reset between loads when it counts them.
 */
#include "server/ArServerConfig.h"

#include "tests/server/EnvScope.h"
#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/log/LoggerFixture.h"
#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The two files differ in Server/Name, so nameOf tells which one a root came from. The two VHost
// nodes serve lookups by name, and ${SITE} shows whether symbols were substituted.
const char* const kServerXml =
    "<Root><Server><Name>main</Name>"
    "<VHost name=\"a\"><Port>1</Port></VHost><VHost name=\"b\"><Port>2</Port></VHost>"
    "<Symbol>${SITE}</Symbol></Server></Root>";
// Extra and UserList exist only here, for lookups that find nothing in Server.xml.
const char* const kAdminXml = "<Root><Server><Name>admin</Name><Extra>yes</Extra></Server>"
                              "<UserList><User name=\"x\"/></UserList></Root>";

// Captures the logger's reports, keeps AR_CONF_FILE, and gives each test a temporary folder.
class ArServerConfigTest : public LoggerTest {
protected:
    // The reports with ids of the configuration loader, as "id text".
    static std::vector<std::pair<uint32_t, std::u16string>> configReports()
    {
        // Keeps only the two loader ids, so other lines the logger emits do not disturb the exact
        // counts in the tests. The category is checked on the way.
        std::vector<std::pair<uint32_t, std::u16string>> out;
        for (const TapLine& t : taps())
            if (t.id == msgid::kConfigFileMissing || t.id == msgid::kConfigFileUnreadable) {
                EXPECT_EQ(t.category, 258);
                out.emplace_back(t.id, t.text);
            }
        return out;
    }
    // The text of Server/Name below `root`.
    static std::u16string nameOf(const ArConfigNodePtr& root)
    {
        ArString text;
        ArConfig::findPath(root, ArString(u"Server/Name")).getValue(text);
        return text.c_str();
    }

    // conf/ with Server.xml and Admin.xml, loaded as the folder argument's configuration.
    void loadConfFolder(ArServerConfig& config)
    {
        ::mkdir(tmp.at("conf").c_str(), 0700);
        tmp.write("conf/Server.xml", kServerXml);
        tmp.write("conf/Admin.xml", kAdminXml);
        // A fatal check in a helper leaves only the helper, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(config.load(tmp.folder()));
    }

    ConfigTestFolder tmp;

private:
    // Tests call setenv without undoing it and leave that to this member.
    EnvScope m_env{"AR_CONF_FILE"};
};

TEST_F(ArServerConfigTest, FolderArgumentStandsInForTheExecutableFolder)
{
    ::mkdir(tmp.at("conf").c_str(), 0700);
    tmp.write("conf/Server.xml", kServerXml);
    // Supplies the value for ${SITE} in Server.xml; the root read below must show "north" in its
    // place.
    tmp.write("conf/pyl.ini", "SITE=north\n");

    ArServerConfig config;
    ASSERT_TRUE(config.load(tmp.folder()));
    EXPECT_EQ(utf8Of(config.getConfigFilePath()), tmp.at("conf/Server.xml"));
    EXPECT_EQ(utf8Of(config.getConfigFolder()), tmp.at("conf"));
    // The path is filled in even though no Admin.xml exists; its absence is neither a failure nor
    // reported.
    EXPECT_EQ(utf8Of(config.getAdminFilePath()), tmp.at("conf/Admin.xml"));
    EXPECT_TRUE(config.getFailedFilePath().isEmpty());
    EXPECT_EQ(nameOf(config.getRoot(ArServerConfig::kServerRoot)), u"main");
    // The symbols are those of the configuration folder.
    EXPECT_EQ(
        std::u16string(ArConfig::findPath(config.getRoot(0), ArString(u"Server/Symbol"))->text().c_str()),
        u"north");
    // Without Admin.xml kind 1 is Server.xml, and an unknown kind is no failed check.
    ReportCapture capture;
    EXPECT_EQ(config.getRoot(ArServerConfig::kAdminRoot).get(), config.getRoot(0).get());
    EXPECT_EQ(config.getRoot(7).get(), config.getRoot(0).get());
    EXPECT_EQ(capture.checkCount(), 0u);
    EXPECT_TRUE(configReports().empty());
}

TEST_F(ArServerConfigTest, ConfFileInAnotherFolderWinsAndBringsItsAdminXml)
{
    ::mkdir(tmp.at("conf").c_str(), 0700);
    ::mkdir(tmp.at("other").c_str(), 0700);
    // A decoy: the folder argument points at a valid configuration, so reading "main" further down
    // proves that the variable took precedence.
    tmp.write("conf/Server.xml", "<Root><Server><Name>unused</Name></Server></Root>");
    tmp.write("other/Server.xml", kServerXml);
    tmp.write("other/Admin.xml", kAdminXml);
    // Backslashes from a parent process are read as separators.
    std::string env = tmp.at("other\\Server.xml");
    ::setenv("AR_CONF_FILE", env.c_str(), 1);

    ArServerConfig config;
    ASSERT_TRUE(config.load(tmp.folder()));
    EXPECT_EQ(utf8Of(config.getConfigFilePath()), tmp.at("other/Server.xml"));
    EXPECT_EQ(utf8Of(config.getConfigFolder()), tmp.at("other"));
    EXPECT_EQ(nameOf(config.getRoot(0)), u"main");
    // conf has no Admin.xml, so this one can only come from the folder of the chosen Server.xml.
    EXPECT_EQ(nameOf(config.getRoot(ArServerConfig::kAdminRoot)), u"admin");

    ReportCapture capture;
    // A negative kind also falls back to the Server.xml root, but unlike the unknown kind 7 in the
    // previous test it counts as one failed check.
    EXPECT_EQ(config.getRoot(-1).get(), config.getRoot(0).get());
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "server/ArServerConfig.cpp");
}

TEST_F(ArServerConfigTest, FailuresNameTheFile)
{
    // An absent Admin.xml is accepted, a broken one fails the load, although the Server.xml tree
    // stays available. An empty Server.xml is unreadable, not missing. When both are broken,
    // Admin.xml is reported first and is the one named as the failed file.
    struct Case {
        const char* server;                                    // null: no Server.xml
        const char* admin;                                     // null: no Admin.xml
        std::vector<std::pair<uint32_t, std::string>> reports; // id and a part of the text
        const char* failed;
        bool serverLoaded;
    } cases[] = {
        {nullptr, nullptr, {{msgid::kConfigFileMissing, "conf/Server.xml"}}, "conf/Server.xml", false},
        {"<Root><Server></Root>",
         nullptr,
         {{msgid::kConfigFileUnreadable, "Server.xml"}},
         "conf/Server.xml",
         false},
        {kServerXml,
         "<Root><oops></Root>",
         {{msgid::kConfigFileUnreadable, "Admin.xml"}},
         "conf/Admin.xml",
         true},
        {"", "<Root/>", {{msgid::kConfigFileUnreadable, "Server.xml"}}, "conf/Server.xml", false},
        {"<a></b>",
         "<b></a>",
         {{msgid::kConfigFileUnreadable, "Admin.xml"}, {msgid::kConfigFileUnreadable, "Server.xml"}},
         "conf/Admin.xml",
         false},
    };
    for (const Case& c : cases) {
        // A new folder per row, so that a file from an earlier row cannot stand in for one that
        // this row leaves out.
        ConfigTestFolder dir;
        ::mkdir(dir.at("conf").c_str(), 0700);
        if (c.server)
            dir.write("conf/Server.xml", c.server);
        if (c.admin)
            dir.write("conf/Admin.xml", c.admin);
        // The taps keep the lines of earlier rows, and the number of reports is compared exactly.
        resetTaps();
        ArServerConfig config;
        EXPECT_FALSE(config.load(dir.folder()));
        EXPECT_EQ(utf8Of(config.getFailedFilePath()), dir.at(c.failed));
        EXPECT_EQ(bool(config.getRoot(0)), c.serverLoaded);
        const auto reports = configReports();
        ASSERT_EQ(reports.size(), c.reports.size()) << c.failed;
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].first, c.reports[i].first);
            EXPECT_NE(utf8Of(ArString(reports[i].second.c_str())).find(c.reports[i].second),
                      std::string::npos)
                << utf8Of(ArString(reports[i].second.c_str()));
        }
    }
}

TEST_F(ArServerConfigTest, EachFileCutInTheMiddleFailsTheLoadSayingWhere)
{
    const std::string substitution =
        "<Substitution>\n  <Symbols>\n    <SITE>x</SITE>\n  </Symbols>\n</Substitution>\n";
    // Substitution.xml sits in the same folder and is held to the same rule: if it cannot be
    // parsed, the whole load fails.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"Server.xml", kServerXml}, {"Admin.xml", kAdminXml}, {"Substitution.xml", substitution}};
    for (const auto& [cutName, cutText] : files) {
        SCOPED_TRACE(cutName);
        ConfigTestFolder dir;
        ::mkdir(dir.at("conf").c_str(), 0700);
        // Half of the text always lacks the closing root tag, so exactly one of the three files is
        // broken in each round.
        for (const auto& [name, text] : files)
            dir.write("conf/" + name, name == cutName ? text.substr(0, text.size() / 2) : text);
        resetTaps();
        ArServerConfig config;
        EXPECT_FALSE(config.load(dir.folder()));
        EXPECT_EQ(utf8Of(config.getFailedFilePath()), dir.at("conf/" + cutName));
        const std::string reason = utf8Of(config.getFailureReason());
        // Only the form "line N: reason" is fixed here; the wording after the colon is left open.
        EXPECT_EQ(reason.rfind("line ", 0), 0u) << reason;
        EXPECT_NE(reason.find(": "), std::string::npos) << reason;
        const auto reports = configReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].first, msgid::kConfigFileUnreadable);
        EXPECT_NE(utf8Of(ArString(reports[0].second.c_str())).find(cutName), std::string::npos);

        // The same files whole load, and leave no failure behind.
        dir.write("conf/" + cutName, cutText);
        // The same object loads again, so this also shows that a successful load clears the failed
        // path and the reason of the one before.
        EXPECT_TRUE(config.load(dir.folder()));
        EXPECT_TRUE(config.getFailedFilePath().isEmpty());
        EXPECT_TRUE(config.getFailureReason().isEmpty());
    }
    // A missing Server.xml says so.
    ArServerConfig config;
    EXPECT_FALSE(config.load(tmp.folder()));
    EXPECT_EQ(utf8Of(config.getFailureReason()), "the file is missing");
}

TEST_F(ArServerConfigTest, MissingFileReportsTheFullPath)
{
    ArServerConfig config;
    EXPECT_FALSE(config.load(tmp.folder()));
    const auto reports = configReports();
    ASSERT_EQ(reports.size(), 1u);
    // The report must hold the full path, not just the file name. The config path is set even
    // after a failed load, as the next check shows.
    EXPECT_NE(utf8Of(ArString(reports[0].second.c_str())).find(tmp.at("conf/Server.xml")), std::string::npos);
    EXPECT_EQ(utf8Of(config.getConfigFilePath()), tmp.at("conf/Server.xml"));
}

TEST_F(ArServerConfigTest, ABareFileNameLivesInTheWorkingFolder)
{
    // The files lie directly in the temporary folder, not in conf, because the bare name in the
    // variable is resolved against the working folder.
    tmp.write("Server.xml", kServerXml);
    tmp.write("Admin.xml", kAdminXml);
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(tmp.root().c_str()), 0);
    ::setenv("AR_CONF_FILE", "Server.xml", 1);
    ArServerConfig config;
    // The working folder belongs to the whole process. The result is kept and checked only after
    // the old folder is back, and the trees are in memory by then.
    const bool loaded = config.load(ArString());
    EXPECT_EQ(::chdir(saved), 0);
    EXPECT_TRUE(loaded);
    // A path without a separator gives the folder ".", and Admin.xml is looked for relative to
    // that.
    EXPECT_EQ(utf8Of(config.getConfigFolder()), ".");
    EXPECT_EQ(utf8Of(config.getAdminFilePath()), "./Admin.xml");
    EXPECT_EQ(nameOf(config.getRoot(ArServerConfig::kAdminRoot)), u"admin");
}

TEST_F(ArServerConfigTest, WithoutFolderOrVariableTheExecutableFolderIsUsed)
{
    ArServerConfig config;
    // The result is ignored, since a configuration may or may not lie beside the test program;
    // only the chosen path matters.
    config.load(ArString());
    EXPECT_EQ(utf8Of(config.getConfigFilePath()), utf8Of(ArServerConfig::defaultConfigPath()));
}

TEST_F(ArServerConfigTest, ReloadForgetsTheEarlierFiles)
{
    ArServerConfig config;
    ASSERT_NO_FATAL_FAILURE(loadConfFolder(config));
    ASSERT_EQ(nameOf(config.getRoot(1)), u"admin");
    // With Admin.xml gone, the second load must drop the earlier tree, and kind 1 falls back to
    // Server.xml and reads "main".
    ArFileUtil::deleteFile(tmp.path("conf/Admin.xml"));
    ASSERT_TRUE(config.load(tmp.folder()));
    EXPECT_EQ(nameOf(config.getRoot(1)), u"main");
}

TEST_F(ArServerConfigTest, LookupAndFileRoot)
{
    ArServerConfig config;
    ASSERT_NO_FATAL_FAILURE(loadConfFolder(config));
    // Plain pointers into the loaded trees, used only to compare identity; config must not be
    // loaded again while they are in use.
    const ArConfigNode* server = config.getRoot(0).get();
    const ArConfigNode* admin = config.getRoot(1).get();

    // A path step is a tag name, optionally followed by a colon and the value of the name
    // attribute. A path that is not found still belongs to a file: "userlist" in lower case is
    // assigned to Admin.xml, although lookup itself compares names exactly. The empty path yields
    // a node and belongs to Server.xml.
    struct Case {
        std::vector<const char16_t*> path;
        const char16_t* text; // null: not found
        const ArConfigNode* fileRoot;
    } cases[] = {
        {{u"Server", u"VHost:b", u"Port"}, u"2", server},
        {{u"Server", u"VHost", u"Port"}, u"1", server}, // no value: the first VHost
        {{u"Server", u"VHost:c", u"Port"}, nullptr, server},
        {{u"Server", u"Name"}, u"main", server}, // Server.xml first
        {{u"Server", u"Extra"}, u"yes", admin},  // then Admin.xml
        {{u"server", u"Name"}, nullptr, server}, // names are exact
        {{u"UserList", u"User:x"}, u"", admin},
        {{u"Missing", u"userlist"}, nullptr, admin}, // would live in Admin.xml
        {{u"Missing", u"httpcommands:z"}, nullptr, admin},
        {{u"Missing", u"Other"}, nullptr, server},
        {{}, u"", server},
    };
    for (const Case& c : cases) {
        std::vector<ArString> path;
        for (const char16_t* p : c.path)
            path.emplace_back(p);
        ReportCapture capture;
        const ArConfigNodePtr node = config.lookup(path);
        if (c.text) {
            ASSERT_TRUE(node) << path.size();
            if (!c.path.empty()) {
                EXPECT_EQ(std::u16string(node->text().c_str()), c.text);
            }
        } else {
            EXPECT_FALSE(node);
        }
        EXPECT_EQ(config.fileRootOf(path).get(), c.fileRoot) << (c.path.empty() ? "" : utf8Of(c.path.back()));
        // A path that is not found is an ordinary answer and must not count as a failed check.
        EXPECT_EQ(capture.checkCount(), 0u);
    }
}

TEST(ArServerConfigStatic, DefaultPathAndConfArgument)
{
    ArString exe;
    ArFileUtil::getExecutableDirectory(exe);
    const ArString def = ArServerConfig::defaultConfigPath();
    EXPECT_EQ(utf8Of(def), utf8Of(exe) + "/conf/Server.xml");

    // The default path gives no argument, and neither do paths of four characters or fewer once
    // quotes are removed. Outer blanks, one pair of quotes and the blanks inside them are
    // stripped, backslashes become slashes, and relative paths are put below the executable's
    // folder without resolving "..": "../up/S.xml" becomes "@/../up/S.xml".
    struct Case {
        ArString path;
        std::string expected; // "@" stands for the executable's folder
    } cases[] = {
        {ArString(), ""},
        {def, ""},
        {ArString(u"\"conf/Other.xml\""), " -conf \"@/conf/Other.xml\""},
        {ArString(u"  \" /srv/pyl/Server.xml \"  "), " -conf \"/srv/pyl/Server.xml\""},
        {ArString(u"../up/S.xml"), " -conf \"@/../up/S.xml\""},
        {ArString(u"conf\\win\\S.xml"), " -conf \"@/conf/win/S.xml\""},
        {ArString(u"a.xm"), ""},     // 4 characters
        {ArString(u"\"a.xm\""), ""}, // 4 after the quotes
        {ArString(u"ab.xml"), " -conf \"@/ab.xml\""},
        {ArString(u"\"\""), ""},
        {ArString(u"\""), ""},
        {ArString(u"my\"conf.xml"), ""}, // a quote inside would split the argument
        {ArString(u"\"a\"b.xml\""), ""},
        {def + u" ", " -conf \"" + utf8Of(def) + "\""}, // compared before trimming
    };
    for (const Case& c : cases) {
        std::string expected = c.expected;
        for (size_t at; (at = expected.find('@')) != std::string::npos;)
            expected.replace(at, 1, utf8Of(exe));
        EXPECT_EQ(utf8Of(ArServerConfig::confArgument(c.path)), expected) << utf8Of(c.path);
    }
}

} // namespace
