/*
 * These tests drive a log configuration through reading Logger.xml, copying, queueing, flushing
 * and rotating. The fixture builds a temporary tree with a configuration and an executable folder,
 * and a test writes its XML there, reads one section into a QrvLogConfig and checks the getters or
 * the files produced. The executable folder, the fake name service, the local addresses and the
 * system log are replaced through shared or static hooks, so they are set before a configuration
 * is read. The table tests build a new configuration per row, while the re-read test keeps one
 * object on purpose to see which settings survive.
 */
#include "util/logsvc/QrvLogConfig.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/net/NetFakes.h"
#include "tests/util/thread/IpcTestDir.h"
#include "util/core/ArFileUtil.h"
#include "util/log/ISystemLog.h"
#include "util/log/NTEventLogger.h"
#include "util/logsvc/QrvLogFileName.h"
#include "util/logsvc/QrvLogServer.h"
#include "util/thread/ArProcessMutex.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Field ids in output order, which is why this is a vector and not a set. Id 1 comes before 0, so
// the header line starts with x-category and then x-event, followed by date (2) and time (3).
const std::vector<int32_t> kDefaultFields = {1, 0, 2, 3, 15, 16, 25, 26, 27, 28, 35, 36, 39, 40, 41};
// Order carries no meaning for events, so a set is compared. The ids 13 and 15, which the name
// "seek" selects further down, are absent here, so a test that asks for them can tell its result
// from the default.
const std::set<int32_t> kDefaultEvents = {0, 1, 2, 4, 5, 7, 9, 10, 16, 17, 18, 25, 26, 32, 33, 34, 35, 40};
// The column list of the authMessage and diagnostic logs. It gives the header date, time, x-pid,
// x-status, x-ctx, x-comment in just this order, as the flush test checks in the written file.
const std::vector<int32_t> kFixedFields = {2, 3, 7, 15, 5, 43};

// Drops the date part, because a daily time also carries a day that changes with the day of the
// test run. Comparisons then need the hour, minute and second alone, such as "07:15:00".
std::string clock(const ArTime& t)
{
    return utf8Of(t.format(u"%H:%M:%S"));
}

// A configuration folder and an executable folder in one temporary folder, the fake name
// service (which knows 127.0.0.1 only) and a local address of 192.0.2.7.
class QrvLogConfigTest : public netfakes::NetTest {
protected:
    // The base fixture is set up first and the name service is filled afterwards. Both folders
    // must exist before a test writes conf/Logger.xml or a log resolves its directory below bin.
    void SetUp() override
    {
        NetTest::SetUp();
        bin = dir.root() + "/bin";
        conf = dir.root() + "/conf";
        ASSERT_TRUE(ArFileUtil::createDirectories(ArString(bin)));
        ASSERT_TRUE(ArFileUtil::createDirectories(ArString(conf)));
        // This is static state of QrvLogConfig and outlives the fixture object. A relative
        // Directory is resolved against it, so "mine\sub" ends up as bin/mine/sub inside the
        // temporary tree.
        QrvLogConfig::setExecutableDirectoryForTest(ArString(bin));
        dns().forward["127.0.0.1"] = {"127.0.0.1"};
        // The first address turns up again as the ServerID of a LogServer element that names none;
        // the row "LogServer defaults" expects 192.0.2.7.
        ArNetInfo::instance().setLocalAddressesForTest(ArString(u"192.0.2.7"), ArString());
    }
    // Undoes SetUp in reverse: the static executable directory first, the base fixture last.
    // Without the first step, later tests in the same process would still resolve against a folder
    // of this test.
    void TearDown() override
    {
        QrvLogConfig::setExecutableDirectoryForTest(ArString());
        NetTest::TearDown();
    }

    // Writes conf/Logger.xml; an outside parser must agree on whether it is well formed.
    void writeLogger(const std::string& xml, bool wellFormed = true)
    {
        // The file is written before the check, since xmllint reads it from disk. Its exit status
        // is 0 for a well-formed document and is compared with the flag, so a typing error in a
        // fixture shows up as such and not as a puzzling reader result. The tool has to be on the
        // PATH: if the shell can't find it, the status is non-zero and well-formed fixtures fail
        // here.
        dir.write("conf/Logger.xml", xml);
        const std::string command = "xmllint --noout '" + dir.at("conf/Logger.xml") + "' 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()) == 0, wellFormed) << xml;
    }
    ArString confFolder() const { return ArString(conf); }
    // True for directories, not for plain files. Tests that look for a log or state file use
    // ArFileUtil::exists or read the file instead.
    bool exists(const std::string& path) const { return ArFileUtil::isDirectory(ArString(path)); }

    ConfigTestFolder dir;
    std::string bin, conf;
};

TEST_F(QrvLogConfigTest, Defaults)
{
    // No section is read here, so these values are the baseline that the rows of the next test
    // mean when they expect a setting to be "kept".
    const QrvLogConfigPtr log(new QrvLogConfig());
    EXPECT_FALSE(log->utc());
    // Still the bare relative name. It becomes a full path below the executable folder when a
    // section is read successfully, which lets other tests recognise a directory that was not
    // resolved.
    EXPECT_EQ(log->directory(), u"logs");
    EXPECT_EQ(log->fileNamePattern(), u"access.[YYYYMMDDNN].log");
    EXPECT_EQ(log->maxSize(), 10240);
    EXPECT_EQ(log->duration(), 1440);
    EXPECT_EQ(clock(log->dailyTime()), "00:00:00");
    // The default daily time is midnight of the current day, not of a fixed date, so the day is
    // compared with the clock.
    EXPECT_EQ(log->dailyTime().getDayOfMonth(), ArTime::now().getDayOfMonth());
    EXPECT_TRUE(log->cronText().isEmpty());
    EXPECT_EQ(log->history(), 5);
    EXPECT_EQ(log->sequence(), 0);
    EXPECT_TRUE(log->rename());
    EXPECT_EQ(log->eventSet(), kDefaultEvents);
    EXPECT_EQ(log->fieldList(), kDefaultFields);
    EXPECT_FALSE(log->configRoot());
    EXPECT_TRUE(log->logLock().isTracked());
    EXPECT_EQ(log->queueList().count, 0);
    // Queueing and writing use two separate list objects. The flush test relies on the same split
    // when it checks that the write list is empty after a batch.
    EXPECT_NE(&log->queueList(), &log->writeList());
    EXPECT_EQ(log->nextRotationTime(), 0.0);
    EXPECT_EQ(log->delimiter(), u"\t");
    EXPECT_EQ(log->scheduleKind(), QrvLogConfig::kScheduleDaily);
    EXPECT_TRUE(log->namePieces().empty());
    EXPECT_FALSE(log->quoteFields());
    EXPECT_FALSE(log->escapeFields());
    EXPECT_EQ(log->processMutex(), nullptr);
    EXPECT_TRUE(log->stateFileName().isEmpty());
    EXPECT_TRUE(log->fieldsLineDue());
    EXPECT_TRUE(log->dateLineDue());
    EXPECT_FALSE(log->fieldsLineQueued());
    EXPECT_FALSE(log->dateLineQueued());
    EXPECT_EQ(log->maxQueueSize(), 20);
    EXPECT_TRUE(log->fileOutput());
    EXPECT_TRUE(log->authHeaderDue());
    EXPECT_EQ(log->logServer(), nullptr);
    EXPECT_EQ(log->displayFieldsHeader(), 0);
    EXPECT_EQ(log->lineTerminator(), u"\r\n");
}

// One reading of a fixture Logger.xml each.
TEST_F(QrvLogConfigTest, ReadsTheKeysOfEachSection)
{
    using Read = std::function<bool(QrvLogConfig&, const ArString&)>;
    // These adapters give the readers one signature, so that a table row can name the section it
    // reads. The second argument is the name for the process mutex; the tests of copying and of
    // the mutex itself pass real names.
    const Read access = [](QrvLogConfig& l, const ArString& f) { return l.readAccess(f, ArString()); };
    const Read authEvent = [](QrvLogConfig& l, const ArString& f) { return l.readAuthEvent(f, ArString()); };
    const Read authMessage = [](QrvLogConfig& l, const ArString& f) {
        return l.readAuthMessage(f, ArString());
    };
    const Read diagnostic = [](QrvLogConfig& l, const ArString& f) {
        // The diagnostic reader also takes the log's name. That name selects the child element
        // inside Diagnostic and yields the state file "httpcache.rot" and the pattern
        // "httpcache.[NN].log".
        return l.readDiagnostic(ArString(u"httpcache"), f, ArString());
    };
    // Starts from UTC, the opposite of the default. Otherwise "Local sets it to false" could not
    // be told from "nothing was changed", and the row with the unknown word "zulu" could not show
    // that the old value stays.
    const Read utcFirst = [](QrvLogConfig& l, const ArString& f) {
        l.setUtc(true);
        return l.readAccess(f, ArString());
    };
    // Wraps a body in the Access section; the rotation helper below adds one more level, because
    // MaxSize, Schedule, History and Rename are read from inside Rotation.
    auto accessXml = [](const std::string& body) {
        return "<Logger><Access>" + body + "</Access></Logger>\n";
    };
    auto rotation = [&](const std::string& body) { return accessXml("<Rotation>" + body + "</Rotation>"); };
    const std::string root = dir.root();

    // One row is one document, the reader to use, the reader's return value and a check of the
    // resulting settings. Values that can't be used mostly leave the default in place while the
    // read still succeeds. MaxSize is different: "-1" is taken as an unsigned 32-bit number and
    // gives 4294967295, which is 2^32 - 1.
    const struct Row {
        std::string name;
        std::string xml; // empty: no Logger.xml
        bool wellFormed;
        Read read;
        bool result;
        std::function<void(const QrvLogConfig&)> expect;
    } rows[] = {
        {"Directory missing", accessXml(""), true, access, true,
         [&](const QrvLogConfig& l) {
             // With no Directory element the default name is resolved too, and the folder is
             // created during the read, before a line is logged.
             EXPECT_EQ(utf8Of(l.directory()), bin + "/logs");
             EXPECT_TRUE(exists(bin + "/logs"));
             EXPECT_TRUE(l.configRoot());
         }},
        {"Directory relative", accessXml("<Directory>mine\\sub</Directory>"), true, access, true,
         [&](const QrvLogConfig& l) {
             // The backslash of "mine\sub" is treated as a path separator and becomes "/", and
             // both missing levels are created.
             EXPECT_EQ(utf8Of(l.directory()), bin + "/mine/sub");
             EXPECT_TRUE(exists(bin + "/mine/sub"));
         }},
        {"Directory absolute", accessXml("<Directory>" + root + "/abs/x</Directory>"), true, access, true,
         [&](const QrvLogConfig& l) {
             EXPECT_EQ(utf8Of(l.directory()), root + "/abs/x");
             EXPECT_TRUE(exists(root + "/abs/x"));
         }},
        {"Directory climbing out", accessXml("<Directory>../escape</Directory>"), true, access, true,
         [&](const QrvLogConfig& l) {
             // A path that leaves the executable folder through ".." is refused. The unresolved
             // default stays and no folder appears, yet the read returns true.
             EXPECT_EQ(l.directory(), u"logs");
             EXPECT_FALSE(exists(root + "/escape"));
         }},
        {"Time utc", accessXml("<Time>UTC</Time>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_TRUE(l.utc()); }},
        {"Time gmt", accessXml("<Time>gmt</Time>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_TRUE(l.utc()); }},
        {"Time local", accessXml("<Time>Local</Time>"), true, utcFirst, true,
         [](const QrvLogConfig& l) { EXPECT_FALSE(l.utc()); }},
        {"Time other keeps", accessXml("<Time>zulu</Time>"), true, utcFirst, true,
         [](const QrvLogConfig& l) { EXPECT_TRUE(l.utc()); }},
        {"MaxSize 0", rotation("<MaxSize>0</MaxSize>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(l.maxSize(), 0); }},
        {"MaxSize -1", rotation("<MaxSize>-1</MaxSize>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(l.maxSize(), 4294967295LL); }},
        {"Duration", rotation("<Schedule type=\"duration\">60</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) {
             // The type attribute is matched without regard to case: this row writes "duration",
             // the next "Duration", and a daily row writes "DAILY".
             EXPECT_EQ(l.scheduleKind(), QrvLogConfig::kScheduleDuration);
             EXPECT_EQ(l.duration(), 60);
         }},
        {"Duration without text", rotation("<Schedule type=\"Duration\"/>"), true, access, true,
         [](const QrvLogConfig& l) {
             // The type alone switches the kind of schedule. As there is no text to read, the
             // length keeps its default of 1440.
             EXPECT_EQ(l.scheduleKind(), QrvLogConfig::kScheduleDuration);
             EXPECT_EQ(l.duration(), 1440);
         }},
        {"Daily 0:30", rotation("<Schedule type=\"Daily\">0:30</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "00:30:00"); }},
        {"Daily 24:00", rotation("<Schedule type=\"Daily\">24:00</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "00:00:00"); }},
        {"Daily 7", rotation("<Schedule type=\"DAILY\">7</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "07:00:00"); }},
        {"Daily 12:345", rotation("<Schedule type=\"Daily\">12:345</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "00:00:00"); }},
        {"Daily 23:59", rotation("<Schedule type=\"Daily\"> 23:59 </Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "23:59:00"); }},
        {"Daily :45", rotation("<Schedule type=\"Daily\">:45</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "00:45:00"); }},
        {"Daily words", rotation("<Schedule type=\"Daily\">ab:cd</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(clock(l.dailyTime()), "00:00:00"); }},
        {"Cron valid", rotation("<Schedule type=\"cron\">30 2 * * *</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) {
             // Five parts make a cron text that is accepted, so both the kind and the text are
             // taken over.
             EXPECT_EQ(l.scheduleKind(), QrvLogConfig::kScheduleCron);
             EXPECT_EQ(l.cronText(), u"30 2 * * *");
         }},
        {"Cron invalid", rotation("<Schedule type=\"Cron\">1 2 3</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) {
             // "1 2 3" has too few parts. The text is stored all the same, but the kind stays
             // daily, so code that wants to know whether cron is in force has to ask
             // scheduleKind() and not look at cronText().
             EXPECT_EQ(l.scheduleKind(), QrvLogConfig::kScheduleDaily);
             EXPECT_EQ(l.cronText(), u"1 2 3");
         }},
        {"Schedule of another type", rotation("<Schedule type=\"weekly\">3</Schedule>"), true, access, true,
         [](const QrvLogConfig& l) {
             // An unknown type is skipped together with its text: the 3 does not become a
             // duration.
             EXPECT_EQ(l.scheduleKind(), QrvLogConfig::kScheduleDaily);
             EXPECT_EQ(l.duration(), 1440);
         }},
        {"History", rotation("<History>3</History>"), true, access, true,
         [](const QrvLogConfig& l) {
             EXPECT_EQ(l.history(), 3);
             EXPECT_TRUE(l.rename());
         }},
        {"History negative with Rename", rotation("<History>-2</History><Rename>TRUE</Rename>"), true, access,
         true, [](const QrvLogConfig& l) { EXPECT_EQ(l.history(), 5); }},
        {"History negative without Rename", rotation("<History>-2</History><Rename>no</Rename>"), true,
         access, true,
         [](const QrvLogConfig& l) {
             // A negative History is accepted only while Rename is off. The row before has the
             // same -2 with Rename on and keeps the default of 5, so the outcome depends on both
             // elements.
             EXPECT_EQ(l.history(), -2);
             EXPECT_FALSE(l.rename());
         }},
        {"MaxQueueSize 0", accessXml("<MaxQueueSize>0</MaxQueueSize>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(l.maxQueueSize(), 20); }},
        {"MaxQueueSize negative", accessXml("<MaxQueueSize>-4</MaxQueueSize>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(l.maxQueueSize(), 20); }},
        {"MaxQueueSize 50", accessXml("<MaxQueueSize>50</MaxQueueSize>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_EQ(l.maxQueueSize(), 50); }},
        {"AuthEvent reads no MaxQueueSize",
         "<Logger><AuthEvent><MaxQueueSize>50</MaxQueueSize></AuthEvent></Logger>", true, authEvent, true,
         [](const QrvLogConfig& l) {
             // The 50 in the document is ignored for this section. The state file takes its name
             // from the section, while the file name pattern is still the general access default.
             EXPECT_EQ(l.maxQueueSize(), 20);
             EXPECT_EQ(l.stateFileName(), u"authEvent.rot");
             EXPECT_EQ(l.fileNamePattern(), u"access.[YYYYMMDDNN].log");
         }},
        {"QuoteFields and EscapeFields",
         accessXml("<QuoteFields>enable</QuoteFields><EscapeFields>ENABLE</EscapeFields>"), true, access,
         true,
         [](const QrvLogConfig& l) {
             // The word that counts is "enable", in either case. The next row shows that "yes" and
             // "true" leave both switches off.
             EXPECT_TRUE(l.quoteFields());
             EXPECT_TRUE(l.escapeFields());
         }},
        {"QuoteFields other words",
         accessXml("<QuoteFields>yes</QuoteFields><EscapeFields>true</EscapeFields>"), true, access, true,
         [](const QrvLogConfig& l) {
             EXPECT_FALSE(l.quoteFields());
             EXPECT_FALSE(l.escapeFields());
         }},
        {"FileName", accessXml("<FileName>x.[NN].log</FileName>"), true, access, true,
         [](const QrvLogConfig& l) {
             EXPECT_EQ(l.fileNamePattern(), u"x.[NN].log");
             EXPECT_TRUE(l.fileOutput());
             EXPECT_EQ(l.stateFileName(), u"access.rot");
         }},
        {"FileName enable false", accessXml("<FileName enable=\"false\">x.log</FileName>"), true, access,
         true,
         [](const QrvLogConfig& l) {
             // The attribute and the text are independent: the pattern is taken although file
             // output is switched off.
             EXPECT_EQ(l.fileNamePattern(), u"x.log");
             EXPECT_FALSE(l.fileOutput());
         }},
        {"FileName enable True", accessXml("<FileName enable=\"True\">x.log</FileName>"), true, access, true,
         [](const QrvLogConfig& l) { EXPECT_TRUE(l.fileOutput()); }},
        {"FileName empty, enable off", accessXml("<FileName enable=\"off\"/>"), true, access, true,
         [](const QrvLogConfig& l) {
             // An empty element keeps the default pattern, but its attribute still counts. Here
             // "off" disables output just as "false" does, while a FileName without the attribute
             // leaves it enabled.
             EXPECT_EQ(l.fileNamePattern(), u"access.[YYYYMMDDNN].log");
             EXPECT_FALSE(l.fileOutput());
         }},
        {"Logger.xml missing, Access", "", true, access, true,
         [](const QrvLogConfig& l) {
             // Access logging works without a Logger.xml, so the read returns true with the
             // defaults. The directory is left unresolved and there is no configuration root, but
             // the state file already has its name.
             EXPECT_EQ(l.directory(), u"logs");
             EXPECT_FALSE(l.configRoot());
             EXPECT_EQ(l.stateFileName(), u"access.rot");
         }},
        {"Logger.xml missing, AuthMessage", "", true, authMessage, false,
         [](const QrvLogConfig& l) {
             // Unlike Access, this section reports false when the file is missing. Its state file
             // name, pattern and fixed columns are set nevertheless, so a caller that goes on
             // after the failure has the right kind of log.
             EXPECT_EQ(l.stateFileName(), u"authMessage.rot");
             EXPECT_EQ(l.fileNamePattern(), u"authMessage.[NN].log");
             EXPECT_EQ(l.fieldList(), kFixedFields);
             EXPECT_TRUE(l.eventSet().empty());
             EXPECT_EQ(l.directory(), u"logs");
         }},
        {"Logger.xml malformed, Access", "<Logger><Access><Time>utc</Time></Logger>\n", false, access, true,
         [](const QrvLogConfig& l) {
             // The Time element stands before the point where the document breaks, yet it has no
             // effect: a malformed file is dropped as a whole and the result equals that of a
             // missing one.
             EXPECT_FALSE(l.utc());
             EXPECT_FALSE(l.configRoot());
         }},
        {"Logger.xml malformed, Diagnostic", "<Logger><Diagnostic></Logger>\n", false, diagnostic, false,
         [](const QrvLogConfig& l) { EXPECT_EQ(l.stateFileName(), u"httpcache.rot"); }},
        {"Diagnostic httpcache",
         "<Logger><Diagnostic><Time>utc</Time><MaxQueueSize>7</MaxQueueSize>"
         "<LogServer enable=\"true\"><ServerID>section</ServerID></LogServer>"
         "<httpcache><LogServer enable=\"true\"><HostPort>127.0.0.1:4567</HostPort>"
         "<ServerID>child</ServerID></LogServer></httpcache></Diagnostic></Logger>\n",
         true, diagnostic, true,
         [&](const QrvLogConfig& l) {
             // Time and MaxQueueSize come from the Diagnostic section itself, whereas the
             // LogServer inside the httpcache child wins over the one of the section.
             EXPECT_EQ(l.stateFileName(), u"httpcache.rot");
             EXPECT_EQ(l.fileNamePattern(), u"httpcache.[NN].log");
             EXPECT_EQ(l.fieldList(), kFixedFields);
             EXPECT_TRUE(l.eventSet().empty());
             EXPECT_TRUE(l.utc());
             EXPECT_EQ(l.maxQueueSize(), 7);
             EXPECT_EQ(utf8Of(l.directory()), bin + "/logs");
             // ASSERT_NE leaves just this lambda when it fails, before the pointer is used; the
             // loop then goes on with the next row.
             ASSERT_NE(l.logServer(), nullptr);
             EXPECT_EQ(std::string(l.logServer()->serverId().c_str()), "child");
             EXPECT_EQ(std::string(l.logServer()->host().c_str()), "127.0.0.1");
             EXPECT_EQ(l.logServer()->port(), 4567);
             EXPECT_TRUE(l.logServer()->isConnected());
         }},
        {"LogServer defaults", accessXml("<LogServer enable=\"TRUE\"/>"), true, access, true,
         [](const QrvLogConfig& l) {
             ASSERT_NE(l.logServer(), nullptr);
             EXPECT_EQ(std::string(l.logServer()->host().c_str()), "localhost");
             EXPECT_EQ(l.logServer()->port(), 1935);
             EXPECT_EQ(std::string(l.logServer()->serverId().c_str()), "192.0.2.7");
             EXPECT_EQ(l.logServer()->socketType(), 2);
             // The header interval becomes 100 as soon as a LogServer is enabled. Without one it
             // stays 0, as the row "LogServer not enabled" shows.
             EXPECT_EQ(l.displayFieldsHeader(), 100);
         }},
        {"LogServer host without port",
         accessXml("<LogServer enable=\"true\"><HostPort>collector</HostPort>"
                   "<DisplayFieldsHeader>-5</DisplayFieldsHeader></LogServer>"),
         true, access, true,
         [](const QrvLogConfig& l) {
             // A HostPort without a colon is a host name alone and the port falls back to 1935.
             // The server object is created even though the name can't be resolved.
             ASSERT_NE(l.logServer(), nullptr);
             EXPECT_EQ(std::string(l.logServer()->host().c_str()), "collector");
             EXPECT_EQ(l.logServer()->port(), 1935);
             EXPECT_FALSE(l.logServer()->isConnected()); // the fake name service does not know it
             // The -5 from the document is replaced by the default of 100. Zero is a valid value,
             // as the next row shows, so the limit lies below 0.
             EXPECT_EQ(l.displayFieldsHeader(), 100);
         }},
        {"DisplayFieldsHeader 0",
         accessXml("<LogServer enable=\"true\"><DisplayFieldsHeader>0</DisplayFieldsHeader></LogServer>"),
         true, access, true, [](const QrvLogConfig& l) { EXPECT_EQ(l.displayFieldsHeader(), 0); }},
        {"LogServer not enabled",
         accessXml("<LogServer enable=\"yes\"><HostPort>127.0.0.1:9</HostPort></LogServer>"), true, access,
         true,
         [](const QrvLogConfig& l) {
             // LogServer asks for the word "true", in either case. With "yes" the element is
             // skipped, including its HostPort.
             EXPECT_EQ(l.logServer(), nullptr);
             EXPECT_EQ(l.displayFieldsHeader(), 0);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both are removed before each row, since bin and conf are shared by the whole table. A
        // logs folder from an earlier row would satisfy the check that it was created, and an old
        // Logger.xml would turn the rows for a missing file into ordinary reads.
        ArFileUtil::removeAll(ArString(bin + "/logs"));
        ArFileUtil::deleteFile(ArString(conf + "/Logger.xml"));
        if (!row.xml.empty())
            writeLogger(row.xml, row.wellFormed);
        // A new object per row, because a second read into the same one keeps earlier settings.
        const QrvLogConfigPtr log(new QrvLogConfig());
        EXPECT_EQ(row.read(*log, confFolder()), row.result);
        row.expect(*log);
    }
}

TEST_F(QrvLogConfigTest, AReReadKeepsWhatItDoesNotSayExceptRename)
{
    // The same object is used for all the reads below; that is the point of the test.
    const QrvLogConfigPtr log(new QrvLogConfig());
    writeLogger(
        "<Logger><Access><Time>utc</Time><MaxQueueSize>50</MaxQueueSize><QuoteFields>enable</QuoteFields>"
        "<Rotation><Schedule type=\"Daily\">7:15</Schedule><History>3</History><Rename>false</Rename>"
        "<MaxSize>99</MaxSize></Rotation></Access></Logger>\n");
    ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
    EXPECT_EQ(clock(log->dailyTime()), "07:15:00");
    EXPECT_FALSE(log->rename());

    // Leaves out Time, MaxQueueSize, History, Rename and MaxSize, which the first document had set
    // to values other than their defaults. Whatever still has the first document's value was kept,
    // not set back.
    writeLogger("<Logger><Access><QuoteFields>disable</QuoteFields>"
                "<Rotation><Schedule type=\"Daily\">0:30</Schedule></Rotation></Access></Logger>\n");
    ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
    EXPECT_EQ(clock(log->dailyTime()), "00:30:00"); // hour 0 undoes the earlier 7
    EXPECT_TRUE(log->rename());                     // missing: back on
    EXPECT_EQ(log->history(), 3);
    EXPECT_EQ(log->maxSize(), 99);
    EXPECT_TRUE(log->utc());
    EXPECT_EQ(log->maxQueueSize(), 50);
    EXPECT_TRUE(log->quoteFields()); // nothing switches it off

    // Moves the schedule away from daily first. If the invalid cron text reset the kind to its
    // default, that could not be seen from a daily start.
    writeLogger(
        "<Logger><Access><Rotation><Schedule type=\"Duration\">5</Schedule></Rotation></Access></Logger>\n");
    ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
    writeLogger(
        "<Logger><Access><Rotation><Schedule type=\"Cron\">bad</Schedule></Rotation></Access></Logger>\n");
    ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
    EXPECT_EQ(log->scheduleKind(), QrvLogConfig::kScheduleDuration); // an invalid cron text keeps the kind
    EXPECT_EQ(log->cronText(), u"bad");

    // A second enabled LogServer replaces the first.
    writeLogger(
        "<Logger><Access><LogServer enable=\"true\"><ServerID>a</ServerID></LogServer></Access></Logger>\n");
    ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
    writeLogger(
        "<Logger><Access><LogServer enable=\"true\"><ServerID>b</ServerID></LogServer></Access></Logger>\n");
    ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
    ASSERT_NE(log->logServer(), nullptr);
    EXPECT_EQ(std::string(log->logServer()->serverId().c_str()), "b");
}

TEST_F(QrvLogConfigTest, NamedAccessLogsGetTheirSubfolder)
{
    // Each row pairs a Directory element with the name of a log and the folder expected below bin.
    // The name is added unless the path attribute says absolute. Slashes and backslashes in it
    // become "_", so "../x" gives the single folder ".._x" and "a\b/c" gives "a_b_c". The name
    // ".." adds no folder at all.
    const struct {
        std::string directory;
        const char16_t* name;
        std::string expected;
    } cases[] = {
        {"<Directory>logs</Directory>", u"vhostA", "/logs/vhostA"},
        {"<Directory path=\"Absolute\">logs</Directory>", u"vhostA", "/logs"},
        {"<Directory path=\"relative\">logs</Directory>", u"vhostA", "/logs/vhostA"},
        {"", u"vhostB", "/logs/vhostB"},
        {"<Directory>logs</Directory>", u"../x", "/logs/.._x"},
        {"<Directory>logs</Directory>", u"..", "/logs"},
        {"<Directory>logs</Directory>", u"", "/logs"},
        {"<Directory>logs</Directory>", u"a\\b/c", "/logs/a_b_c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory + " " + utf8Of(ArString(c.name)));
        ArFileUtil::removeAll(ArString(bin + "/logs"));
        writeLogger("<Logger><Access>" + c.directory + "</Access></Logger>\n");
        const QrvLogConfigPtr log(new QrvLogConfig());
        ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
        // Has to follow readAccess, which resolves the directory that is extended here and
        // provides the root in which the Access node is looked up.
        log->applyAccessSubfolder(ArConfigNodePtr(log->configRoot(), ArString(u"Access")), ArString(c.name));
        EXPECT_EQ(utf8Of(log->directory()), bin + c.expected);
        EXPECT_TRUE(exists(bin + c.expected));
    }
    EXPECT_FALSE(exists(dir.root() + "/x")); // nothing outside the log folder
}

TEST_F(QrvLogConfigTest, ACopyTakesTheSettingsAndStartsFresh)
{
    // Declared before the configurations and therefore destroyed after them, when the process
    // mutex they own is already gone.
    const IpcTestDir ipc;
    writeLogger(
        "<Logger><Access><Time>utc</Time><Directory>served</Directory><FileName enable=\"false\">"
        "s.[NN].log</FileName><MaxQueueSize>77</MaxQueueSize><QuoteFields>enable</QuoteFields>"
        "<Rotation><MaxSize>12</MaxSize><History>9</History><Rename>false</Rename>"
        "<Schedule type=\"Cron\">30 2 * * *</Schedule></Rotation>"
        "<LogServer enable=\"true\"><HostPort>127.0.0.1:4567</HostPort></LogServer></Access></Logger>\n");
    // Nearly every setting in this document differs from its default, so a value that the copy
    // carries over can be told from one that it starts afresh.
    const QrvLogConfigPtr serverWide(new QrvLogConfig());
    // The terminator is set by a call and not by the document, which shows that the copy takes it
    // from the object and does not read the section again.
    serverWide->setLineTerminator(ArString(u"\n"));
    ASSERT_TRUE(serverWide->readAccess(confFolder(), ArString(QrvLogConfig::kServerWideLogMutex)));
    ASSERT_NE(serverWide->processMutex(), nullptr);
    ASSERT_NE(serverWide->logServer(), nullptr);

    const QrvLogConfigPtr copy(new QrvLogConfig(*serverWide));
    // The copy starts its own reference count. Taking over the source's count would leave the
    // object alive after its last pointer is gone, or free it too early.
    EXPECT_EQ(copy->getRefCount(), 1);
    EXPECT_TRUE(copy->utc());
    EXPECT_EQ(utf8Of(copy->directory()), bin + "/served");
    EXPECT_EQ(copy->fileNamePattern(), u"s.[NN].log");
    EXPECT_EQ(copy->maxSize(), 12);
    EXPECT_EQ(copy->history(), 9);
    EXPECT_FALSE(copy->rename());
    EXPECT_EQ(copy->scheduleKind(), QrvLogConfig::kScheduleCron);
    EXPECT_EQ(copy->cronText(), u"30 2 * * *");
    EXPECT_EQ(copy->dailyTime(), serverWide->dailyTime());
    EXPECT_TRUE(copy->quoteFields());
    EXPECT_EQ(copy->lineTerminator(), u"\n");
    EXPECT_EQ(copy->configRoot().get(), serverWide->configRoot().get()); // shared
    // The running state is its own.
    EXPECT_EQ(copy->processMutex(), nullptr);
    // The connection and its header interval stay with the source; a copy gets a server when a
    // section is read into it.
    EXPECT_EQ(copy->logServer(), nullptr);
    EXPECT_EQ(copy->displayFieldsHeader(), 0);
    EXPECT_TRUE(copy->stateFileName().isEmpty());
    // Here "fresh" includes two values that came from the document: the source has a queue limit
    // of 77 and file output switched off, but the copy is back at 20 and enabled. Code that copies
    // a configuration must set them again if it needs them.
    EXPECT_EQ(copy->maxQueueSize(), 20);
    EXPECT_TRUE(copy->fileOutput());
    EXPECT_EQ(copy->sequence(), 0);
    EXPECT_NE(&copy->queueList(), &serverWide->queueList());
    // The getter has to return the same list at each call. If it built a new one each time, the
    // comparison before this would pass without proving anything.
    EXPECT_EQ(&copy->queueList(), &copy->queueList());
}

TEST_F(QrvLogConfigTest, TheProcessMutexIsTheNamedOneAndIsReplaced)
{
    const IpcTestDir ipc;
    writeLogger("<Logger><Diagnostic/></Logger>\n");
    const QrvLogConfigPtr log(new QrvLogConfig());
    ASSERT_TRUE(log->readDiagnostic(ArString(u"httpcache"), confFolder(),
                                    ArString(u"httpcache") + QrvLogConfig::kNamedLogMutexSuffix));
    ASSERT_NE(log->processMutex(), nullptr);
    // The name is the log's name followed by the shared suffix, here "httpcache" and "_log_mtx".
    EXPECT_EQ(log->processMutex()->name(), u"httpcache_log_mtx");
    // A full lock and unlock shows that the object is a working mutex and not just a holder for
    // the name.
    log->processMutex()->lock();
    EXPECT_TRUE(log->processMutex()->unlock());

    log->setProcessMutex(ArString(QrvLogConfig::kCoreLogMutex));
    EXPECT_EQ(log->processMutex()->name(), u"_core_log_mtx");
    // An empty name leaves the mutex as it is.
    ASSERT_TRUE(log->readDiagnostic(ArString(u"httpcache"), confFolder(), ArString()));
    EXPECT_EQ(log->processMutex()->name(), u"_core_log_mtx");
}

} // namespace

TEST_F(QrvLogConfigTest, FieldsEventsAndDelimiterOfASection)
{
    // The id lists show how names are translated. Unknown names and blank entries are skipped, one
    // event name may stand for several ids (seek gives 13 and 15), and x-comment (43) is appended
    // unless disable_extra_comment is set. If no field is left even so, the default list is used;
    // the same goes for events. The quotes around a delimiter are not part of it.
    const struct Row {
        std::string body;
        std::vector<int32_t> fields;
        std::set<int32_t> events;
        std::string fieldsLine;
    } rows[] = {
        {"<Fields>c-ip;date</Fields><Events>seek</Events>",
         {16, 2, 43},
         {13, 15},
         "#Fields: c-ip\tdate\tx-comment\r\n"},
        {"<Fields disable_extra_comment=\"TRUE\">c-ip;date</Fields><Delimiter>','</Delimiter>",
         {16, 2},
         kDefaultEvents,
         "#Fields: c-ip,date\r\n"},
        {"<Fields> date ; ; bogus ; time </Fields><Events>*;play</Events>",
         {2, 3, 43},
         [] {
             // "*" stands for the 46 ids from 0 to 45, and naming play as well adds nothing to the
             // set.
             std::set<int32_t> all;
             for (int i = 0; i < 46; ++i)
                 all.insert(i);
             return all;
         }(),
         "#Fields: date\ttime\tx-comment\r\n"},
        {"<Fields></Fields><Events>bogus</Events>", {43}, kDefaultEvents, "#Fields: x-comment\r\n"},
        {"<Fields disable_extra_comment=\"true\">bogus</Fields>", kDefaultFields, kDefaultEvents, ""},
    };
    for (const Row& row : rows) {
        writeLogger("<Logger><Access>" + row.body + "</Access></Logger>\n");
        const QrvLogConfigPtr log(new QrvLogConfig());
        ASSERT_TRUE(log->readAccess(confFolder(), ArString()));
        EXPECT_EQ(log->fieldList(), row.fields) << row.body;
        EXPECT_EQ(log->eventSet(), row.events) << row.body;
        // The row that falls back to the default fields leaves its header text empty, which means
        // that the line is not compared.
        if (!row.fieldsLine.empty()) {
            EXPECT_EQ(utf8Of(log->fieldsLine()), row.fieldsLine) << row.body;
        }
    }
}

namespace {

// Stands in for the system log and keeps each record, so that a test can look at the warnings a
// read produces.
class CapturedSystemLog : public ISystemLog {
public:
    void write(int, const char* record) override
    {
        std::lock_guard<std::mutex> g(mutex);
        // Stored as std::string, which copies the characters; the pointer need not stay valid
        // after the call.
        records.push_back(record);
    }
    std::mutex mutex;
    std::vector<std::string> records;
};

} // namespace

TEST_F(QrvLogConfigTest, ARefusedPatternWarnsAndUsesTheDefaultAccessPieces)
{
    CapturedSystemLog capture;
    // The hook holds a plain pointer to a local object, so the previous log is kept and put back
    // before the test ends. The checks in between are EXPECT and not ASSERT: an early return would
    // skip the restoring call and leave a dangling pointer behind.
    ISystemLog* previous = NTEventLogger::setSystemLog(&capture);
    writeLogger("<Logger><Access><FileName>web.[YYMMDD].log</FileName></Access></Logger>\n");
    const QrvLogConfigPtr log(new QrvLogConfig());
    EXPECT_TRUE(log->readAccess(confFolder(), ArString()));
    NTEventLogger::setSystemLog(previous);

    EXPECT_EQ(utf8Of(log->fileNamePattern()), "web.[YYMMDD].log"); // the text stays
    ArTime day(2024, 2, 1, 12, 0, 0);                              // months count from 0
    // Month 2 counted from 0 is March, so the default pattern gives 20240301 followed by the
    // two-digit number 00. The name begins with "access" and not "web", hence none of the refused
    // pattern is used.
    EXPECT_EQ(utf8Of(log->fileName().build(day, 0)), "access.2024030100.log");
    // One dash for each N of the pattern in use: two for the default [YYYYMMDDNN], three for [NNN]
    // further down.
    EXPECT_EQ(utf8Of(log->sequencePlaceholder()), "--");
    // Exactly one warning for one refused pattern; the record has to contain the pattern text, so
    // that an administrator can find the entry.
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_NE(capture.records[0].find("[0x800004BE/"), std::string::npos) << capture.records[0];
    EXPECT_NE(capture.records[0].find("web.[YYMMDD].log"), std::string::npos) << capture.records[0];

    // An accepted pattern is used as it is.
    writeLogger("<Logger><Access><FileName>web.[NNN].log</FileName></Access></Logger>\n");
    const QrvLogConfigPtr good(new QrvLogConfig());
    EXPECT_TRUE(good->readAccess(confFolder(), ArString()));
    // Number 4 is padded with zeros to the width of [NNN], which gives 004.
    EXPECT_EQ(utf8Of(good->fileName().build(day, 4)), "web.004.log");
    EXPECT_EQ(utf8Of(good->sequencePlaceholder()), "---");
}

TEST_F(QrvLogConfigTest, AFlushWritesTheHeadersAndLinesWithTheirTerminators)
{
    // Lies beside bin and is given as an absolute path, so it is used as it stands.
    const std::string logs = dir.root() + "/logs";
    writeLogger("<Logger><Diagnostic><Directory>" + logs + "</Directory></Diagnostic></Logger>\n");
    const QrvLogConfigPtr log(new QrvLogConfig());
    ASSERT_TRUE(log->readDiagnostic(ArString(u"httpcache"), confFolder(), ArString()));
    // An empty queue makes flush return false and has no effect on the disk, so a log without
    // lines leaves no files behind.
    EXPECT_FALSE(log->flush(0, 1, 0)); // nothing queued: no file, no state file
    EXPECT_FALSE(ArFileUtil::exists(ArString(logs + "/httpcache.rot")));

    log->addDiagnosticLine(ArString(u"one"), 1, 258, 1);
    // The second argument picks the letter, 1 for (i) and 2 for (w). The code is 258 followed by
    // the last argument padded to four digits, so 2 becomes 2580002.
    log->addDiagnosticLine(ArString(u"two"), 2, 258, 2);
    ASSERT_TRUE(log->flush(0, 1, 0));
    const std::string text = dir.read("logs/httpcache.00.log");
    // The expected order is the three file header lines, then the queued #Date and #Fields lines,
    // then the records. Time, process id and software version vary and are matched by shape. The
    // message stands in the x-ctx column and x-comment is "-".
    const std::regex shape(
        "#Version: 1\\.0\r\n#Start-Date: \\S+ \\S+\r\n#Software: Norvex Media Server \\S+ \\S+ x64\r\n"
        "#Date: \\S+\r\n#Fields: date\ttime\tx-pid\tx-status\tx-ctx\tx-comment\r\n"
        "\\S+\t\\S+\t[0-9]+\t\\(i\\)2580001\tone\t-\r\n"
        "\\S+\t\\S+\t[0-9]+\t\\(w\\)2580002\ttwo\t-\r\n");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    // The queued lines already end in "\r\n". A second terminator or a text-mode conversion while
    // writing would double the carriage return.
    EXPECT_EQ(text.find("\r\r"), std::string::npos);
    // The state file records the name of the current file and ends its lines with a plain "\n",
    // unlike the log.
    EXPECT_NE(dir.read("logs/httpcache.rot").find("httpcache.00.log\n"), std::string::npos);
    EXPECT_EQ(log->writeList().count, 0);

    // A deleted current file comes back with the full headers at the next batch.
    ASSERT_TRUE(ArFileUtil::deleteFile(ArString(logs + "/httpcache.00.log")));
    log->addDiagnosticLine(ArString(u"three"), 1, 258, 3);
    ASSERT_TRUE(log->flush(0, 1, 0));
    const std::string again = dir.read("logs/httpcache.00.log");
    // rfind with position 0 is a test for the beginning of the text: the version line must be the
    // very first thing in the recreated file.
    EXPECT_EQ(again.rfind("#Version: 1.0\r\n", 0), 0u) << again;
    EXPECT_NE(again.find("#Fields: date\t"), std::string::npos) << again;
    EXPECT_NE(again.find("\tthree\t-\r\n"), std::string::npos) << again;
}

TEST_F(QrvLogConfigTest, SizeRotationKeepsHistoryFiles)
{
    const std::string logs = dir.root() + "/logs";
    for (const char* rename : {"true", "false"}) {
        // Both passes use the same folder, so it is emptied first; files or a state file from the
        // rename pass would change the numbering in the other one.
        boost::filesystem::remove_all(logs);
        writeLogger("<Logger><Diagnostic><Directory>" + logs + "</Directory><Rotation><MaxSize>1</MaxSize>" +
                    "<History>2</History><Rename>" + rename + "</Rename></Rotation></Diagnostic></Logger>\n");
        const QrvLogConfigPtr log(new QrvLogConfig());
        ASSERT_TRUE(log->readDiagnostic(ArString(u"httpcache"), confFolder(), ArString()));
        for (int batch = 0; batch < 6; ++batch) {
            // A line of 1100 characters is enough to reach a MaxSize of 1, so six batches fill six
            // files. The letter tells the batches apart: batch 0 writes "a", batch 5 writes "f".
            log->addDiagnosticLine(ArString(std::string(1100, 'a' + batch)), 1, 258, 1);
            // Flushed once per batch. If the lines were queued together and flushed at the end,
            // there would be no separate batches for the rotation to fall between.
            ASSERT_TRUE(log->flush(0, 1, 0));
        }
        // A set, since a directory iterator returns its entries in no particular order.
        std::set<std::string> names;
        for (const auto& e : boost::filesystem::directory_iterator(logs))
            names.insert(e.path().filename().string());
        if (std::string(rename) == "true") {
            // History counts the old files without the current one: 2 means 00 plus 01 and 02. At
            // each rotation the numbers move up by one and the oldest file drops out.
            EXPECT_EQ(names, (std::set<std::string>{"httpcache.00.log", "httpcache.01.log",
                                                    "httpcache.02.log", "httpcache.rot"}));
            // Number 0 holds the newest line, 1 the one before.
            EXPECT_NE(dir.read("logs/httpcache.00.log").find(std::string(1100, 'f')), std::string::npos);
            // Batch 4 wrote "e" into 00, and the rotation before batch 5 moved that file to 01.
            EXPECT_NE(dir.read("logs/httpcache.01.log").find(std::string(1100, 'e')), std::string::npos);
        } else {
            // Numbered files: the sequence rises and files older than History are deleted.
            EXPECT_EQ(names, (std::set<std::string>{"httpcache.03.log", "httpcache.04.log",
                                                    "httpcache.05.log", "httpcache.rot"}));
        }
    }
}
