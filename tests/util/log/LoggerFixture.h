// LoggerFixture: captures what the process logger hands on (system-log records, log-service
// lines through the test tap, sink writes, stderr) and puts every process-wide setting back.
#pragma once

#include "util/core/ArReport.h"
#include "util/log/DiagnosticLogger.h"
#include "util/log/ISystemLog.h"
#include "util/log/NTEventLogger.h"
#include "util/log/QrvLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// One line the log service received.
struct TapLine {
    bool hasName;
    std::u16string name, text;
    int level, category;
    uint32_t id;
};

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
    // What the log service received, in order.
    static std::vector<TapLine> taps()
    {
        std::lock_guard<std::mutex> g(tapMutex());
        return tapLines();
    }

protected:
    void SetUp() override
    {
        logger = NTEventLogger::instance();
        m_previousLog = NTEventLogger::setSystemLog(&systemLog);
        m_previousLevel = DiagnosticLogger::verboseLevel();
        tapLines().clear();
        QrvLogger::setTestTap(&tap);
    }
    void TearDown() override
    {
        QrvLogger::setTestTap(nullptr);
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

    static std::vector<TapLine>& tapLines()
    {
        static std::vector<TapLine> lines;
        return lines;
    }
    static std::mutex& tapMutex()
    {
        static std::mutex m;
        return m;
    }
    static void tap(const ArString* name, const ArString& text, int level, int category, uint32_t id)
    {
        std::lock_guard<std::mutex> g(tapMutex());
        tapLines().push_back(TapLine{name != nullptr, name ? name->c_str() : u"", text.c_str(), level, category, id});
    }
    NTEventLogger* logger = nullptr;
    CaptureSystemLog systemLog;

private:
    ISystemLog* m_previousLog = nullptr;
    int m_previousLevel = 1;
    std::vector<int> m_sinks;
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
