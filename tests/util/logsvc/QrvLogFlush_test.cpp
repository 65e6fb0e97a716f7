// A log's batches on disk and to its log server: unwritable folders and their reports, file
// output off, the fields line to the server, size, duration, daily and date-key rotation.
#include "util/logsvc/QrvLogConfig.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/core/TzScope.h"
#include "tests/util/log/LocalPeer.h"
#include "tests/util/log/LoggerFixture.h"
#include "tests/util/log/PinnedClock.h"
#include "util/core/ArFdHolder.h"
#include "util/logsvc/QrvLogClock.h"
#include "util/logsvc/QrvLogFileName.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Uses the error_code forms, so a folder that does not exist gives an empty set instead of an
// exception. The test of a log that must leave nothing on disk relies on this.
std::set<std::string> listing(const std::string& folder)
{
    std::set<std::string> names;
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

// Local noon (or `hour`) of the real today: a log's Daily time is taken from the real clock
// when it is made, so a pinned "now" stays on the same day.
double todayAt(int hour)
{
    const time_t t = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    tm.tm_hour = hour;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime work out whether summer time applies at that hour, rather than keep the flag of
    // the present moment.
    tm.tm_isdst = -1;
    return static_cast<double>(::mktime(&tm));
}

// Every line of the file ends in exactly CR LF.
void expectCrLfLines(const std::string& text)
{
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        ASSERT_GT(at, 0u);
        EXPECT_EQ(text[at - 1], '\r');
        if (at >= 2) {
            // Rejects "\r\r\n", which the check of the preceding character alone would let
            // through.
            EXPECT_NE(text[at - 2], '\r');
        }
    }
}

class QrvLogFlushTest : public LoggerTest {
protected:
    std::string logs() const { return dir.at("logs"); }
    // Writes a new Logger.xml with the given XML inside the Diagnostic section and reads the
    // httpcache log from it. The check is an EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    QrvLogConfigPtr diagnostic(const std::string& sectionBody)
    {
        dir.write("Logger.xml", "<Logger><Diagnostic><Directory>" + logs() + "</Directory>" + sectionBody +
                                    "</Diagnostic></Logger>\n");
        QrvLogConfigPtr log(new QrvLogConfig());
        EXPECT_TRUE(log->readDiagnostic(ArString(u"httpcache"), dir.folder(), ArString()));
        return log;
    }
    // Queues one line with the status mark "(i)2580001"; the tests then call flush to send it out.
    void line(const QrvLogConfigPtr& log, const char16_t* text)
    {
        log->addDiagnosticLine(ArString(text), 1, 258, 1);
    }

    ConfigTestFolder dir;
};

// Removes the file that stands where the log folder belongs, once the first warning is out.
std::string g_unblock;
// Puts a folder in place of the blocking file. The path is cleared afterwards, so later writes to
// the sink do nothing here.
void unblockOnWarning()
{
    if (!g_unblock.empty()) {
        ::unlink(g_unblock.c_str());
        ::mkdir(g_unblock.c_str(), 0755);
        g_unblock.clear();
    }
}

} // namespace

// flush takes the number of retries first and the limit for reporting lost lines last. The blocked
// path fails with errno 20, ENOTDIR, because a file stands where a folder is needed.
TEST_F(QrvLogFlushTest, UnwritableFolderWarnsReportsAndRecovers)
{
    // A file where the folder should be: no open succeeds, not even for root.
    dir.write("blocked", "x");
    dir.write("Logger.xml",
              "<Logger><Diagnostic><Directory>" + dir.at("blocked") + "</Directory></Diagnostic></Logger>\n");
    QrvLogConfigPtr log(new QrvLogConfig());
    log->readDiagnostic(ArString(u"httpcache"), dir.folder(), ArString());
    auto sink = ArPtr<CaptureSink>(new CaptureSink);
    addSink(sink);

    // A limit of 0 reports even one lost line, -1 reports nothing, and a positive limit reports a
    // batch of at least that many lines: with 3, two lines go unreported and three give a record.
    // The three lines lost just before under -1 do not count towards the next batch.
    struct Case {
        int recordsNumber, lines;
        bool reported;
    } cases[] = {{0, 1, true}, {-1, 3, false}, {3, 2, false}, {3, 3, true}};
    for (const Case& c : cases) {
        // The system log keeps the records of earlier cases, so its growth is compared and not its
        // total.
        const size_t before = systemLog.records().size();
        for (int i = 0; i < c.lines; ++i)
            line(log, u"lost");
        EXPECT_FALSE(log->flush(0, 1, c.recordsNumber));
        const auto records = systemLog.records();
        ASSERT_EQ(records.size(), before + (c.reported ? 1 : 0)) << c.recordsNumber << "/" << c.lines;
        if (c.reported) {
            EXPECT_EQ(records.back().text.rfind("[0xC00004C1/258]", 0), 0u) << records.back().text;
        }
        EXPECT_EQ(log->writeList().count, 0); // the batch is dropped after the reports
    }
    const auto writes = sink->writes();
    ASSERT_FALSE(writes.empty());
    const std::string path = dir.at("blocked") + "/httpcache.00.log";
    EXPECT_EQ(ArString(writes[0].text.c_str()).toUTF8().c_str(),
              "Failed to open log file " + path + " errno=20");

    // With retries the folder appears after the first warning and the batch is written.
    g_unblock = dir.at("blocked");
    sink->onWrite = &unblockOnWarning;
    // Taken before the flush, so that later[before] is its first write. The folder is swapped
    // during that write, and a following attempt succeeds.
    const size_t before = sink->writes().size();
    line(log, u"kept");
    EXPECT_TRUE(log->flush(2, 1, 0));
    const auto later = sink->writes();
    ASSERT_GE(later.size(), before + 2);
    EXPECT_EQ(ArString(later[before].text.c_str()).toUTF8().c_str(),
              "Failed to open log file " + path + " errno=20 retrying");
    EXPECT_EQ(ArString(later.back().text.c_str()).toUTF8().c_str(), "Recovered log " + path);
    const std::string text = dir.read("blocked/httpcache.00.log");
    EXPECT_EQ(text.rfind("#Version: 1.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\tkept\t-\r\n"), std::string::npos) << text;
    expectCrLfLines(text);
}

// With neither a file nor a server to write to, flush drops the queue, returns false and leaves
// the maximum size at 0. The same limit of 0 reports a single line lost to a blocked folder, yet
// here the system log must stay empty.
TEST_F(QrvLogFlushTest, FileOutputOffWithoutServerSwitchesTheLogOff)
{
    dir.write("Logger.xml",
              "<Logger><Access><Directory>" + logs() +
                  "</Directory><FileName enable=\"false\">x.[NN].log</FileName></Access></Logger>\n");
    QrvLogConfigPtr log(new QrvLogConfig());
    log->readAccess(dir.folder(), ArString());
    ASSERT_FALSE(log->fileOutput());
    line(log, u"dropped");
    EXPECT_FALSE(log->flush(0, 1, 0));
    EXPECT_EQ(log->maxSize(), 0);
    EXPECT_EQ(log->writeList().count, 0);
    EXPECT_TRUE(listing(logs()).empty());     // not even a state file
    EXPECT_TRUE(systemLog.records().empty()); // switched off, not reported
}

namespace {

// A local datagram peer whose thread collects what arrives while the test sends.
class UdpCollector {
public:
    int port() const { return m_peer.port(); }
    // Receives until `count` datagrams came or 10 s passed without one; runs `send` meanwhile.
    template <class F> std::vector<std::string> collect(size_t count, F send)
    {
        // Filled by the receiver thread and read by the caller after join, so it needs no lock.
        std::vector<std::string> got;
        // The receiver is started before send runs, so datagrams are drained as they arrive; a
        // burst that overflowed the socket buffer would be dropped silently by UDP.
        std::thread receiver([&] {
            while (got.size() < count) {
                const std::string datagram = m_peer.receiveDatagram();
                // The peer reports a timeout or an error as a text. Stopping on it returns fewer
                // datagrams than asked for, which the caller sees in the size.
                if (datagram == "<timeout>" || datagram == "<error>")
                    return;
                got.push_back(datagram);
            }
        });
        send();
        receiver.join();
        return got;
    }

private:
    LocalPeer m_peer{SOCK_DGRAM};
};

} // namespace

TEST_F(QrvLogFlushTest, FieldsLineToTheLogServerEveryDisplayFieldsHeaderLines)
{
    for (int shown : {100, 0}) {
        boost::filesystem::remove_all(logs());
        UdpCollector collector;
        QrvLogConfigPtr log = diagnostic(
            "<httpcache><LogServer enable=\"true\"><HostPort>127.0.0.1:" + std::to_string(collector.port()) +
            "</HostPort><ServerID>t1</ServerID>" + "<DisplayFieldsHeader>" + std::to_string(shown) +
            "</DisplayFieldsHeader></LogServer></httpcache>");
        ASSERT_NE(log->logServer(), nullptr);
        // 201 records go out in two batches; the queued "#Date:" and "#Fields:" lines stay in
        // the file. With 100 the fields line is sent again before the 100th and the 200th record.
        const size_t expected = shown == 100 ? 203 : 201;
        const auto got = collector.collect(expected, [&] {
            line(log, u"first");
            EXPECT_TRUE(log->flush(0, 1, 0));
            for (int i = 0; i < 200; ++i)
                line(log, u"more");
            EXPECT_TRUE(log->flush(0, 1, 0));
        });
        ASSERT_EQ(got.size(), expected) << shown;
        // Positions of the fields lines. 99 records fill 0 to 98, so the line before the 100th
        // record is at 99; records 100 to 199 then sit at their own numbers and the second line is
        // at 200. The count runs on across batches: restarted at the second flush, it would give
        // 100 and 201.
        std::vector<size_t> fields;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].rfind("t1|", 0), 0u) << got[i];
            ASSERT_EQ(got[i].back(), '\0');
            if (got[i].rfind("t1|#Fields: ", 0) == 0)
                fields.push_back(i);
            else
                EXPECT_EQ(got[i].rfind("t1|#", 0), std::string::npos) << i << ": " << got[i];
        }
        const std::string firstRecord("\tfirst\t-\r\n");
        // The datagram ends in a NUL, so the record with its CR LF must stop one character before
        // the end.
        EXPECT_EQ(got[0].find(firstRecord), got[0].size() - 1 - firstRecord.size()) << got[0];
        EXPECT_EQ(fields, shown == 100 ? (std::vector<size_t>{99, 200}) : (std::vector<size_t>{})) << shown;
        // The file has its headers once each.
        const std::string file = dir.read("logs/httpcache.00.log");
        EXPECT_EQ(file.find("#Date: "), file.rfind("#Date: ")) << file;
        EXPECT_EQ(file.find("#Fields: "), file.rfind("#Fields: ")) << file;
        // Needed because find and rfind are also equal when the text is absent and both give npos.
        EXPECT_NE(file.find("#Fields: "), std::string::npos) << file;
    }
}

// MaxSize 1 stands for 1024 bytes, and a file that has reached it rotates before the next batch is
// written. The test pads the file on disk between two flushes, so the size must come from the file
// and not from a count of the bytes the log wrote.
TEST_F(QrvLogFlushTest, MaxSizeBoundary)
{
    struct Case {
        size_t size;
        bool rotates;
    } cases[] = {{1024, true}, {1023, false}};
    for (const Case& c : cases) {
        boost::filesystem::remove_all(logs());
        QrvLogConfigPtr log = diagnostic("<Rotation><MaxSize>1</MaxSize></Rotation>");
        line(log, u"a");
        ASSERT_TRUE(log->flush(0, 1, 0));
        std::string text = dir.read("logs/httpcache.00.log");
        ASSERT_LT(text.size(), c.size);
        // The letters and the CR LF bring the file to exactly the wanted size: one of 300 bytes
        // would get 1024 - 300 - 2 = 722 letters.
        text += std::string(c.size - text.size() - 2, 'p') + "\r\n";
        dir.write("logs/httpcache.00.log", text);
        line(log, u"b");
        ASSERT_TRUE(log->flush(0, 1, 0));
        EXPECT_EQ(listing(logs()).count("httpcache.01.log"), c.rotates ? 1u : 0u) << c.size;
        const std::string current = dir.read("logs/httpcache.00.log");
        // Both outcomes leave a file that starts with the version line; the size tells a fresh one
        // from the padded one.
        EXPECT_EQ(current.rfind("#Version: 1.0\r\n", 0) == 0 && current.size() < 1000, c.rotates) << c.size;
        if (c.rotates) {
            EXPECT_NE(dir.read("logs/httpcache.01.log").find("#End-Date: "), std::string::npos);
        }
    }
}

TEST_F(QrvLogFlushTest, DurationRotation)
{
    const double start = todayAt(12);
    PinnedClock clock(start);
    {
        // Duration 0: every batch starts a new file.
        QrvLogConfigPtr log =
            diagnostic("<Rotation><Schedule type=\"Duration\">0</Schedule><Rename>false</Rename></Rotation>");
        for (const char16_t* text : {u"a", u"b", u"c"}) {
            line(log, text);
            ASSERT_TRUE(log->flush(0, 1, 0));
        }
        // With Rename off the newest file has the highest number, so batch c is in 02.
        // httpcache.rot is the state file kept beside the logs.
        EXPECT_EQ(listing(logs()), (std::set<std::string>{"httpcache.00.log", "httpcache.01.log",
                                                          "httpcache.02.log", "httpcache.rot"}));
        EXPECT_NE(dir.read("logs/httpcache.02.log").find("\tc\t-\r\n"), std::string::npos);
    }
    // The state file goes with the logs and the clock has not moved, so the second log starts from
    // nothing at `start`.
    boost::filesystem::remove_all(logs());
    {
        // Duration 60: the file started at `start` rotates 60 minutes later, not before.
        QrvLogConfigPtr log = diagnostic("<Rotation><Schedule type=\"Duration\">60</Schedule></Rotation>");
        line(log, u"a");
        ASSERT_TRUE(log->flush(0, 1, 0));
        EXPECT_EQ(log->nextRotationTime(), start + 3600);
        // 3540 s leaves one minute to go. The 60 s added later make exactly 3600, and the file
        // must rotate at that moment, not after it; the next rotation is then due at start + 7200.
        QrvLogClock::advanceForTest(59 * 60);
        line(log, u"b");
        ASSERT_TRUE(log->flush(0, 1, 0));
        EXPECT_EQ(listing(logs()).count("httpcache.01.log"), 0u);
        QrvLogClock::advanceForTest(60);
        line(log, u"c");
        ASSERT_TRUE(log->flush(0, 1, 0));
        EXPECT_EQ(listing(logs()).count("httpcache.01.log"), 1u);
        EXPECT_EQ(log->nextRotationTime(), start + 2 * 3600);
        expectCrLfLines(dir.read("logs/httpcache.01.log"));
    }
}

namespace {

// Local midnight `days` after the real today.
double midnightIn(int days)
{
    const time_t t = ::time(nullptr);
    struct tm tm {};
    ::localtime_r(&t, &tm);
    // The day may run past the end of the month; mktime carries it over, so 31 January plus 1
    // becomes 1 February.
    tm.tm_mday += days;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // Today's summer time flag would put a midnight beyond the change an hour off.
    tm.tm_isdst = -1;
    return static_cast<double>(::mktime(&tm));
}

} // namespace

TEST_F(QrvLogFlushTest, DailyMidnightRotationAcrossASummerTimeChange)
{
    // Must be in force before the midnights are computed, since they depend on the local zone.
    TzScope zone(kTzCentralEurope);
    // The next midnight whose day has 23 or 25 hours.
    int day = 1;
    // Stops at the first day that is 82800 or 90000 s long. 400 days cover more than a year, so a
    // zone with summer time has a change in that range; without one the ASSERT below ends the
    // test.
    while (midnightIn(day + 1) - midnightIn(day) == 86400 && day < 400)
        ++day;
    const double midnight = midnightIn(day), after = midnightIn(day + 1);
    ASSERT_NE(after - midnight, 86400);
    PinnedClock clock(midnight - 14 * 3600); // 10:00 the day before
    QrvLogConfigPtr log = diagnostic("<Rotation><Schedule type=\"Daily\">00:00</Schedule></Rotation>");
    line(log, u"morning");
    ASSERT_TRUE(log->flush(0, 1, 0));
    EXPECT_EQ(log->nextRotationTime(), midnight);
    QrvLogClock::pinForTest(midnight - 1);
    line(log, u"evening");
    ASSERT_TRUE(log->flush(0, 1, 0));
    EXPECT_EQ(listing(logs()).count("httpcache.01.log"), 0u);
    QrvLogClock::pinForTest(midnight + 30);
    line(log, u"night");
    ASSERT_TRUE(log->flush(0, 1, 0));
    EXPECT_EQ(listing(logs()).count("httpcache.01.log"), 1u);
    EXPECT_NE(dir.read("logs/httpcache.01.log").find("\tevening\t-\r\n"), std::string::npos);
    EXPECT_NE(dir.read("logs/httpcache.00.log").find("\tnight\t-\r\n"), std::string::npos);
    // The next rotation is the next local midnight, 23 or 25 hours later.
    EXPECT_EQ(log->nextRotationTime(), after);
}

TEST_F(QrvLogFlushTest, ANewDateKeyEndsTheOldFileAndStartsSequenceZero)
{
    // From noon, 24 hours later is the next date even when the clocks change in between: it is
    // then 11:00 or 13:00.
    const double noon = todayAt(12);
    PinnedClock clock(noon);
    // No rotation is configured; the date in the file name alone makes the log change files.
    dir.write("Logger.xml", "<Logger><Access><Directory>" + logs() +
                                "</Directory><FileName>acc.[YYYYMMDDNN].log</FileName></Access></Logger>\n");
    QrvLogConfigPtr log(new QrvLogConfig());
    log->readAccess(dir.folder(), ArString());
    line(log, u"today");
    ASSERT_TRUE(log->flush(0, 1, 0));
    // Built before the clock moves, because the name depends on the date that now() gives.
    const std::string today = utf8Of(log->fileName().build(QrvLogClock::now(), 0));
    QrvLogClock::advanceForTest(24 * 3600);
    line(log, u"tomorrow");
    ASSERT_TRUE(log->flush(0, 1, 0));
    const std::string tomorrow = utf8Of(log->fileName().build(QrvLogClock::now(), 0));
    ASSERT_NE(today, tomorrow);
    // Both files have number 00 and nothing is renamed. The state file is named after the log,
    // access, and not after the acc of the pattern.
    EXPECT_EQ(listing(logs()), (std::set<std::string>{today, tomorrow, "access.rot"}));
    const std::string old = dir.read("logs/" + today);
    EXPECT_NE(old.find("#End-Date: "), std::string::npos) << old;
    const std::string fresh = dir.read("logs/" + tomorrow);
    EXPECT_EQ(fresh.rfind("#Version: 1.0\r\n", 0), 0u) << fresh;
    EXPECT_NE(fresh.find("#Fields: "), std::string::npos) << fresh;
    EXPECT_EQ(log->sequence(), 0);
    expectCrLfLines(fresh);
}
