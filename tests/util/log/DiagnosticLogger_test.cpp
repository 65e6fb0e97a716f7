/*
 * Drives the diagnostic logger's static settings and its instance methods and compares what
 * arrives at the registered sinks, at the console echo on stderr and in the log lines returned by
 * taps(). The first tests cover the level, flag, context and tag filters and the command that
 * changes them at run time; the later ones cover sinks, path lookup, echo, the exchangeable log
 * service, failed checks and threads. taps() accumulates within a test, which is why several
 * checks count from its end.
 */
#include "util/log/DiagnosticLogger.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/log/LoggerFixture.h"
#include "util/core/ArException.h"
#include "util/core/MessageIds.h"
#include "util/log/InformationMessage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>

namespace {

using Logger = DiagnosticLogger;
using DiagnosticLoggerTest = LoggerTest;

std::string utf8(const std::u16string& s) { return ArString(s.c_str()).toUTF8().c_str(); }

TEST_F(DiagnosticLoggerTest, IsEnabledOverLevelsFlagsContextAndTag)
{
    const DiagnosticDebugContext ctx{u"v1", u"v2", u"10.0.0.1", u"live"};
    const DiagnosticDebugContext other{u"x1", u"x2", u"10.0.0.9", u"vod"};
    const DiagnosticDebugContext none{};
    // Bit 0x01 compares the stream, 0x02 and 0x04 the first and second value, 0x08 the client and
    // 0x20 the tag, while 0x10 rejects nothing. A value that the caller does not give passes its
    // filter. The level 2 row shows that the free pass past the filters ends at level 1.
    struct Case {
        int verbose, flags;
        const DiagnosticDebugContext* context;
        const char16_t* tag;
        int level;
        bool enabled;
    } cases[] = {
        {0, 0, nullptr, nullptr, 1, false},            // level above the verbose level
        {1, 0x3F, &other, u"other", 1, true},          // level 1 passes every filter
        {3, 0, &other, u"other", 3, true},             // no flag, no filter
        {3, 0x01, &other, nullptr, 3, false},          // stream differs
        {3, 0x01, &ctx, nullptr, 3, true},             // stream matches
        {3, 0x01, &none, nullptr, 3, true},            // the context has no stream
        {3, 0x01, nullptr, nullptr, 3, true},          // no context
        {3, 0x08, &other, nullptr, 3, false},          // client differs
        {3, 0x02, &other, nullptr, 2, false},          // first value differs
        {3, 0x04, &other, nullptr, 3, false},          // second value differs
        {3, 0x04, &ctx, nullptr, 3, true},
        {3, 0x20, nullptr, u"other", 3, false},        // tag differs
        {3, 0x20, nullptr, u"mine", 3, true},
        {3, 0x20, nullptr, nullptr, 3, true},          // no tag given
        {3, 0x10, &other, u"other", 3, true},          // detail is no filter
        {3, 0x3F, &ctx, u"mine", 4, false},            // above the level
    };
    for (const Case& c : cases) {
        // setVerboseLevel comes first because it resets the filters and sets the tag flag for a
        // non-empty tag; setFilterFlags comes last and replaces those flags with the row's own.
        Logger::setVerboseLevel(c.verbose, false, u"mine");
        Logger::setContextFilter(ctx);
        Logger::setFilterFlags(c.flags);
        EXPECT_EQ(Logger::isEnabled(c.context, c.tag, c.level), c.enabled)
            << "verbose " << c.verbose << " flags " << c.flags << " level " << c.level;
    }
    // An empty filter text filters nothing.
    Logger::resetFilters();
    Logger::setLevel(3);
    Logger::setFilterFlags(0x3F);
    EXPECT_TRUE(Logger::isEnabled(&other, u"other", 3));
}

TEST_F(DiagnosticLoggerTest, SetVerboseLevelResetsThenAppliesTagAndDetail)
{
    Logger::setContextFilter(DiagnosticDebugContext{u"a", u"b", u"c", u"d"});
    Logger::setVerboseLevel(3, true, u"cache");
    EXPECT_EQ(Logger::verboseLevel(), 3);
    EXPECT_EQ(Logger::filterFlags(), Logger::kFilterTag | Logger::kDetail);
    EXPECT_EQ(Logger::tagFilter(), u"cache");
    // Its own debug texts, at level 3 with the empty tag: the tag text; the level text is then
    // held back by the new tag filter itself.
    auto lines = taps();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(utf8(lines[0].text).rfind("INF:tag set to [cache] @util/log/DiagnosticLogger.cpp:", 0), 0u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].id, msgid::kText);
    // With a null tag there is no tag text, and no tag filter is left to hold back the level text.
    // So this call adds one line to the one already there.
    Logger::setVerboseLevel(3, false, nullptr);
    lines = taps();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(utf8(lines[1].text).rfind("INF:verboselevel[3] detail[0] @", 0), 0u);

    Logger::setVerboseLevel(2, false, u"");
    EXPECT_EQ(Logger::filterFlags(), 0);
    EXPECT_TRUE(Logger::tagFilter().isEmpty());
}

// A fake of the command codec: the arguments come from the payload pointer directly.
bool fakeDecoder(const void* payload, int, DiagnosticLogger::DebugLevelCommand& out)
{
    // The size argument is ignored, so the payload must point to a live DebugLevelCommand, and a
    // call with size 0 works as well.
    out = *static_cast<const DiagnosticLogger::DebugLevelCommand*>(payload);
    return true;
}

TEST_F(DiagnosticLoggerTest, SetDebugLevelCommand)
{
    Logger::setDebugLevelDecoder(&fakeDecoder);
    using Command = DiagnosticLogger::DebugLevelCommand;
    // The argument count decides which fields apply: with 1 or 3 only the level is taken, even
    // when detail and tag are filled in, and with 4 all three are. A count of 0 gives level 0 and
    // keeps the tag.
    struct Case {
        Command command;
        int level, flags;
        const char16_t* tag;
    } cases[] = {
        {Command{0, 0, false, ""}, 0, Logger::kFilterTag, u"old"},          // no arguments: level 0
        {Command{1, 3, false, ""}, 3, Logger::kFilterTag, u"old"},          // the level only
        {Command{3, 2, true, "new"}, 2, Logger::kFilterTag, u"old"},        // three: still only the level
        {Command{4, 4, true, "new"}, 4, Logger::kFilterTag | Logger::kDetail, u"new"},
        {Command{4, 1, false, ""}, 1, 0, u""},                              // an empty tag clears
    };
    for (const Case& c : cases) {
        // Puts level and tag back to known values, so a row that must keep the old tag does not
        // see the one set by the row before.
        Logger::setVerboseLevel(1, false, u"old");
        logger->onSetDebugLevel(0, 113, 0, &c.command, static_cast<int>(sizeof c.command));
        EXPECT_EQ(Logger::verboseLevel(), c.level) << c.command.argumentCount;
        EXPECT_EQ(Logger::filterFlags(), c.flags) << c.command.argumentCount;
        EXPECT_EQ(Logger::tagFilter(), c.tag) << c.command.argumentCount;
    }
}

TEST_F(DiagnosticLoggerTest, SetDebugLevelTraceLineAndMissingDecoder)
{
    Logger::setDebugLevelDecoder(&fakeDecoder);
    Logger::setLevel(3);
    const DiagnosticLogger::DebugLevelCommand command{1, 2, false, ""};
    logger->onSetDebugLevel(0, 113, 0, &command, 0);
    const auto lines = taps();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(utf8(lines[0].text),
                                 std::regex(R"(INF:ipcmsg: Setting Debug Level to 2 @util/log/DiagnosticLogger\.cpp:\d+)")))
        << utf8(lines[0].text);
    EXPECT_EQ(Logger::verboseLevel(), 2);

    // Without the codec a stray command changes nothing.
    Logger::setDebugLevelDecoder(nullptr);
    ReportCapture capture;
    logger->onSetDebugLevel(0, 113, 0, &command, 0);
    EXPECT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(Logger::verboseLevel(), 2);
}

TEST_F(DiagnosticLoggerTest, DebugTextLevelsAndContext)
{
    // The mark comes from the level, and a level outside 1 to 4 gets none but is still logged.
    // Only the level 1 text is logged at 3; the others are logged at 1.
    struct Case {
        int level;
        const char* mark;
        int loggedAt;
    } cases[] = {{1, "ERR:", 3}, {2, "WRN:", 1}, {3, "INF:", 1}, {4, "DBG:", 1}, {0, "", 1}, {5, "", 1}};
    for (const Case& c : cases)
        Logger::debugText(nullptr, nullptr, c.level, "text", 12, "src/file.cpp");
    auto lines = taps();
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(utf8(lines[i].text), std::string(cases[i].mark) + "text @src/file.cpp:12");
        EXPECT_EQ(lines[i].level, cases[i].loggedAt);
    }

    const DiagnosticDebugContext ctx{nullptr, nullptr, u"10.1.1.1", u"cam1"};
    Logger::debugText(&ctx, u"tag", 3, "t", 1, "f");
    // Only kDetail adds the context to the text: the call before this line prints just the tag,
    // the same call after it puts stream and client in front. Parts that are null are left out
    // together with their labels, as the clientOnly call shows.
    Logger::setFilterFlags(Logger::kDetail);
    Logger::debugText(&ctx, u"tag", 3, "t", 1, "f");
    const DiagnosticDebugContext clientOnly{nullptr, nullptr, u"10.1.1.1", nullptr};
    Logger::debugText(&clientOnly, nullptr, 3, "t", 1, "f");
    lines = taps();
    EXPECT_EQ(utf8(lines[lines.size() - 3].text), "INF:tag: t @f:1");
    EXPECT_EQ(utf8(lines[lines.size() - 2].text), "INF:Strm:cam1 CIP:10.1.1.1 tag: t @f:1");
    EXPECT_EQ(utf8(lines[lines.size() - 1].text), "INF:CIP:10.1.1.1 t @f:1");
}

TEST_F(DiagnosticLoggerTest, SinkRules)
{
    // The test holds its own pointers, so a sink can still be inspected after the logger has let
    // it go.
    ArPtr<CaptureSink> a(new CaptureSink), b(new CaptureSink);
    const int ia = addSink(DiagnosticLoggerSinkPtr(a.get()));
    const int ib = addSink(DiagnosticLoggerSinkPtr(b.get()));
    EXPECT_EQ(ib, ia + 1);
    EXPECT_TRUE(a->isActive());
    logger->removeSink(ia);
    EXPECT_FALSE(a->isActive());
    EXPECT_EQ(addSink(DiagnosticLoggerSinkPtr(new CaptureSink)), ib + 1); // the vector kept its size
    logger->removeSink(-1);
    logger->removeSink(100000);

    InformationMessage m(258, msgid::kText, ArString(u"to sinks"));
    logger->log(m, 2);
    EXPECT_TRUE(a->writes().empty());
    ASSERT_EQ(b->writes().size(), 1u);
    EXPECT_EQ(b->writes()[0].text, u"to sinks");
    EXPECT_EQ(b->writes()[0].path, u"");
    EXPECT_EQ(b->writes()[0].level, 2);

    const ArString path(u"/app/inst/x/y");
    // setSink returns the sink that the path had before: none at first, then a, then b. An empty
    // pointer clears the path and leaves the removed sink inactive.
    EXPECT_FALSE(logger->setSink(path, DiagnosticLoggerSinkPtr(a.get())));
    EXPECT_TRUE(a->isActive());
    EXPECT_EQ(logger->setSink(path, DiagnosticLoggerSinkPtr(b.get())).get(), a.get());
    EXPECT_EQ(logger->setSink(path, DiagnosticLoggerSinkPtr()).get(), b.get());
    EXPECT_FALSE(b->isActive());
}

TEST_F(DiagnosticLoggerTest, LogByPathFindsTheSinkOfThePathOrItsApplicationKey)
{
    ArPtr<CaptureSink> exact(new CaptureSink), bare(new CaptureSink), four(new CaptureSink), five(new CaptureSink);
    logger->setSink(ArString(u"/exact/path"), DiagnosticLoggerSinkPtr(exact.get()));
    logger->setSink(ArString(u"logs/application/?"), DiagnosticLoggerSinkPtr(bare.get()));
    logger->setSink(ArString(u"/a/b/c/logs/application/?"), DiagnosticLoggerSinkPtr(four.get()));
    logger->setSink(ArString(u"/p/q/r/logs/application/?"), DiagnosticLoggerSinkPtr(five.get()));
    const ArString logged(u"/p/q/r/s/t");
    // Only the log for this one path is opened, so of the four messages below just the last has a
    // log to go to.
    openAdaptorLog(logged);
    InformationMessage m(258, msgid::kText, ArString(u"line"));
    // A path with its own sink uses it. Otherwise the key is logs/application/?, preceded by the
    // path up to its fourth slash if it has that many: /p/q/r/s/t is cut to /p/q/r/ and finds the
    // sink five. Each sink counts one write, so no message reaches two of them.
    logger->logByPath(ArString(u"/exact/path"), m, 3);
    logger->logByPath(ArString(u"/x/y/z"), m, 3);     // three "/": the bare key
    logger->logByPath(ArString(u"/a/b/c/"), m, 3);    // four: the whole path and the key
    logger->logByPath(ArString(u"/p/q/r/s/t"), m, 3); // five: cut after the fourth
    EXPECT_EQ(exact->writes().size(), 1u);
    EXPECT_EQ(bare->writes().size(), 1u);
    EXPECT_EQ(four->writes().size(), 1u);
    ASSERT_EQ(five->writes().size(), 1u);
    EXPECT_EQ(five->writes()[0].path, u"/p/q/r/s/t");
    // The log service gets each by its path: only the open log of that exact name takes it,
    // the diagnostic log none.
    EXPECT_TRUE(taps().empty());
    const auto lines = adaptorTaps(logged);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, u"line");
    EXPECT_EQ(lines[0].level, 3);
    for (const char16_t* p : {u"/exact/path", u"logs/application/?", u"/a/b/c/logs/application/?", u"/p/q/r/logs/application/?"})
        logger->setSink(ArString(p), DiagnosticLoggerSinkPtr());
}

TEST_F(DiagnosticLoggerTest, ConsoleEcho)
{
    // A text of up to 2048 units is echoed whole, and one of 2049 is cut to 2047. The letter e is
    // one byte in UTF-8, so units and bytes agree, and the 1 added below is the newline.
    struct Case {
        int units;
        size_t echoed;
    } cases[] = {{2047, 2047}, {2048, 2048}, {2049, 2047}};
    Logger::setConsoleEcho(true);
    for (const Case& c : cases) {
        StderrCapture err;
        const std::u16string text(static_cast<size_t>(c.units), u'e');
        InformationMessage m(258, msgid::kText, ArString(text.c_str()));
        logger->logByPath(ArString(u"/a"), m, 1);
        EXPECT_EQ(err.text().size(), c.echoed + 1) << c.units;
    }
    {
        StderrCapture err;
        // Each control character, including the escape and 0x7F, turns into one space, while
        // U+00E9 is kept and comes out as two UTF-8 bytes.
        InformationMessage m(258, msgid::kText, ArString(u"a\rb\nc\td\x1b[31m\x7f\u00e9"));
        logger->log(m, 1);
        InformationMessage empty(258, msgid::kText, ArString());
        logger->log(empty, 1);
        EXPECT_EQ(err.text(), "a b c d [31m \xc3\xa9\n");
    }
    {
        StderrCapture err;
        Logger::trace(u"trace %d", 7);
        EXPECT_EQ(err.text(), "trace 7\n");
    }
    const auto lines = taps();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, u"trace 7");
    EXPECT_EQ(lines.back().level, 4);
    EXPECT_EQ(lines.back().category, 0);
    EXPECT_EQ(lines.back().id, 0u);
    // The sink gets the text unchanged; in the log line a line break would forge a record.
    ArPtr<CaptureSink> sink(new CaptureSink);
    addSink(DiagnosticLoggerSinkPtr(sink.get()));
    InformationMessage raw(258, msgid::kText, ArString(u"x\ny"));
    {
        StderrCapture err;
        logger->log(raw, 1);
    }
    EXPECT_EQ(sink->writes().back().text, u"x\ny");
    EXPECT_EQ(taps().back().text, u"x y");

    Logger::setConsoleEcho(false);
    // With the echo off, trace reaches neither stderr nor the log, so the line count is taken
    // before the call and must not change.
    const size_t before = taps().size();
    StderrCapture err;
    Logger::trace(u"silent %d", 1);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(taps().size(), before);
}

// One log reaches the sinks before the console and the log service.
StderrCapture* g_err = nullptr;
// Stays 0 if the hook never ran or if it found output already, so one comparison covers both.
std::atomic<int> g_order{0};
void sinkSeesNoEcho()
{
    // The hook takes no arguments, so the capture reaches it through g_err; null means that no
    // test is waiting for its finding.
    if (g_err && g_err->text().empty() && LoggerTest::taps().empty())
        g_order = 1;
}

TEST_F(DiagnosticLoggerTest, SinksThenEchoAndLogService)
{
    ArPtr<CaptureSink> sink(new CaptureSink);
    sink->onWrite = &sinkSeesNoEcho;
    addSink(DiagnosticLoggerSinkPtr(sink.get()));
    Logger::setConsoleEcho(true);
    StderrCapture err;
    g_err = &err;
    g_order = 0;
    InformationMessage m(258, msgid::kText, ArString(u"ordered"));
    logger->log(m, 1);
    g_err = nullptr;
    EXPECT_EQ(g_order.load(), 1);
    EXPECT_EQ(err.text(), "ordered\n");
    ASSERT_EQ(taps().size(), 1u);
    EXPECT_EQ(taps()[0].text, u"ordered");
}

// The log service is reached only through what is installed: the process's own from the start,
// another one once swapped in, and nothing (no crash, switches off) with none.
TEST_F(DiagnosticLoggerTest, LogServiceIsTheInstalledOne)
{
    struct Recorder : DiagnosticLogService {
        std::vector<std::u16string> lines;
        void logDiagnostic(const ArString& text, int, int, uint32_t) override
        {
            lines.emplace_back(text.c_str(), static_cast<size_t>(text.length()));
        }
    } recorder;
    EXPECT_EQ(&logger->logService(), static_cast<DiagnosticLogService*>(&QrvLogger::process()));

    DiagnosticLogService* const was = Logger::installLogService(&recorder);
    EXPECT_EQ(was, static_cast<DiagnosticLogService*>(&QrvLogger::process()));
    InformationMessage first(258, msgid::kText, ArString(u"to the recorder"));
    logger->log(first, 1);
    // Each install returns the service it replaces: the recorder here, and null below when the
    // process's own is put back.
    EXPECT_EQ(Logger::installLogService(nullptr), &recorder);
    InformationMessage second(258, msgid::kText, ArString(u"to nobody"));
    logger->log(second, 1);
    EXPECT_FALSE(logger->isAccessLogging());
    // The comparisons up to this line are EXPECT and not ASSERT, so a failed one does not skip
    // putting the old service back.
    EXPECT_EQ(Logger::installLogService(was), nullptr);

    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_NE(recorder.lines[0].find(u"to the recorder"), std::u16string::npos);
}

TEST_F(DiagnosticLoggerTest, FailedChecksReachTheLogAsMessages)
{
    ArPtr<CaptureSink> sink(new CaptureSink);
    addSink(DiagnosticLoggerSinkPtr(sink.get()));
    // The check must stay on the line right after this one, because its message contains its own
    // line number.
    const int line = __LINE__ + 1;
    AR_CHECK_FAILED();
    ASSERT_EQ(sink->writes().size(), 1u);
    EXPECT_EQ(utf8(sink->writes()[0].text),
              "Internal check failed at tests/util/log/DiagnosticLogger_test.cpp:" + std::to_string(line) + ".");
    EXPECT_EQ(sink->writes()[0].level, 3);
    EXPECT_TRUE(systemLog.records().empty()); // a check is logged, not reported
    EXPECT_EQ(taps().back().id, msgid::kInternalCheckFailed);

    try {
        // Reaching the line after this one means that nothing was thrown. The sink's second entry
        // must match the exception's text, so the same message is both logged and thrown.
        AR_CHECK_THROW(false);
        ADD_FAILURE();
    } catch (const ArException& e) {
        ASSERT_EQ(sink->writes().size(), 2u);
        EXPECT_EQ(sink->writes()[1].text, e.message().c_str());
        EXPECT_EQ(taps().back().id, msgid::kInternalCheckFailedThrowing);
    }
}

TEST_F(DiagnosticLoggerTest, ThreadsLogAndChangeSettingsAtOnce)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Even threads change settings, odd ones log and query. Only t is captured, so the logger
        // comes from instance() and not from the fixture.
        threads.emplace_back([t] {
            const DiagnosticDebugContext ctx{u"a", u"b", u"c", u"d"};
            for (int i = 0; i < 300; ++i) {
                if (t % 2 == 0) {
                    Logger::setVerboseLevel(1 + i % 2, i % 3 == 0, i % 2 ? u"x" : u"y");
                    Logger::setContextFilter(ctx);
                } else {
                    InformationMessage m(258, msgid::kText, ArString(u"busy"));
                    NTEventLogger::instance()->log(m, 1);
                    Logger::isEnabled(&ctx, u"x", 2);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // No result is compared, since the settings at a given moment depend on timing; the test shows
    // that all threads finish.
    SUCCEED();
}

} // namespace
