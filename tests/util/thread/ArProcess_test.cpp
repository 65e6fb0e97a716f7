/*
 * Tests the process helpers of ArProcess against the real system: environment access, command line
 * splitting, and starting, probing and ending processes. Children made by spawn belong to the test
 * process, so the tests must reap them with waitpid. The probes rely on the difference between a
 * running process, a zombie and a pid that does not exist.
 */
#include "util/thread/ArProcess.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/thread/Eventually.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ArProcess, EnvironmentRefusesBadNamesAndValues)
{
    ::unsetenv("AR_PROCESS_TEST");
    EXPECT_TRUE(ArProcess::setEnv("AR_PROCESS_TEST", "one=two"));
    EXPECT_STREQ(ArProcess::getEnv("AR_PROCESS_TEST")->c_str(), "one=two");
    EXPECT_FALSE(ArProcess::setEnv("AR_PROCESS=TEST", "x")) << "= in the name";
    // Had the bad name been passed on as plain "name=value" text, AR_PROCESS would now exist with
    // the value "TEST=x".
    EXPECT_EQ(std::getenv("AR_PROCESS"), nullptr);
    EXPECT_FALSE(ArProcess::setEnv("AR_PROCESS_TEST", "")) << "empty value";
    EXPECT_FALSE(ArProcess::setEnv("AR_PROCESS_TEST", nullptr));
    EXPECT_FALSE(ArProcess::setEnv("", "x"));
    EXPECT_STREQ(ArProcess::getEnv("AR_PROCESS_TEST")->c_str(), "one=two") << "unchanged";
    EXPECT_TRUE(ArProcess::unsetEnv("AR_PROCESS_TEST"));
    // Two kinds of nothing are kept apart: a valid name that is not set gives an empty text, while
    // a bad name gives no value at all.
    const auto unset = ArProcess::getEnv("AR_PROCESS_TEST");
    ASSERT_TRUE(unset.has_value());
    EXPECT_STREQ(unset->c_str(), "") << "unset: the empty text";
    EXPECT_FALSE(ArProcess::getEnv("").has_value()) << "empty name: no buffer";
    EXPECT_FALSE(ArProcess::getEnv("A=B").has_value());
    EXPECT_FALSE(ArProcess::unsetEnv("A=B"));
    // The flag decides whether = is refused: it is allowed in a value and forbidden in a name.
    EXPECT_TRUE(ArProcess::checkEnvText("a=b", false));
    EXPECT_FALSE(ArProcess::checkEnvText("a=b", true));
}

TEST(ArProcess, CommandLinesSplitAsTheMicrosoftRuntimeDoes)
{
    using Args = std::vector<std::string>;
    // Backslashes count only in front of a quote, where each pair becomes one. Two and a quote
    // give one backslash and open a quoted part, so a\\"b c" becomes a\b c; three and a quote give
    // one backslash and a literal quote. Elsewhere they stay as written, as in \\server\share. A
    // doubled quote inside quotes yields one quote.
    struct Case {
        const char* line;
        Args args;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"prog", {"prog"}},
        {"  prog  a   b ", {"prog", "a", "b"}},
        {"prog\ta\tb", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
        {"pr\"o g\"x a", {"pro gx", "a"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p a\\\\b", {"p", "a\\\\b"}},
        {"p a\\\"b", {"p", "a\"b"}},
        {"p a\\\\\"b c\"", {"p", "a\\b c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"", {"p", ""}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p \\\\server\\share", {"p", "\\\\server\\share"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArProcess::splitCommandLine(c.line), c.args) << c.line;
}

TEST(ArProcess, MissingProcessesAreNotRunningAndNeedNoEnding)
{
    ReportCapture capture;
    // A pid above the kernel's maximum never exists.
    const int missing = 4194304 + 7;
    // Starts at -1 so that the 0 expected below proves the call wrote it: a missing process is an
    // answer, not an error.
    int error = -1;
    EXPECT_FALSE(ArProcess::isRunning(missing, &error));
    EXPECT_EQ(error, 0);
    EXPECT_TRUE(ArProcess::terminate(missing));
    // Zero and negative pids address process groups in kill, so they must be refused before any
    // signal is sent.
    EXPECT_FALSE(ArProcess::terminate(0));
    EXPECT_FALSE(ArProcess::terminate(-3));
    EXPECT_FALSE(ArProcess::isRunning(0, &error));
    EXPECT_FALSE(ArProcess::isRunning(-1, nullptr));
    EXPECT_TRUE(ArProcess::isRunning(static_cast<int>(getpid()), &error));
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(ArProcess::startTime(missing), -1);
    const int64_t mine = ArProcess::startTime(static_cast<int>(getpid()));
    EXPECT_GT(mine, 0);
    // Two seconds of slack allow for rounding between the start time and the current clock.
    EXPECT_LE(mine, static_cast<int64_t>(std::time(nullptr)) + 2);
}

TEST(ArProcess, SpawnedChildrenRunAndEnd)
{
    // A zombie has ended: not running, though its pid still exists.
    const int quick = ArProcess::spawn(u"/bin/true", u"true", false);
    ASSERT_GT(quick, 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is surely a zombie when
    // isRunning looks at it. The waitpid further down then collects it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(quick), &info, WEXITED | WNOWAIT), 0);
    int error = -1;
    EXPECT_FALSE(ArProcess::isRunning(quick, &error));
    EXPECT_EQ(error, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(quick, &status, 0), quick);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Terminate is death by SIGKILL; the application comes from PATH when not given.
    const int slow = ArProcess::spawn(u"", u"sleep 30", true);
    ASSERT_GT(slow, 0);
    EXPECT_TRUE(ArProcess::isRunning(slow, nullptr));
    EXPECT_TRUE(ArProcess::terminate(slow));
    // Waits for the death and reaps the child, so the isRunning check after it cannot race with
    // the kill.
    ASSERT_EQ(::waitpid(slow, &status, 0), slow);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(ArProcess::isRunning(slow, nullptr));

    EXPECT_EQ(ArProcess::spawn(u"/nonexistent/program", u"x", false), 0);
    EXPECT_EQ(ArProcess::spawn(u"", u"", false), 0);
}

} // namespace
