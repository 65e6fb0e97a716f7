// QrvLogger: the log-file service of the process, installed in the process logger (as its
// DiagnosticLogService) by each program's entry before anything logs.
//
// It keeps the open logs (each a QrvLogConfig) by name, takes records from any thread, has each
// one formatted at once on the caller's thread into its log's queue, and marks the log pending.
// One writer thread (QrvLogWriter, running passes of this service) takes the pending logs and
// writes their batches to the files and log servers, at most every update interval unless a
// log's queue grows beyond its MaxQueueSize or an auth event arrives.
//
// The server-wide log is the server's access log and the template of every other log: a log
// opened for the first time is a copy of it that then reads its own section of Logger.xml. The
// UTC flag and the line terminator are copied into a log when it is opened, so they are set
// before the opening calls, and start comes after them.
//
// Entry points work in every state: before start, after stop and when the writer could not be
// started they still queue lines, which nothing writes. A record for a log that is not open,
// for a switched-off entry point or for a log whose MaxSize is 0 is dropped without a message.
//
// Locks: the queue lock (owned by the writer) guards the log table and the pending sets; it is
// always given up before a log's own lock is taken, and no thread waits for a log's
// inter-process mutex while it holds either.
#pragma once

#include "util/core/ArString.h"
#include "util/log/DiagnosticLogService.h"
#include "util/logsvc/QrvLogConfig.h"
#include "util/logsvc/QrvLogConstants.h"
#include "util/logsvc/QrvLogWriter.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

class IQrvLogRecord;

class QrvLogger : public DiagnosticLogService, public QrvLogConstants, private IQrvLogPass {
public:
    // All six switches on, local time, CR LF, the server-wide log with its defaults, no other
    // log, no writer.
    QrvLogger();
    // The process's one service; never destroyed: threads log until the very end.
    static QrvLogger& process();
    // Installs process() in the process logger and answers it.
    static QrvLogger& install();
    QrvLogger(const QrvLogger&) = delete;
    QrvLogger& operator=(const QrvLogger&) = delete;
    // Does not stop the writer: the owner calls stop first.
    ~QrvLogger() override;

    // Starts the writer thread. When no thread can be made, the error msgid::kThreadNotCreated
    // (category 263, "QrvLogger::start") is reported and records keep being queued.
    void start() override;
    // Ends the writer: it makes one more pass and drains what is pending (every record whose
    // entry point returned before this call is written). Returns when the writer has ended or
    // after about 60 s; at once when no writer runs. Not restartable.
    void stop() override;
    bool isRunning() const { return m_writer.isRunning(); }

    // ---- switches and settings: plain stores and reads ----
    void setAuthEventLogging(bool on) override { m_authEvent = on; }
    bool isAuthEventLogging() const override { return m_authEvent; }
    void setAuthMessageLogging(bool on) override { m_authMessage = on; }
    bool isAuthMessageLogging() const override { return m_authMessage; }
    void setFileIOLogging(bool on) override { m_fileIO = on; }
    bool isFileIOLogging() const override { return m_fileIO; }
    void setAccessLogging(bool on) override { m_access = on; }
    bool isAccessLogging() const override { return m_access; }
    void setDiagnosticLogging(bool on) override { m_diagnostic = on; }
    bool isDiagnosticLogging() const override { return m_diagnostic; }
    void setApplicationLogging(bool on) override { m_application = on; }
    bool isApplicationLogging() const override { return m_application; }
    // Copied into a log when it is opened; later changes do not reach open logs.
    void setUseUTC(bool on) override { m_utc = on; }
    bool useUTC() const override { return m_utc; }
    void setLineTerminator(const ArString& terminator) override;
    ArString lineTerminator() const override;
    // 1 routes access records to the named access log of the record's virtual host.
    void setAccessLogMode(int32_t mode) override { m_accessLogMode = mode; }
    int32_t accessLogMode() const override { return m_accessLogMode; }

    // ---- opening: each takes the folder of Logger.xml; an empty folder closes the log (its
    // pending lines are still written once) ----
    // "_authEvent", section AuthEvent, mutex "_auth_log_mtx".
    void openAuthEventLog(const ArString& folder) override;
    // Section AuthMessage, no mutex.
    void openAuthMessageLog(const ArString& name, const ArString& folder) override;
    // Section FileIO, no mutex.
    void openFileIOLog(const ArString& name, const ArString& folder) override;
    // Section Access, mutex name + "_log_mtx", in its own subfolder of the Directory.
    void openAccessLog(const ArString& name, const ArString& folder) override;
    // Reads the Access section into the server-wide log itself (mutex "_server_wide_log_mtx").
    void configureServerWide(const ArString& folder) override;
    // "_diagnostic" whatever the name; files named after `name`; an inter-process mutex
    // "_<name>_log_mtx" only for "core" and "edge" (ignoring case). A second call re-reads
    // the same log under the new name.
    void openDiagnosticLog(const ArString& name, const ArString& folder) override;
    // Section Application, in the folder made of the name's parts behind its third "/" (each
    // part a plain file name, joined with "/"); an empty such text is a failed check and the
    // log stays in its Directory. A log already open is left as it is.
    void openApplicationLog(const ArString& name, const ArString& folder) override;

    // ---- record entry points (any thread) ----
    // To "_authEvent"; wakes the writer after every record.
    void logAuthEvent(int event, IQrvLogRecord& record, int value, int64_t a1, int64_t a2,
                      int64_t a3) override;
    // To the server-wide log, or in access-log mode 1 to the open log named by the record's
    // x-vhost. Nothing at all when the server-wide log is off (MaxSize 0).
    void logAccess(int event, IQrvLogRecord& record, int value) override;
    // One diagnostic line to "_diagnostic".
    void logDiagnostic(const ArString& text, int level, int category, uint32_t id) override;
    // One diagnostic line to the log of that exact name; the switch is chosen ignoring case
    // ("AuthAdaptor", "FileAdaptor", else Application).
    void logAdaptor(const ArString& name, const ArString& text, int level, int category,
                    uint32_t id) override;

    // ---- field rules, from the server-wide log's switches and delimiter ----
    // Escapes inner quotes always; encloses the field in quotes when it needs them (or `force`)
    // and QuoteFields is on; true then.
    bool quoteField(ArString& field, bool force) override;
    // %-escapes the field (ArString::urlEncode) when EscapeFields is on; true then.
    bool escapeField(ArString& field) override;

    // Values of 0 or below store 5000.
    void setUpdateInterval(int32_t& milliseconds) override;
    void setRetryNumber(int32_t n) override { m_retryNumber = n; }
    void setRetrySleep(int32_t milliseconds) override { m_retrySleep = milliseconds; }
    // The batch size at which an unwritable log is reported; negative: never.
    void setRecordsNumber(int32_t n) override { m_recordsNumber = n; }
    // Keeps every log that ever queued lines in the writer's passes.
    void setMerge(bool on) override { m_merge = on; }

    // The diagnostic log's folder; enters a copy of the server-wide log as "_diagnostic" when
    // none is open.
    void getDiagnosticLogDirectory(ArString& out) override;

    int32_t updateInterval() const { return m_updateInterval; }
    int32_t retryNumber() const { return m_retryNumber; }
    int32_t retrySleep() const { return m_retrySleep; }
    int32_t recordsNumber() const { return m_recordsNumber; }
    bool merge() const { return m_merge; }

    // ---- test-only ----
    // The lines queued (not yet taken by the writer) in the log of that key ("_diagnostic",
    // "_authEvent" or a name; empty for the server-wide log); empty when it is not open.
    std::vector<ArString> queuedLinesForTest(const ArString& key);
    // The log of that key, or null; the server-wide log for an empty key.
    QrvLogConfigPtr logForTest(const ArString& key);
    // Passes the writer has finished; what a pass did is visible once the count moved on.
    int64_t passesForTest() const { return m_passes.load(); }
    void setStopBoundForTest(int milliseconds) { m_writer.setStopBoundForTest(milliseconds); }
    // A pass that blocks (for stop's bound), called at the start of every pass while set.
    void setPassHookForTest(void (*hook)(void*), void* argument);

private:
    struct AddressOrder {
        bool operator()(const QrvLogConfigPtr& a, const QrvLogConfigPtr& b) const
        {
            return a.get() < b.get();
        }
    };
    using PendingSet = std::set<QrvLogConfigPtr, AddressOrder>;

    // IQrvLogPass, on the writer thread.
    void writePass() override;
    bool hasPendingLocked() override;

    // Steps 1-3 of every opening: the log of `key` (made from the server-wide one when new),
    // with the service's time zone and terminator; null when `folder` is empty (closed).
    QrvLogConfigPtr openEntry(const ArString& key, const ArString& folder);
    // Copies the service's time zone and line terminator into the log.
    void applyServiceSettings(QrvLogConfig& log);
    // The open log of `key`, unless it is switched off (MaxSize 0); null otherwise.
    QrvLogConfigPtr findLog(const ArString& key);
    // Marks the log pending and wakes the writer when asked.
    void markPending(const QrvLogConfigPtr& log, bool wake);
    // The five-minute re-check of the logs of the writing set.
    void recheck();

    mutable QrvLogWriter m_writer; // owns the queue lock
    std::atomic<bool> m_authEvent{true}, m_authMessage{true}, m_fileIO{true}, m_access{true},
        m_diagnostic{true}, m_application{true}, m_utc{false}, m_merge{false};
    std::atomic<int32_t> m_accessLogMode{0}, m_updateInterval{5000}, m_retryNumber{0}, m_retrySleep{100},
        m_recordsNumber{-1};
    // Made with the service and never replaced; its settings change only while configuring.
    const QrvLogConfigPtr m_serverWide;
    // Under the queue lock.
    std::map<ArString, QrvLogConfigPtr> m_logs;
    PendingSet m_pendingA, m_pendingB;
    PendingSet* m_current;
    PendingSet* m_writing; // touched between exchanges by the writer only
    ArString m_lineTerminator;
    // Writer thread only (set before it starts).
    double m_lastRecheck = 0;
    std::atomic<int64_t> m_passes{0};
    std::atomic<void (*)(void*)> m_passHook{nullptr};
    std::atomic<void*> m_passHookArgument{nullptr};
};
