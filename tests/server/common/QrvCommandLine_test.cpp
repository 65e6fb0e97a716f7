/*
 * Checks how command-line words become named parameters and switches, what the parser changes
 * outside its result, and how a version text is compared. The fixture's parse turns strings into
 * an argv, and plain turns the filled parameters into a standard map that can be compared whole.
 * Parsing can change the AR_CONF_FILE variable and a process-wide assert switch, so the fixture
 * restores the one and clears the other around each test.
 */
#include "server/common/QrvCommandLine.h"

#include "server/common/QrvConstants.h"
#include "tests/server/EnvScope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using Parameters = QrvCommandLine::Parameters;

// Keeps AR_CONF_FILE and the assert switch as they were before the test.
class QrvCommandLineTest : public ::testing::Test {
protected:
    // The switch is static and would carry over from one test to the next.
    void SetUp() override { QrvCommandLine::setAssertSwitch(false); }
    void TearDown() override { QrvCommandLine::setAssertSwitch(false); }

    static QrvCommandLine::Switches parse(std::vector<std::string> args, Parameters& params)
    {
        // The pointers lead into args, which is held by value, so they stay valid and writable for
        // the whole call. No null entry ends the array; the count alone bounds it.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        return QrvCommandLine::parseCommandLine(static_cast<int>(argv.size()), argv.data(), params);
    }

    static std::map<std::u16string, std::u16string> plain(const Parameters& params)
    {
        std::map<std::u16string, std::u16string> out;
        for (const auto& [k, v] : params)
            out[k.c_str()] = v.c_str();
        return out;
    }

private:
    // A member is built before SetUp runs and destroyed after TearDown, so every test body starts
    // with the variable unset.
    EnvScope m_env{"AR_CONF_FILE"};
};

TEST_F(QrvCommandLineTest, ArgumentsBecomeParameters)
{
    // Words before the first option gather under the empty key. An option opens the key QRV_ plus
    // its name in upper case, and the words after it are joined with one space: "-name a b" gives
    // "a b". A hyphen inside a word opens nothing, an empty word adds no space, and a repeated
    // option replaces the earlier value.
    struct Case {
        std::vector<std::string> argv;
        std::map<std::u16string, std::u16string> expected;
    } cases[] = {
        {{"/opt/pyl/httpcache", "-name", "cache1", "-adaptor", "_defaultRoot_"},
         {{u"", u"/opt/pyl/httpcache"}, {u"QRV_NAME", u"cache1"}, {u"QRV_ADAPTOR", u"_defaultRoot_"}}},
        {{"prog", "-name", "a", "b"}, {{u"", u"prog"}, {u"QRV_NAME", u"a b"}}},
        {{"prog", "-Console"}, {{u"", u"prog"}, {u"QRV_CONSOLE", u""}}},
        {{"prog", "-name", "first", "-name", "second"}, {{u"", u"prog"}, {u"QRV_NAME", u"second"}}},
        {{"prog", "a-b", "-", "x"}, {{u"", u"prog a-b"}, {u"QRV_", u"x"}}},
        // A value cannot begin with "-": it opens a key of its own.
        {{"prog", "-httpsport", "-8443"}, {{u"", u"prog"}, {u"QRV_HTTPSPORT", u""}, {u"QRV_8443", u""}}},
        {{"prog", "-httpsport", ":-8443"}, {{u"", u"prog"}, {u"QRV_HTTPSPORT", u":-8443"}}},
        {{"prog", "-tag", "", "t"}, {{u"", u"prog"}, {u"QRV_TAG", u"t"}}},
        {{"prog", "-vhost", "caf\xc3\xa9"}, {{u"", u"prog"}, {u"QRV_VHOST", u"caf\u00e9"}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Parameters params;
        const auto switches = parse(c.argv, params);
        EXPECT_EQ(plain(params), c.expected) << (c.argv.empty() ? "" : c.argv.back());
        EXPECT_EQ(switches.console, c.expected.count(u"QRV_CONSOLE") != 0);
        EXPECT_FALSE(switches.assertSwitch);
    }
}

TEST_F(QrvCommandLineTest, FindDoesNotInsertButIndexDoes)
{
    Parameters params;
    parse({"prog", "-console"}, params);
    EXPECT_EQ(params.find(ArString(QrvConstants::kParamName)), params.end());
    EXPECT_TRUE(params[ArString(QrvConstants::kParamName)].isEmpty());
    // The program name, QRV_CONSOLE and the empty entry that the index just added.
    EXPECT_EQ(params.size(), 3u);
}

TEST_F(QrvCommandLineTest, ConfGoesIntoTheEnvironmentWithForwardSlashes)
{
    struct Case {
        const char* value;
        // The parameter is UTF-16 and the environment value UTF-8, so the accented letter is one
        // unit here and two bytes in env.
        const char16_t* param;
        const char* env;
    } cases[] = {
        {"/etc/pyl/Server.xml", u"/etc/pyl/Server.xml", "/etc/pyl/Server.xml"},
        {"conf\\sub\\Server.xml", u"conf/sub/Server.xml", "conf/sub/Server.xml"},
        {"/tmp/caf\xc3\xa9\\Server.xml", u"/tmp/caf\u00e9/Server.xml", "/tmp/caf\xc3\xa9/Server.xml"},
    };
    for (const Case& c : cases) {
        Parameters params;
        parse({"prog", "-conf", c.value}, params);
        EXPECT_EQ(std::u16string(params[ArString(u"QRV_CONF")].c_str()), c.param);
        const char* env = std::getenv("AR_CONF_FILE");
        ASSERT_NE(env, nullptr) << c.value;
        EXPECT_STREQ(env, c.env);
    }
}

TEST_F(QrvCommandLineTest, ConfWithoutValueLeavesTheDefaultFile)
{
    ::setenv("AR_CONF_FILE", "/inherited/Server.xml", 1);
    Parameters params;
    parse({"prog", "-conf"}, params);
    // An option without a value does more than set nothing: it removes the inherited variable.
    EXPECT_EQ(std::getenv("AR_CONF_FILE"), nullptr);

    // Without -conf an inherited variable is left alone.
    ::setenv("AR_CONF_FILE", "/inherited/Server.xml", 1);
    Parameters other;
    parse({"prog", "-console"}, other);
    EXPECT_STREQ(std::getenv("AR_CONF_FILE"), "/inherited/Server.xml");
}

TEST_F(QrvCommandLineTest, AssertSwitch)
{
    Parameters params;
    EXPECT_FALSE(parse({"prog", "-console"}, params).assertSwitch);
    EXPECT_FALSE(QrvCommandLine::assertSwitch());
    // The word is matched without regard to case and sets both the returned switch and the static
    // one, which the first parse left false.
    const auto switches = parse({"prog", "-ASSERT", "-console"}, params);
    EXPECT_TRUE(switches.assertSwitch);
    EXPECT_TRUE(switches.console);
    EXPECT_TRUE(QrvCommandLine::assertSwitch());
}

// The text is split at slashes and commas but not at spaces, so "WIN 10,2,0,1" never yields 10 as
// its major number. The minor number counts only when the majors are equal: 10,2 passes for 9,9
// but fails for 10,3.
TEST(QrvVersion, IsVersionAtLeast)
{
    struct Case {
        const char16_t* text;
        int major, minor;
        bool expected;
    } cases[] = {
        {u"10,2,0", 0, 0, false}, // three tokens
        {u"WIN 10,2,0,1", 10, 0, false},
        {u"WIN/10,2,0,1", 10, 2, true},
        {u"WIN/10,2,0,1", 10, 3, false},
        {u"WIN/10,2,0,1", 9, 9, true},
        {u"WIN/10,2,0,1", 11, 0, false},
        {u"//WIN//10,,2,0,,1", 10, 2, true}, // empty tokens are dropped
        {u"LNX/x,y,0,1", 0, 0, true},        // unreadable numbers count as 0
        {u"", 0, 0, false},
        {nullptr, 0, 0, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(QrvCommandLine::isVersionAtLeast(cases[i].text, cases[i].major, cases[i].minor),
                  cases[i].expected)
            << "case " << i;
}

} // namespace
