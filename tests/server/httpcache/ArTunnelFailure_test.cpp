/*
 * Runs the failure macros under a console capture: one must print its line and throw, the other
 * must print nothing once the console is off.
 */
#include "server/httpcache/ArTunnelFailure.h"

#include "tests/server/httpcache/ConsoleCapture.h"
#include "util/platform/ArThreadId.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(ArTunnelFailure, PrintsTheFailureLineAndThrows)
{
    ConsoleCapture console;
    bool caught = false;
    try {
        AR_TUNNEL_FAILURE("Bad header line");
    } catch (const ArTunnelReadError& e) {
        caught = true;
        EXPECT_TRUE(e.message().isEmpty());
    }
    EXPECT_TRUE(caught);
    const std::string printed = console.text();
    // The source line number stays open so edits above the macro call cannot break the match;
    // group 1 is the thread id.
    const std::regex form(
        "\\*\\*\\* ([0-9]+) - Exception at tests/server/httpcache/ArTunnelFailure_test\\.cpp:[0-9]+ : "
        "Bad header line \\*\\*\\*\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(printed, match, form)) << printed;
    EXPECT_EQ(match[1].str(), std::to_string(arCurrentThreadId()));
}

TEST(ArTunnelFailure, NothingWhileTheConsoleIsOff)
{
    ConsoleCapture console;
    // Must follow the capture, whose constructor switches the console on.
    ArStrUtil::setConsoleOutput(false);
    AR_TRACE_FAILURE("quiet");
    EXPECT_EQ(console.text(), "");
}

} // namespace
