// The record builders of a log: header lines, the diagnostic line, access and auth records.
#include "util/logsvc/QrvLogConfig.h"

#include "tests/util/core/TzScope.h"
#include "tests/util/log/MapRecord.h"
#include "tests/util/log/PinnedClock.h"
#include "util/log/IQrvLogRecord.h"
#include "util/logsvc/QrvLogClock.h"
#include "util/logsvc/QrvLogFields.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string u8(const ArString& s)
{
    return s.toUTF8().c_str();
}

std::vector<std::string> queued(const QrvLogConfig& log)
{
    std::vector<std::string> lines;
    for (const QrvLogConfig::QueuedLine& l : log.queueList().lines)
        lines.push_back(u8(l.text));
    return lines;
}

// 2026-12-31 23:59:30 local time in Central Europe (22:59:30 UTC).
constexpr double kBeforeMidnight = 1798757970.0;

} // namespace

TEST(QrvLogConfigRecords, DiagnosticLinesAndTheirHeaders)
{
    TzScope zone(kTzCentralEurope);
    PinnedClock pin(kBeforeMidnight);
    QrvLogConfig log;
    log.buildFieldsHeader();
    EXPECT_EQ(log.addDiagnosticLine(ArString(), 1, 258, 1), 0); // an empty text queues nothing
    EXPECT_EQ(log.addDiagnosticLine(ArString(u"first\r\nforged\tcolumn"), 3, 258, 0xC00004FF), 3);
    EXPECT_EQ(log.addDiagnosticLine(ArString(u"second"), 4, 0, 0), 4);
    const std::string pid = std::to_string(getpid());
    std::vector<std::string> lines = queued(log);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "#Date: 2026-12-31\r\n");
    EXPECT_EQ(lines[1].rfind("#Fields: ", 0), 0u);
    EXPECT_EQ(lines[2], "2026-12-31\t23:59:30\t" + pid + "\t(e)258-1073740545\tfirst  forged column\t-\r\n");
    EXPECT_EQ(lines[3], "2026-12-31\t23:59:30\t" + pid + "\t(d)0000000\tsecond\t-\r\n");
    EXPECT_TRUE(log.dateLineQueued());
    EXPECT_TRUE(log.fieldsLineQueued());

    // Past local midnight: a new "#Date:" and "#Fields:" line.
    QrvLogClock::advanceForTest(60);
    EXPECT_EQ(log.addDiagnosticLine(ArString(u"third"), 1, 258, 0x40000495), 7);
    lines = queued(log);
    EXPECT_EQ(lines[4], "#Date: 2027-01-01\r\n");
    EXPECT_EQ(lines[6], "2027-01-01\t00:00:30\t" + pid + "\t(i)2581073742997\tthird\t-\r\n");
}

TEST(QrvLogConfigRecords, AUtcLogAtLocalMidnightCarriesTheUtcDate)
{
    TzScope zone(kTzCentralEurope);
    PinnedClock pin(kBeforeMidnight);
    QrvLogConfig log;
    log.setUtc(true);
    log.addDiagnosticLine(ArString(u"before"), 1, 1, 1);
    QrvLogClock::advanceForTest(60); // local midnight has passed; UTC is still on the 31st
    log.addDiagnosticLine(ArString(u"after"), 1, 1, 1);
    const std::vector<std::string> lines = queued(log);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "#Date: 2026-12-31\r\n");
    EXPECT_EQ(lines[5].rfind("2026-12-31\t23:00:30\t", 0), 0u) << lines[5];
}

TEST(QrvLogConfigRecords, AccessRecordsAndHeaderRules)
{
    TzScope zone(kTzCentralEurope);
    PinnedClock pin(kBeforeMidnight - 3600);
    MapRecord record;
    {
        QrvLogConfig log;
        log.buildFieldsHeader();
        // Nothing due for an ordinary event: just the record (no c-ip: the delimiter and "-").
        EXPECT_EQ(log.addAccessRecord(0, 7, record, 0), 1);
        // A server start queues both header lines (and no record: it is not in the default set).
        EXPECT_EQ(log.addAccessRecord(0, QrvLogFields::kServerStart, record, 0), 3);
        // A vhost start brings them only in mode 1.
        EXPECT_EQ(log.addAccessRecord(0, QrvLogFields::kVhostStart, record, 0), 3);
        EXPECT_EQ(log.addAccessRecord(1, QrvLogFields::kVhostStart, record, 0), 5);
        const std::vector<std::string> lines = queued(log);
        EXPECT_EQ(lines[1], "#Date: 2026-12-31\r\n");
        EXPECT_EQ(lines[2].rfind("#Fields: x-category\tx-event\tdate", 0), 0u);
        EXPECT_EQ(lines[0], "stream\tplay\t2026-12-31\t22:59:30\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\t-\r\n");
    }
    {
        // The first auth record brings the headers; later ones not, until an app start.
        QrvLogConfig log;
        log.buildFieldsHeader();
        log.addAuthEventRecord(0, 40, record, 0, 1, 2, 3);
        EXPECT_EQ(log.queueList().count, 3);
        log.addAuthEventRecord(0, 40, record, 0, 1, 2, 3);
        EXPECT_EQ(log.queueList().count, 4);
        log.addAuthEventRecord(0, QrvLogFields::kAppStart, record, 0, 1, 2, 3); // disabled: headers only
        EXPECT_EQ(log.queueList().count, 6);
    }
}
