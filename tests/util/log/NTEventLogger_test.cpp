/*
 * Sends DiagnosticMessage objects through the process logger and checks where they arrive: as
 * records in the captured system log or as lines queued by the log service. LoggerTest installs
 * the capture before each test and puts the settings back afterwards, which matters because the
 * logger is shared by the whole process. Two further tests check the error texts and the fallback
 * log file without reporting a message.
 */
#include "util/log/NTEventLogger.h"

#include "tests/util/log/LoggerFixture.h"
#include "util/core/MessageIds.h"
#include "util/log/DiagnosticMessage.h"
#include "util/log/ResourceMap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <syslog.h>
#include <unistd.h>

namespace {

// An id the catalogue has no text for: its records carry the parameters instead.
constexpr uint32_t kNoText = 0x4000FFFF;

using NTEventLoggerTest = LoggerTest;

// Kinds 3, 2, 1 and 0 become LOG_ERR, LOG_WARNING, LOG_INFO and LOG_NOTICE, and kind 7, outside
// that range, gets LOG_INFO. msgid::kText is reported with four different kinds to show that the
// id has no say.
TEST_F(NTEventLoggerTest, PriorityFollowsTheKindNotTheId)
{
    struct Case {
        int kind;
        uint32_t id;
        int priority;
    } cases[] = {{3, msgid::kText, LOG_ERR},      {2, msgid::kInternalCheckFailed, LOG_WARNING},
                 {1, msgid::kText, LOG_INFO},     {0, msgid::kText, LOG_NOTICE},
                 {7, msgid::kText, LOG_INFO}};
    for (const Case& c : cases) {
        DiagnosticMessage m(c.kind, 258, c.id, ArString(u"x"), ArString(u"y"));
        logger->report(m, nullptr);
    }
    const auto records = systemLog.records();
    // A wrong count has to end the test here, because the loop uses the record's index to pick its
    // row in cases.
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].priority, cases[i].priority) << i;
}

// A record is the id in hex, the category and the text. When the id has no text, the parameters
// are joined with " | ". CR, LF, tab and 0x7F each become one space, so "line1\r\nline2" gets two;
// percent signs pass unchanged and "é" goes out as UTF-8.
TEST_F(NTEventLoggerTest, RecordTextAndItsFallbacks)
{
    struct Case {
        uint32_t id;
        std::vector<std::u16string> params;
        std::string record;
    } cases[] = {
        {msgid::kText, {u"hello"}, "[0x40000495/258] hello"},
        {kNoText, {u"a", u"b", u"c"}, "[0x4000FFFF/258] a | b | c"},
        {kNoText, {}, "[0x4000FFFF/258] "},
        {msgid::kText, {u"line1\r\nline2\tend\x7f"}, "[0x40000495/258] line1  line2 end "},
        {msgid::kText, {u"%s%n %d"}, "[0x40000495/258] %s%n %d"},
        {msgid::kText, {u"caf\u00e9"}, "[0x40000495/258] caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        ArString p[3];
        for (size_t i = 0; i < c.params.size(); ++i)
            p[i] = c.params[i].c_str();
        // Rows may hold zero, one or three parameters: two would take the last branch with an
        // empty third, and a fourth would not fit into p.
        DiagnosticMessage m = c.params.empty()       ? DiagnosticMessage(1, 258, c.id)
                              : c.params.size() == 1 ? DiagnosticMessage(1, 258, c.id, p[0])
                                                     : DiagnosticMessage(1, 258, c.id, p[0], p[1], p[2]);
        logger->report(m, nullptr);
    }
    const auto records = systemLog.records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].text, cases[i].record);
}

TEST_F(NTEventLoggerTest, WithSystemLoggingOffTheLogStillGetsTheMessage)
{
    const ArString path(u"/a/b/c/d/e");
    // Must come before the reports: it opens the log and notes how many lines are already queued,
    // and adaptorTaps skips that many.
    openAdaptorLog(path);
    logger->setSystemLogging(false);
    DiagnosticMessage warning(2, 263, msgid::kText, ArString(u"off"));
    logger->report(warning, nullptr);
    DiagnosticMessage byPath(3, 258, msgid::kText, ArString(u"by path"));
    logger->report(byPath, u"/a/b/c/d/e");
    EXPECT_TRUE(systemLog.records().empty());
    const auto lines = taps();
    // Exactly one line also proves that the message reported with a path did not go to the
    // diagnostic log as well.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, u"off");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].category, 263);
    // The digits after the status mark hold category and id together: 2631073742997 splits into
    // 263 and 1073742997, which is 0x40000495.
    EXPECT_EQ(lines[0].id, msgid::kText);
    const auto byName = adaptorTaps(path);
    ASSERT_EQ(byName.size(), 1u);
    EXPECT_EQ(byName[0].name, u"/a/b/c/d/e");
    EXPECT_EQ(byName[0].text, u"by path");
    EXPECT_EQ(byName[0].level, 3);
}

TEST_F(NTEventLoggerTest, ErrorTexts)
{
    EXPECT_EQ(logger->systemErrorText(13), u"Permission denied 13");
    EXPECT_EQ(logger->systemErrorText(99999), u"99999");
    EXPECT_EQ(logger->systemErrorText(-3), u"-3");
    // Set directly before the call, since any library call in between could change errno.
    errno = ENOENT;
    EXPECT_EQ(logger->lastErrorText(), u"No such file or directory 2");
    EXPECT_EQ(NTEventLogger::registerEventSource(), 0);
    EXPECT_EQ(logger->messageFilePath(), ResourceMap::defaultPath());
}

TEST_F(NTEventLoggerTest, FallbackLogInTheWorkingFolder)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/fallbackXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    NTEventLogger::writeFallbackLog(u"first \u00e9");
    NTEventLogger::writeFallbackLog(u"second");
    // The name is relative, so the file has to be read before the working folder is changed back.
    std::ifstream in("Norvex Media Server.log", std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // Not fatal, so that the file and then its folder, which rmdir removes only when empty, are
    // still cleaned up.
    EXPECT_EQ(chdir(previous), 0);
    std::remove((std::string(dir) + "/Norvex Media Server.log").c_str());
    rmdir(dir);
    const std::regex line(R"(\d{8} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d > )");
    const std::string text = content.str();
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(std::regex_search(text, line)) << text;
    // The process id is padded with zeros to eight digits: 1234 is written as 00001234.
    EXPECT_NE(text.find(std::string(8 - pid.size(), '0') + pid + " "), std::string::npos) << text;
    EXPECT_NE(text.find(" first \xc3\xa9\n"), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - 8), " second\n");
}

} // namespace
