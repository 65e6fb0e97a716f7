// LoggerFixture: captures what the process logger hands on (system-log records, the lines its
// log service queued, sink writes, stderr) and puts every process-wide setting back.
//
// The process logger's service gets a diagnostic log (and, on request, adaptor logs) in a
// temporary folder; its writer never runs in these tests, so the lines stay queued and are read
// back from there.
#pragma once

#include "tests/util/core/ConfigTestFolder.h"
#include "util/core/ArReport.h"
#include "util/log/DiagnosticLogger.h"
#include "util/log/ISystemLog.h"
#include "util/log/NTEventLogger.h"
#include "util/logsvc/QrvLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

class CaptureSystemLog : public ISystemLog {
public:
    struct Record {
        int priority;
        std::string text;
    };
    void write(int priority, const char* record) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_records.push_back(Record{priority, record});
    }
    std::vector<Record> records()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

// One line the log service queued: the status mark and the text of a diagnostic line.
struct TapLine {
    bool hasName;
    std::u16string name, text;
    int level, category;
    uint32_t id;
};

// Cuts a queued diagnostic line (date, time, pid, "(m)CCCNNNN", text, "-", terminator) into
// its parts; false for header lines and anything else.
inline bool parseTapLine(const ArString& line, TapLine& out)
{
    std::u16string s(line.c_str());
    if (s.empty() || s[0] == u'#')
        return false;
    size_t at = 0;
    for (int tab = 0; tab < 3; ++tab) {
        at = s.find(u'\t', at);
        if (at == std::u16string::npos)
            return false;
        ++at;
    }
    const size_t statusEnd = s.find(u'\t', at);
    const size_t end = s.rfind(u"\t-");
    if (statusEnd == std::u16string::npos || end == std::u16string::npos || end < statusEnd ||
        statusEnd - at < 3 + 3 + 1)
        return false;
    static const std::u16string kMarks = u"_iweds";
    const size_t mark = kMarks.find(s[at + 1]);
    out.level = mark == std::u16string::npos || mark == 0 ? 0 : static_cast<int>(mark);
    out.category = std::stoi(ArString(s.substr(at + 3, 3).c_str()).toUTF8().c_str());
    out.id = static_cast<uint32_t>(
        std::stol(ArString(s.substr(at + 6, statusEnd - at - 6).c_str()).toUTF8().c_str()));
    out.text = s.substr(statusEnd + 1, end - statusEnd - 1);
    return true;
}

class CaptureSink : public DiagnosticLoggerSink {
public:
    struct Write {
        std::u16string path, text;
        int level;
    };
    void write(const ArString& path, const ArString& text, int level) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_writes.push_back(Write{path.c_str(), text.c_str(), level});
        if (onWrite)
            onWrite();
    }
    std::vector<Write> writes()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_writes;
    }
    void (*onWrite)() = nullptr;

private:
    std::mutex m_mutex;
    std::vector<Write> m_writes;
};

class LoggerTest : public ::testing::Test {
public:
    // The diagnostic lines the log service queued since the test began, in order.
    static std::vector<TapLine> taps() { return linesOf(ArString(u"_diagnostic"), diagnosticBaseline()); }
    // Forgets the lines queued so far: taps() then starts from here.
    static void resetTaps()
    {
        diagnosticBaseline() =
            QrvLogger::process().queuedLinesForTest(ArString(u"_diagnostic")).size();
    }

protected:
    void SetUp() override
    {
        logger = NTEventLogger::instance();
        m_previousLog = NTEventLogger::setSystemLog(&systemLog);
        m_previousLevel = DiagnosticLogger::verboseLevel();
        QrvLogger& service = QrvLogger::process();
        if (!service.logForTest(ArString(u"_diagnostic")))
            service.openDiagnosticLog(ArString(u"test"), folder().folder());
        diagnosticBaseline() = service.queuedLinesForTest(ArString(u"_diagnostic")).size();
    }
    void TearDown() override
    {
        NTEventLogger::setSystemLog(m_previousLog);
        DiagnosticLogger::setConsoleEcho(false);
        logger->setSystemLogging(true);
        DiagnosticLogger::resetFilters();
        DiagnosticLogger::setLevel(m_previousLevel);
        DiagnosticLogger::setDebugLevelDecoder(nullptr);
        for (int index : m_sinks)
            logger->removeSink(index);
    }

    int addSink(const DiagnosticLoggerSinkPtr& sink)
    {
        const int index = logger->addSink(sink);
        m_sinks.push_back(index);
        return index;
    }

    // Opens an application log of that name in the process logger's service (its lines are
    // then read with adaptorTaps).
    void openAdaptorLog(const ArString& name)
    {
        QrvLogger& service = QrvLogger::process();
        service.openApplicationLog(name, folder().folder());
        m_adaptorBaselines[name] = service.queuedLinesForTest(name).size();
    }
    std::vector<TapLine> adaptorTaps(const ArString& name)
    {
        std::vector<TapLine> lines = linesOf(name, m_adaptorBaselines[name]);
        for (TapLine& line : lines) {
            line.hasName = true;
            line.name = name.c_str();
        }
        return lines;
    }

    NTEventLogger* logger = nullptr;
    CaptureSystemLog systemLog;

private:
    // Made once per process: Logger.xml puts the diagnostic and application logs below it.
    static ConfigTestFolder& folder()
    {
        static ConfigTestFolder* const made = [] {
            auto* f = new ConfigTestFolder();
            f->write("Logger.xml", "<Logger><Diagnostic><Directory>" + f->at("logs") +
                                       "</Directory></Diagnostic><Application><Directory>" + f->at("apps") +
                                       "</Directory></Application></Logger>\n");
            return f;
        }();
        static const struct Remover {
            ~Remover() { delete made; }
        } remover;
        return *made;
    }
    static size_t& diagnosticBaseline()
    {
        static size_t baseline = 0;
        return baseline;
    }
    static std::vector<TapLine> linesOf(const ArString& key, size_t baseline)
    {
        const std::vector<ArString> queued = QrvLogger::process().queuedLinesForTest(key);
        std::vector<TapLine> lines;
        for (size_t i = baseline; i < queued.size(); ++i) {
            TapLine line{false, u"", u"", 0, 0, 0};
            if (parseTapLine(queued[i], line))
                lines.push_back(line);
        }
        return lines;
    }

    ISystemLog* m_previousLog = nullptr;
    int m_previousLevel = 1;
    std::vector<int> m_sinks;
    std::map<ArString, size_t> m_adaptorBaselines;
};

// Redirects stderr into a temporary file for its scope; text() reads what was written.
class StderrCapture {
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(m_file);
    }
    std::string text()
    {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        std::rewind(m_file);
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, m_file)) > 0)
            out.append(buf, n);
        return out;
    }
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
        }
    }

private:
    FILE* m_file;
    int m_saved = -1;
};
