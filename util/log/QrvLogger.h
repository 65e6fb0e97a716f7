// QrvLogger: the log-file service embedded in the process logger.
//
// Stand-in until the log service is built: the settings are plain stores and reads with the
// service's initial values, the opening operations remember what was opened, and records are
// dropped (a test tap sees them first). start and stop return at once.
#pragma once

#include "util/core/ArString.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

class QrvLogger {
public:
    QrvLogger() = default;
    QrvLogger(const QrvLogger&) = delete;
    QrvLogger& operator=(const QrvLogger&) = delete;
    virtual ~QrvLogger() = default;

    virtual void start();
    virtual void stop();
    bool isRunning() const { return m_running.load(); }

    virtual void setAuthEventLogging(bool on) { m_authEvent = on; }
    virtual bool isAuthEventLogging() const { return m_authEvent; }
    virtual void setAuthMessageLogging(bool on) { m_authMessage = on; }
    virtual bool isAuthMessageLogging() const { return m_authMessage; }
    virtual void setFileIOLogging(bool on) { m_fileIO = on; }
    virtual bool isFileIOLogging() const { return m_fileIO; }
    virtual void setAccessLogging(bool on) { m_access = on; }
    virtual bool isAccessLogging() const { return m_access; }
    virtual void setDiagnosticLogging(bool on) { m_diagnostic = on; }
    virtual bool isDiagnosticLogging() const { return m_diagnostic; }
    virtual void setApplicationLogging(bool on) { m_application = on; }
    virtual bool isApplicationLogging() const { return m_application; }
    virtual void setUseUTC(bool on) { m_utc = on; }
    virtual bool useUTC() const { return m_utc; }
    virtual void setLineTerminator(const ArString& terminator);
    virtual ArString lineTerminator() const;
    virtual void setAccessLogMode(int32_t mode) { m_accessLogMode = mode; }
    virtual int32_t accessLogMode() const { return m_accessLogMode; }

    virtual void openAuthEventLog(const ArString& folder);
    virtual void openAuthMessageLog(const ArString& name, const ArString& folder);
    virtual void openFileIOLog(const ArString& name, const ArString& folder);
    virtual void openAccessLog(const ArString& name, const ArString& folder);
    virtual void configureServerWide(const ArString& folder);
    virtual void openDiagnosticLog(const ArString& name, const ArString& folder);
    virtual void openApplicationLog(const ArString& name, const ArString& folder);

    virtual void logDiagnostic(const ArString& text, int level, int category, uint32_t id);
    virtual void logAdaptor(const ArString& name, const ArString& text, int level, int category, uint32_t id);

    virtual bool quoteField(ArString& field, bool force);
    virtual bool escapeField(ArString& field);

    // Values of 0 or below store 5000.
    virtual void setUpdateInterval(int32_t& milliseconds);
    virtual void setRetryNumber(int32_t n) { m_retryNumber = n; }
    virtual void setRetrySleep(int32_t milliseconds) { m_retrySleep = milliseconds; }
    virtual void setRecordsNumber(int32_t n) { m_recordsNumber = n; }
    virtual void setMerge(bool on) { m_merge = on; }

    // The folder of the diagnostic log (empty until one was opened).
    void getDiagnosticLogDirectory(ArString& out) const;

    // Read-only views for tests.
    int32_t updateInterval() const { return m_updateInterval; }
    int32_t retryNumber() const { return m_retryNumber; }
    int32_t retrySleep() const { return m_retrySleep; }
    int32_t recordsNumber() const { return m_recordsNumber; }
    bool merge() const { return m_merge; }
    struct Opened {
        ArString operation, name, folder;
    };
    std::vector<Opened> openedLogs() const;

    // Sees every record before it is dropped: the log name (null for diagnostic lines), text,
    // level, category and message id. Null (the default) removes the tap.
    using TestTap = void (*)(const ArString* name, const ArString& text, int level, int category,
                             uint32_t id);
    static void setTestTap(TestTap tap);

private:
    void remember(const char16_t* operation, const ArString& name, const ArString& folder);

    std::atomic<bool> m_authEvent{true}, m_authMessage{true}, m_fileIO{true}, m_access{true},
        m_diagnostic{true}, m_application{true}, m_utc{false}, m_merge{false}, m_running{false};
    std::atomic<int32_t> m_accessLogMode{0}, m_updateInterval{5000}, m_retryNumber{0}, m_retrySleep{100},
        m_recordsNumber{-1};
    mutable ArThreadOnlyMutex m_lock{true}; // guards the texts below
    ArString m_lineTerminator{u"\r\n"};
    ArString m_diagnosticFolder;
    std::vector<Opened> m_opened;
};
