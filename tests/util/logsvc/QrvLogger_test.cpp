// The log service: its log table, entry points and their wake rules, the field rules, and its
// writer's start and stop.
#include "util/logsvc/QrvLogger.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/log/LoggerFixture.h"
#include "tests/util/log/MapRecord.h"
#include "tests/util/log/PinnedClock.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArTime.h"
#include "util/logsvc/QrvLogClock.h"
#include "util/platform/ArPlatformThread.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

// Matches may overlap, because the search goes on one character after the last hit: "aa" counts
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The record lines (not headers) among the queued lines.
size_t records(const std::vector<ArString>& lines)
{
    size_t n = 0;
    // The condition adds 0 or 1. A queue of "#Date:", "#Fields:" and one line has three entries
    // but counts as one record.
    for (const ArString& l : lines)
        n += !l.isEmpty() && l.charAt(0) != u'#';
    return n;
}

// A service with its logs in a temporary folder; stopped when the test ends.
class QrvLoggerTest : public ::testing::Test {
protected:
    // This also runs after a failed ASSERT, so the writer thread has been told to end before the
    // service and the folder are destroyed.
    void TearDown() override { service.stop(); }

    // Writes <name>/Logger.xml with `sections` and returns the folder.
    ArString conf(const std::string& name, const std::string& sections)
    {
        // A folder per name lets one test hold several configurations side by side, such as "on"
        // and "off".
        ArFileUtil::createDirectories(dir.path(name));
        dir.write(name + "/Logger.xml", "<Logger>" + sections + "</Logger>\n");
        return dir.path(name);
    }
    // A Diagnostic section whose files go to logs/.
    ArString diagnosticConf(const std::string& extra = std::string())
    {
        return conf("conf",
                    "<Diagnostic><Directory>" + dir.at("logs") + "</Directory>" + extra + "</Diagnostic>");
    }
    // Polls until the service's own pass counter reaches n, or gives false after `ms`
    // milliseconds. Here n is a total, not a number of further passes: a test that waits for 1 and
    // then for 2 sees one more pass.
    bool waitForPasses(int64_t n, int ms = 10000)
    {
        const int64_t end = arGetTickMs() + ms;
        while (service.passesForTest() < n) {
            if (arGetTickMs() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    void diagnosticLines(int n, const char16_t* text = u"line")
    {
        for (int i = 0; i < n; ++i)
            service.logDiagnostic(ArString(text), 1, 258, 1);
    }

    // Declared before the service and so destroyed after it: the folder is still there for
    // whatever the service does at its end.
    ConfigTestFolder dir;
    QrvLogger service;
};

} // namespace

TEST_F(QrvLoggerTest, SettingsAndTheirDefaults)
{
    EXPECT_TRUE(service.isAuthEventLogging() && service.isAuthMessageLogging() && service.isFileIOLogging() &&
                service.isAccessLogging() && service.isDiagnosticLogging() && service.isApplicationLogging());
    EXPECT_FALSE(service.useUTC());
    EXPECT_EQ(u8(service.lineTerminator()), "\r\n");
    EXPECT_EQ(service.accessLogMode(), 0);
    EXPECT_EQ(service.recordsNumber(), -1);
    EXPECT_EQ(service.retrySleep(), 100);
    EXPECT_FALSE(service.isRunning());
    for (int32_t given : {0, -7, 250}) {
        int32_t value = given;
        service.setUpdateInterval(value);
        // Zero and negative intervals fall back to the default, so 0 and -7 both read back as 5000
        // while 250 is kept.
        EXPECT_EQ(service.updateInterval(), given > 0 ? given : 5000) << given;
    }
}

TEST_F(QrvLoggerTest, RecordsForLogsThatAreNotOpenOrSwitchedOffAreDropped)
{
    // No log is open yet, and logging a line does not create one.
    diagnosticLines(1);
    EXPECT_EQ(service.logForTest(ArString(u"_diagnostic")), nullptr);
    // Both settings must come before the open, because a log takes its copy at that moment.
    service.setUseUTC(true);
    service.setLineTerminator(ArString(u"\n"));
    service.openDiagnosticLog(ArString(u"httpcache"), diagnosticConf());
    // The diagnostic log sits in the table under this fixed key. The name given when it is opened,
    // here "httpcache", goes into its file names instead.
    const QrvLogConfigPtr log = service.logForTest(ArString(u"_diagnostic"));
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->utc()); // copied when it is opened
    EXPECT_EQ(u8(log->lineTerminator()), "\n");
    service.setDiagnosticLogging(false);
    diagnosticLines(1);
    EXPECT_TRUE(service.queuedLinesForTest(ArString(u"_diagnostic")).empty());
    service.setDiagnosticLogging(true);
    diagnosticLines(1);
    const auto lines = service.queuedLinesForTest(ArString(u"_diagnostic"));
    ASSERT_EQ(lines.size(), 3u); // "#Date:", "#Fields:" and the line
    // The line ends in a bare "\n", the terminator set above, not in the default "\r\n".
    EXPECT_EQ(u8(lines[2]).substr(u8(lines[2]).size() - 3), "\t-\n");
    // A later setting does not reach the open log.
    service.setUseUTC(false);
    EXPECT_TRUE(log->utc());
}

TEST_F(QrvLoggerTest, TheLineAboveMaxQueueSizeWakesTheWriter)
{
    service.openDiagnosticLog(ArString(u"httpcache"), diagnosticConf());
    // With so long an interval, a pass within this test's waits must come from a wake and not from
    // the timer.
    int32_t interval = 60000;
    service.setUpdateInterval(interval);
    service.start();
    EXPECT_TRUE(service.isRunning());
    // 20 lines of MaxQueueSize 20 wait for the interval (the headers do not count: 22 queued).
    diagnosticLines(18);
    // The first record brings two header lines along, so 18 records make 20 queued lines. That
    // equals the limit and does not exceed it, so the writer sleeps on.
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"_diagnostic"))), 18u);
    // Gives a wrongly woken writer time to show up in the pass count.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(service.passesForTest(), 0);
    // Queued count 19, 20, then 21 with the two header lines: strictly above 20 wakes.
    diagnosticLines(1);
    ASSERT_TRUE(waitForPasses(1));
    service.stop();
    // The file has all 19 records, including the 18 that were waiting when the last one woke the
    // writer.
    EXPECT_EQ(countOf(dir.read("logs/httpcache.00.log"), "\tline\t-\r\n"), 19u);
}

TEST_F(QrvLoggerTest, EveryAuthEventWakesTheWriter)
{
    service.openAuthEventLog(conf("conf", "<AuthEvent><Directory>" + dir.at("auth") +
                                              "</Directory><Fields>c-ip</Fields></AuthEvent>"));
    int32_t interval = 60000;
    service.setUpdateInterval(interval);
    service.start();
    MapRecord record;
    // Index 16 supplies the c-ip field, the one column configured above.
    record.values[16] = u"10.0.0.1";
    // The interval is far longer than the wait, so pass i must come from event i. Waiting before
    // logging again keeps the two events from sharing a pass.
    for (int i = 1; i <= 2; ++i) {
        service.logAuthEvent(1, record, 0, 1, 2, 3);
        ASSERT_TRUE(waitForPasses(i)) << i;
    }
    service.stop();
    std::string all;
    // The test does not fix the file name, so it joins the contents of the .log files in the
    // folder.
    for (const auto& e : boost::filesystem::directory_iterator(dir.at("auth")))
        if (e.path().extension() == ".log")
            all += dir.read("auth/" + e.path().filename().string());
    EXPECT_EQ(countOf(all, "10.0.0.1(auth)"), 2u) << all;
    // Two batches but one fields line: the second batch goes on in the same log without a new
    // header.
    EXPECT_EQ(countOf(all, "#Fields: "), 1u) << all;
}

TEST_F(QrvLoggerTest, AccessRecordsInModeOneGoToTheVirtualHostsLog)
{
    const ArString on = conf("on", "<Access><Directory>" + dir.at("web") +
                                       "</Directory><Rotation><MaxSize>100</MaxSize></Rotation></Access>");
    // The server-wide log is kept under the empty name, which is how it is looked up further down.
    service.configureServerWide(on);
    service.openAccessLog(ArString(u"vh1"), on);
    EXPECT_TRUE(ArFileUtil::isDirectory(dir.path("web/vh1"))); // its own subfolder
    // Index 11 carries the virtual host's name. There is an open log for "vh1" and none for "vh9".
    MapRecord toHost, toNobody;
    toHost.values[11] = u"vh1";
    toNobody.values[11] = u"vh9";
    service.logAccess(1, toHost, 0); // mode 0: the server-wide log
    service.setAccessLogMode(1);
    service.logAccess(1, toHost, 0);
    service.logAccess(1, toNobody, 0);
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"vh1"))), 1u);
    // One is the record logged in mode 0; the other is the "vh9" record, which falls back to the
    // server-wide log because its host has none.
    EXPECT_EQ(records(service.queuedLinesForTest(ArString())), 2u);

    // A server-wide log that is off takes nothing, and neither does the named log.
    QrvLogger other;
    other.configureServerWide(conf("off", "<Access><Directory>" + dir.at("web2") +
                                              "</Directory><Rotation><MaxSize>0</MaxSize>"
                                              "</Rotation></Access>"));
    other.openAccessLog(ArString(u"vh1"), on);
    // The named log itself is on, so the empty queues below come from the server-wide log being
    // off.
    ASSERT_NE(other.logForTest(ArString(u"vh1"))->maxSize(), 0);
    other.setAccessLogMode(1);
    other.logAccess(1, toHost, 0);
    other.logAccess(1, toNobody, 0);
    EXPECT_TRUE(other.queuedLinesForTest(ArString(u"vh1")).empty());
    EXPECT_TRUE(other.queuedLinesForTest(ArString()).empty());
}

TEST_F(QrvLoggerTest, FileOutputOffSwitchesTheLogOffWhileAnotherThreadLogs)
{
    // No file and no log server: the writer's first batch switches the log off (MaxSize 0)
    // while a caller keeps logging and reading the size on its own thread.
    service.configureServerWide(conf("conf", "<Access><Directory>" + dir.at("web") +
                                                 "</Directory><FileName enable=\"false\">x.[NN].log"
                                                 "</FileName></Access>"));
    const QrvLogConfigPtr log = service.logForTest(ArString());
    ASSERT_FALSE(log->fileOutput());
    int32_t interval = 1;
    service.setUpdateInterval(interval);
    service.start();
    std::thread caller([&] {
        MapRecord record;
        const int64_t end = arGetTickMs() + 10000;
        // The deadline makes a log that is not switched off fail the ASSERT below, where the loop
        // would otherwise run without end.
        while (log->maxSize() != 0 && arGetTickMs() < end)
            service.logAccess(1, record, 0);
    });
    // The join comes before the ASSERT because a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable terminates the process.
    caller.join();
    ASSERT_EQ(log->maxSize(), 0);
    // Switched off: nothing more is queued, and nothing reaches the folder.
    const size_t queued = service.queuedLinesForTest(ArString()).size();
    MapRecord record;
    service.logAccess(1, record, 0);
    // Compared with the earlier count and not with zero, since lines queued before the switch may
    // still be there.
    EXPECT_EQ(service.queuedLinesForTest(ArString()).size(), queued);
    service.stop();
    // is_empty() throws for a folder that does not exist, so this also shows that the folder was
    // created although no file was.
    EXPECT_TRUE(boost::filesystem::is_empty(dir.at("web")));
}

TEST_F(QrvLoggerTest, EveryFileStartedWhileAnotherThreadLogsHasItsFieldsLineFirst)
{
    // Every line is on a new day (so it brings its own "#Date:" and "#Fields:" lines) and every
    // batch starts a new file, while the writer rotates: a file never takes records before a
    // fields line, whichever batch the caller's header lines fall into.
    PinnedClock clock(1798757970.0);
    // A duration of 0 puts the next rotation at the current time, so a batch finds its rotation
    // already due. The count at the end needs every file of the run to be still in the folder.
    service.openDiagnosticLog(ArString(u"httpcache"),
                              diagnosticConf("<Rotation><Schedule type=\"Duration\">0</Schedule>"
                                             "<Rename>false</Rename><History>100000</History></Rotation>"));
    int32_t interval = 1;
    service.setUpdateInterval(interval);
    service.start();
    std::thread caller([&] {
        for (int i = 0; i < 300; ++i) {
            // The clock moves before the line is logged, so the line falls on the new day and
            // queues its own header lines first.
            QrvLogClock::advanceForTest(86400);
            service.logDiagnostic(ArString(u"day"), 1, 258, 1);
            // A short pause after every 16 lines lets the writer take batches in between, so that
            // the lines spread over several files.
            if (i % 16 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    caller.join();
    service.stop();
    size_t lines = 0;
    for (const auto& e : boost::filesystem::directory_iterator(dir.at("logs"))) {
        if (e.path().extension() != ".log")
            continue;
        const std::string text = dir.read("logs/" + e.path().filename().string());
        // Looking at the first record is enough: a fields line that stands before it stands before
        // the later ones too.
        const size_t record = text.find("\tday\t-\r\n");
        lines += countOf(text, "\tday\t-\r\n");
        // A batch can end between the header lines and their record, so a file without records is
        // allowed. In a file with records but no fields line, find() gives npos, which is larger
        // than any position, and the check fails as it should.
        if (record != std::string::npos) {
            EXPECT_LT(text.find("#Fields: "), record) << e.path().filename() << "\n" << text;
        }
    }
    EXPECT_EQ(lines, 300u);
}

TEST_F(QrvLoggerTest, LogAdaptorChoosesItsSwitchIgnoringCaseButTheLogExactly)
{
    const ArString folder = conf("conf", "<AuthMessage><Directory>" + dir.at("am") +
                                             "</Directory></AuthMessage><FileIO><Directory>" + dir.at("fio") +
                                             "</Directory></FileIO>");
    // These two names differ in case alone and still become two separate logs.
    service.openAuthMessageLog(ArString(u"AuthAdaptor"), folder);
    service.openAuthMessageLog(ArString(u"authadaptor"), folder);
    service.openFileIOLog(ArString(u"FileAdaptor"), folder);
    // A row gives the name passed to logAdaptor(), the three switches and the log expected to get
    // the line. In the third row AuthMessage is off, so the line is dropped although a log with
    // exactly that name is open.
    struct Case {
        const char16_t* name;
        bool authMessage, fileIO, application;
        const char16_t* receiver; // the log that gets the line, or null
    } cases[] = {
        {u"authadaptor", true, true, true, u"authadaptor"}, // exact key: not "AuthAdaptor"
        {u"AuthAdaptor", true, true, true, u"AuthAdaptor"},
        {u"authadaptor", false, true, true, nullptr}, // its switch is AuthMessage
        {u"AUTHADAPTOR", true, true, true, nullptr},  // no log of that exact name
        {u"fileadaptor", true, false, true, nullptr},
        {u"FileAdaptor", true, true, false, u"FileAdaptor"}, // Application does not gate it
        {u"FileAdaptor", true, false, true, nullptr},
    };
    for (const Case& c : cases) {
        service.setAuthMessageLogging(c.authMessage);
        service.setFileIOLogging(c.fileIO);
        service.setApplicationLogging(c.application);
        // No writer runs in this test, so the queues can only grow, and the difference in counts
        // shows which log took the line.
        size_t before[3];
        const char16_t* logs[3] = {u"AuthAdaptor", u"authadaptor", u"FileAdaptor"};
        for (int i = 0; i < 3; ++i)
            before[i] = records(service.queuedLinesForTest(ArString(logs[i])));
        service.logAdaptor(ArString(c.name), ArString(u"text"), 1, 258, 1);
        for (int i = 0; i < 3; ++i) {
            // All three logs are checked in each case, so a line that lands in the wrong one is
            // noticed as well. A null receiver means that none of them may grow.
            const bool gets = c.receiver && ArString(c.receiver) == logs[i];
            EXPECT_EQ(records(service.queuedLinesForTest(ArString(logs[i]))), before[i] + (gets ? 1 : 0))
                << u8(ArString(c.name)) << " -> " << u8(ArString(logs[i]));
        }
    }
}

TEST_F(QrvLoggerTest, ReopeningKeepsTheLogAndClosingWritesItsLinesOnce)
{
    const ArString folder = diagnosticConf();
    service.openDiagnosticLog(ArString(u"first"), folder);
    // Held across the second open so that the two pointers can be compared.
    const QrvLogConfigPtr log = service.logForTest(ArString(u"_diagnostic"));
    diagnosticLines(1, u"kept");
    // The same object reads its section again under the new name; its queued lines stay.
    service.openDiagnosticLog(ArString(u"second"), folder);
    EXPECT_EQ(service.logForTest(ArString(u"_diagnostic")).get(), log.get());
    EXPECT_EQ(u8(log->stateFileName()), "second.rot");
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"_diagnostic"))), 1u);

    // Closed with a line pending: the next pass writes it, and the log is gone.
    service.openDiagnosticLog(ArString(u"second"), ArString());
    EXPECT_EQ(service.logForTest(ArString(u"_diagnostic")), nullptr);
    diagnosticLines(1, u"dropped");
    int32_t interval = 10;
    service.setUpdateInterval(interval);
    service.start();
    // The first pass writes the pending line. The second would write it again if the closed log
    // were still being served, and the count of 1 below would fail.
    ASSERT_TRUE(waitForPasses(2));
    service.stop();
    const std::string text = dir.read("logs/second.00.log");
    EXPECT_EQ(countOf(text, "\tkept\t-\r\n"), 1u) << text;
    EXPECT_EQ(countOf(text, "dropped"), 0u);
}

TEST_F(QrvLoggerTest, ApplicationLogFolders)
{
    const ArString folder =
        conf("conf", "<Application><Directory>" + dir.at("apps") + "</Directory></Application>");
    const ArString name(u"/host/inst/live/room:1/../x/");
    service.openApplicationLog(name, folder);
    const QrvLogConfigPtr log = service.logForTest(name);
    ASSERT_NE(log, nullptr);
    // The first two parts of the name, "host" and "inst", do not appear in the path. In the rest,
    // "room:1" becomes "room_1", ".." is dropped so that the path cannot climb, and the outer
    // slashes add nothing.
    EXPECT_EQ(u8(log->directory()), dir.at("apps") + "/live/room_1/x");
    EXPECT_TRUE(ArFileUtil::isDirectory(log->directory()));

    // Already open: nothing changes, whatever the folder.
    service.openApplicationLog(
        name, conf("other", "<Application><Directory>" + dir.at("elsewhere") + "</Directory></Application>"));
    EXPECT_EQ(service.logForTest(name).get(), log.get());
    EXPECT_EQ(u8(log->directory()), dir.at("apps") + "/live/room_1/x");

    // Nothing behind the third "/": a failed check, and the log stays in its Directory.
    ReportCapture capture;
    // The name has just two slashes, so there is no part left to make a subfolder from. The log is
    // opened all the same.
    service.openApplicationLog(ArString(u"/host/inst"), folder);
    EXPECT_EQ(capture.checkCount(), 1u);
    ASSERT_NE(service.logForTest(ArString(u"/host/inst")), nullptr);
    EXPECT_EQ(u8(service.logForTest(ArString(u"/host/inst"))->directory()), dir.at("apps"));
}

TEST_F(QrvLoggerTest, FieldRulesFollowTheServerWideSwitches)
{
    ArString quoted(u"a b");
    EXPECT_FALSE(service.quoteField(quoted, false));
    EXPECT_EQ(u8(quoted), "a b");
    ArString inner(u"say \"x\"");
    // The result tells whether quotes were put around the text, not whether the text changed: here
    // it is false although the inner quotes gained backslashes.
    EXPECT_FALSE(service.quoteField(inner, true));
    EXPECT_EQ(u8(inner), "say \\\"x\\\""); // inner quotes are escaped even with quoting off
    ArString escaped(u"a b");
    EXPECT_FALSE(service.escapeField(escaped));
    EXPECT_EQ(u8(escaped), "a b");

    // Configuring the server-wide log changes the rules for the calls that follow. The strings
    // `quoted` and `escaped` are used again below, so the same input is seen under both settings.
    service.configureServerWide(
        conf("conf", "<Access><Directory>" + dir.at("web") +
                         "</Directory>"
                         "<QuoteFields>enable</QuoteFields><EscapeFields>enable</EscapeFields>"
                         "<Delimiter>','</Delimiter></Access>"));
    // The space alone is reason enough to quote, without force.
    EXPECT_TRUE(service.quoteField(quoted, false));
    EXPECT_EQ(u8(quoted), "\"a b\"");
    ArString comma(u"x,y");
    EXPECT_TRUE(service.quoteField(comma, false)); // the server-wide delimiter is special
    ArString plain(u"xy");
    // Nothing in "xy" needs quoting, so it stays bare until the next call forces it.
    EXPECT_FALSE(service.quoteField(plain, false));
    EXPECT_TRUE(service.quoteField(plain, true));
    EXPECT_EQ(u8(plain), "\"xy\"");
    EXPECT_TRUE(service.escapeField(escaped));
    EXPECT_EQ(u8(escaped), "a%20b");
}

TEST_F(QrvLoggerTest, StopWithoutAWriterReturnsAtOnce)
{
    const int64_t began = arGetTickMs();
    service.stop();
    // A stop() that waited for a writer that was not started would take far longer than this.
    EXPECT_LT(arGetTickMs() - began, 1000);
    // Records are still queued.
    service.openDiagnosticLog(ArString(u"httpcache"), diagnosticConf());
    diagnosticLines(1);
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"_diagnostic"))), 1u);
}

TEST_F(QrvLoggerTest, StopDuringAWaitMakesOneMorePassAndDrains)
{
    service.openDiagnosticLog(ArString(u"httpcache"), diagnosticConf());
    int32_t interval = 60000;
    service.setUpdateInterval(interval);
    service.start();
    // One line is too few to wake the writer, and the timer is a minute away, so the line can
    // reach the file in time only through the pass that stop() brings about.
    diagnosticLines(1, u"just-before");
    service.stop();
    EXPECT_FALSE(service.isRunning());
    EXPECT_GE(service.passesForTest(), 1);
    EXPECT_EQ(countOf(dir.read("logs/httpcache.00.log"), "\tjust-before\t-\r\n"), 1u);
    // After the writer ended a line stays queued.
    diagnosticLines(1, u"after");
    // Entry points go on queueing after stop(), but no pass is left to take the line, so the file
    // stays as it was.
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"_diagnostic"))), 1u);
    EXPECT_EQ(countOf(dir.read("logs/httpcache.00.log"), "after"), 0u);
}

namespace {

// Lets a test hold the writer inside a pass: the writer sets `entered`, then waits for the test to
// set `open`. Both are atomic because two threads use them without a lock. The object must live
// until the held pass has seen `open`.
struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

// The hook takes a plain function and an untyped argument, so the Gate is passed as a pointer and
// cast back here.
void holdPass(void* argument)
{
    Gate& gate = *static_cast<Gate*>(argument);
    gate.entered = true;
    while (!gate.open)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

TEST_F(QrvLoggerTest, StopGivesUpOnAWriterThatDoesNotEnd)
{
    Gate gate;
    service.setPassHookForTest(&holdPass, &gate);
    service.setStopBoundForTest(200);
    int32_t interval = 1;
    service.setUpdateInterval(interval);
    service.start();
    // The pass must be held before stop() is called; otherwise the writer could end normally and
    // there would be no bound to measure.
    while (!gate.entered)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int64_t began = arGetTickMs();
    service.stop();
    const int64_t waited = arGetTickMs() - began;
    // The limit is a little below the bound of 200 to allow for coarse ticks.
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 5000);
    // The hook is removed before the gate opens, so passes that start afterwards do not touch this
    // test's Gate, which lives on the stack.
    service.setPassHookForTest(nullptr, nullptr);
    gate.open = true;
    // A generous bound for the second stop(), which has to see the writer end before the Gate goes
    // out of scope; 200 could run out on a busy machine.
    service.setStopBoundForTest(60000);
    service.stop(); // now it ends
}

namespace {

// Pairs a service under test with the system log captured by LoggerTest, so that the service's own
// failure reports can be counted.
class QrvLoggerReportTest : public LoggerTest {
protected:
    void TearDown() override
    {
        // The service stops first, so its writer makes no report while the base fixture is being
        // taken down.
        service.stop();
        LoggerTest::TearDown();
    }
    size_t unwritableReports()
    {
        size_t n = 0;
        // rfind() with position 0 can match only at the very start, which makes this a test for
        // the prefix.
        for (const auto& r : systemLog.records())
            n += r.text.rfind("[0xC00004C1/258]", 0) == 0;
        return n;
    }
    bool waitForReports(size_t n)
    {
        const int64_t end = arGetTickMs() + 10000;
        while (unwritableReports() < n && arGetTickMs() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Counted once more after the loop, so a report that arrives right at the deadline is
        // still seen.
        return unwritableReports() >= n;
    }

    ConfigTestFolder dir;
    QrvLogger service;
};

} // namespace

TEST_F(QrvLoggerReportTest, TheFiveMinuteRecheckReportsAnUnwritableLogAgain)
{
    PinnedClock clock(1798757970.0);
    // A file where the folder should be: the log can never be opened.
    dir.write("blocked", "x");
    dir.write("Logger.xml",
              "<Logger><AuthEvent><Directory>" + dir.at("blocked") + "</Directory></AuthEvent></Logger>\n");
    service.openAuthEventLog(dir.folder());
    service.setRecordsNumber(0);
    int32_t interval = 60000;
    service.setUpdateInterval(interval);
    service.start();
    MapRecord record;
    service.logAuthEvent(1, record, 0, 0, 0, 0);
    ASSERT_TRUE(waitForReports(1));
    const int64_t passes = service.passesForTest();
    // Five minutes later the pass that flushes the next batch also re-checks the log.
    QrvLogClock::advanceForTest(301);
    // 301 seconds is just over five minutes. The clock is moved first because this event wakes the
    // writer, and its pass must already see the later time.
    service.logAuthEvent(1, record, 0, 0, 0, 0);
    // One report came from the first batch. The second batch adds one and the re-check another,
    // which makes three.
    ASSERT_TRUE(waitForReports(3));
    service.stop();
    // Checked again after stop(), now for equality, so that a surplus report from the last pass
    // would be noticed.
    EXPECT_EQ(unwritableReports(), 3u);
    EXPECT_GE(service.passesForTest(), passes + 1);
}

TEST_F(QrvLoggerReportTest, AWriterThatCannotStartIsReportedAndRecordsStillQueue)
{
    // Makes thread starts fail while an object of it lives. The destructor lifts this, so later
    // tests can start threads again.
    struct NoThreads {
        NoThreads() { arplatform::setThreadStartFailsForTest(true); }
        ~NoThreads() { arplatform::setThreadStartFailsForTest(false); }
    };
    dir.write("Logger.xml", "<Logger><Diagnostic><Directory>" + dir.at("logs") +
                                "</Directory></Diagnostic><AuthEvent><Directory>" + dir.at("logs") +
                                "</Directory></AuthEvent></Logger>\n");
    service.openDiagnosticLog(ArString(u"httpcache"), dir.folder());
    service.openAuthEventLog(dir.folder());
    {
        // The scope covers start() alone, so the checks after it run with threads working again.
        NoThreads noThreads;
        service.start();
    }
    EXPECT_FALSE(service.isRunning());
    const auto reports = systemLog.records();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].text.rfind("[0xC00003EF/263]", 0), 0u) << reports[0].text;
    EXPECT_NE(reports[0].text.find("QrvLogger::start"), std::string::npos) << reports[0].text;
    // The report also reaches the process logger's diagnostic log.
    bool logged = false;
    for (const TapLine& tap : taps())
        logged = logged || (tap.id == 0xC00003EF && tap.category == 263);
    EXPECT_TRUE(logged);

    // Entry points still queue; stop returns at once and nothing writes them.
    service.logDiagnostic(ArString(u"queued"), 1, 258, 1);
    MapRecord record;
    // An auth event normally wakes the writer; without one it must still just queue its record and
    // return.
    service.logAuthEvent(1, record, 0, 0, 0, 0);
    const int64_t began = arGetTickMs();
    service.stop();
    EXPECT_LT(arGetTickMs() - began, 1000);
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"_diagnostic"))), 1u);
    EXPECT_EQ(records(service.queuedLinesForTest(ArString(u"_authEvent"))), 1u);
    // The folder exists because opening the logs created it, and it holds nothing, since no pass
    // was made.
    EXPECT_TRUE(boost::filesystem::is_empty(dir.at("logs")));
    EXPECT_EQ(service.passesForTest(), 0);
}
