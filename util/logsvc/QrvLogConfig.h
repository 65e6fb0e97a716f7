// QrvLogConfig: one log of the log service: its settings, read from one section of Logger.xml,
// and the running state that the record formats, the file writer and the remote log server
// keep for it.
//
// The service holds a server-wide log, made with the defaults, which is the server's access
// log and the template of every other log: a new log is a copy of it (settings taken over,
// running state fresh) that then reads its own section. Reading a section again keeps the
// values of missing keys, except Rename, which falls back to true.
//
// Six section readers, one per kind of log, each given the configuration folder (Logger.xml is
// read from there) and the name of the log's inter-process mutex (empty: none). Key words
// ("true", "utc", "gmt", "local", "Duration", "Daily", "Cron", "enable", "absolute") compare
// ignoring ASCII case; numbers are read as int32, clamped. Logger.xml is configuration and
// untrusted: directories are made only below the executable's folder or at an absolute path
// the file names, never through "..", and a log's name becomes one plain folder name.
//
// Locking: the log lock (logLock) guards the settings while a section is read and the running
// state that record writers and the writer thread share. Readers take it themselves; the
// getters do not, so a caller that reads settings another thread may be re-reading takes it.
// The copy constructor reads its source without the source's lock.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/core/ArTime.h"
#include "util/logsvc/QrvLogConstants.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

class ArProcessMutex;
class QrvLogServer;
class QrvLogFileName;
class IQrvLogRecord;

class QrvLogConfig : public ArObject, public QrvLogConstants {
public:
    // One queued line; header lines ("#Date:", "#Fields:") go to the file only.
    struct QueuedLine {
        ArString text;
        bool header;
    };
    // Lines queued for the file and the log server, with their count.
    struct LineList {
        std::list<QueuedLine> lines;
        int32_t count = 0;
    };
    // One piece of a parsed file-name pattern: a literal text, or a date part or the sequence
    // with its printf format.
    struct NamePiece {
        int32_t kind;
        ArString format;
    };

    // The defaults: directory "logs", pattern "access.[YYYYMMDDNN].log", MaxSize 10240 KiB,
    // Duration 1440 minutes, Daily at 00:00:00 today, History 5, Rename on, the default event
    // set and field list, tab delimiter, CR LF terminator, local time.
    QrvLogConfig();
    // A new log from the server-wide one: the settings are copied, the configuration tree is
    // shared, and the running state (lines, file names, sequence, rotation time, mutex, log
    // server, counters, header flags, MaxQueueSize, file output) starts fresh. Reads `other`
    // without its lock.
    QrvLogConfig(const QrvLogConfig& other);
    QrvLogConfig& operator=(const QrvLogConfig&) = delete;
    // Deletes the inter-process mutex and the log server.
    ~QrvLogConfig() override;

    // ---- section readers ----
    // Section "AuthEvent", state file "authEvent.rot", pattern from FileName. Reads Directory,
    // FileName, LogServer, Time, Rotation, Events, Fields, Delimiter, builds the fields line,
    // then QuoteFields and EscapeFields. A Logger.xml that is missing or malformed keeps every
    // setting. Then the pattern is parsed; a pattern the parser refuses is reported (warning
    // msgid::kConfigSymbolProblem, "syntax error in <pattern>") and the default access pieces
    // are used, the pattern text staying. Always true.
    bool readAuthEvent(const ArString& folder, const ArString& mutexName);
    // The same for section "Access" and state file "access.rot", with MaxQueueSize read after
    // Delimiter.
    bool readAccess(const ArString& folder, const ArString& mutexName);
    // Section "AuthMessage", state file "authMessage.rot", pattern "authMessage.[NN].log";
    // reads Time, Directory, Rotation, MaxQueueSize and LogServer, then builds the fields
    // line. The fixed field list (date, time, x-pid, x-status, x-ctx, x-comment) and an empty
    // event set are set first; delimiter, quoting, escaping and file output stay as the copy
    // brought them. False when Logger.xml cannot be loaded (after the fixed settings).
    bool readAuthMessage(const ArString& folder, const ArString& mutexName);
    // The same for section "FileIO", "fileio.rot", "fileio.[NN].log".
    bool readFileIO(const ArString& folder, const ArString& mutexName);
    // The same for section "Application", "application.rot", "application.[NN].log".
    bool readApplication(const ArString& folder, const ArString& mutexName);
    // The same for section "Diagnostic", name + ".rot", name + ".[NN].log", with LogServer read
    // from the section's child element named `name`.
    bool readDiagnostic(const ArString& name, const ArString& folder, const ArString& mutexName);

    // For a named access log, after readAccess: unless the section's Directory element has
    // path="absolute", the log's name (made one plain file name by
    // ArFileUtil::sanitizeFileName) becomes a subfolder of the directory, which is created. A
    // name that comes out empty, "." or ".." adds no subfolder.
    void applyAccessSubfolder(const ArConfigNodePtr& section, const ArString& name);
    // Deletes the log's inter-process mutex, if any, and makes a new ArProcessMutex of `name`.
    void setProcessMutex(const ArString& name);

    // ---- settings of the record formats, the events and fields and the file names ----
    // (Here they keep the log's values as they are; the line formats and the file writer give
    // them their work.)
    // The Fields key of the section into the field list.
    void readFields(const ArConfigNodePtr& section);
    // The Events key of the section into the event set.
    void readEvents(const ArConfigNodePtr& section);
    // The Delimiter key of the section into the delimiter.
    void readDelimiter(const ArConfigNodePtr& section);
    // Rebuilds the "#Fields: " line from the field list.
    void buildFieldsHeader();
    // Cuts `pattern` into name pieces and the sequence placeholder; false when it is refused.
    bool parseFileNamePattern(const ArString& pattern);
    // The pieces of "access.[YYYYMMDDNN].log".
    void setDefaultAccessPattern();
    // The parsed pattern, for building file names and date keys.
    QrvLogFileName fileName() const;

    // ---- record builders (any logging thread; each takes the log lock itself) ----
    // Queues one diagnostic line (date, time, pid, status mark, text, "-"), preceded by the
    // "#Date:" and "#Fields:" lines when the local day changed since the last line (and for the
    // first line of a new log). CR, LF and the delimiter in the text become blanks. An empty text
    // queues nothing. Returns the queued count.
    int addDiagnosticLine(const ArString& text, int level, int category, uint32_t id);
    // Queues one access record of `event` with the fields of the field list, asked from
    // `record` without the log lock. The header lines come first when due (a server start, a
    // vhost start in mode 1, a new day); a disabled event queues only those. Returns the count.
    int addAccessRecord(int mode, int event, IQrvLogRecord& record, int value);
    // The same for the authorisation-event log: headers with the first record and at an app
    // start; fields asked with getAuthField and the three values passed through.
    void addAuthEventRecord(int mode, int event, IQrvLogRecord& record, int value, int64_t a1, int64_t a2,
                            int64_t a3);
    // "#Date: " + today's date in the log's zone + the terminator.
    ArString dateLine() const;
    // The date and time texts of now (QrvLogClock) in the log's zone.
    void formatDateTime(ArString& date, ArString& time) const;
    // "UTC" for a UTC log, else the local zone's abbreviation.
    void timeZoneName(ArString& out) const;

    // ---- the file side (the writer thread; under the log's inter-process mutex) ----
    // Writes the queued lines: takes the queue list over, opens the file (rotating it when due),
    // writes every line to the file and every record line (not the header lines) to the log
    // server, and drops the batch. A batch whose
    // file writes failed is reported once (warning msgid::kText "Failed to write log file ..."),
    // until a batch is written whole again. True when the file could be opened.
    bool flush(int retryNumber, int retrySleepMs, int recordsNumber);
    // Finds the current file through the state file, ends it on a pattern or date-key change,
    // rotates it when due, opens it for appending and writes the header lines into a new or
    // empty file. The descriptor, or -1.
    int openForAppend(int retryNumber, int retrySleepMs);
    // The writer's periodic look at the log between batches, under its inter-process mutex:
    // opens its current file (rotating it when due, restarting a removed one) and closes it
    // again, or reports it as reportUnwritable does.
    void recheck(int retryNumber, int retrySleepMs, int recordsNumber);
    // A batch that could not be written: file output off switches the log off (MaxSize 0);
    // otherwise, when recordsNumber >= 0 and the batch holds at least that many lines, the
    // error msgid::kLogFileUnwritable is reported.
    void reportUnwritable(int recordsNumber);
    // The line to the file (all bytes) and, when `toServer`, to the log server. False when
    // either refused it.
    bool writeLine(int fd, const ArString& line, bool toServer);
    bool needsRotation(const ArTime& now, int64_t sizeKiB) const;
    // Ends the file at `path`, moves on to the next file and starts it; `path` becomes it.
    void rotate(ArString& path, const ArTime& now);
    void scheduleNextRotation(const ArTime& now);
    void writeStateFile(double nextRotation);
    void writeHeaders(int fd);

    // ---- settings (read without the log lock) ----
    bool utc() const { return m_utc; }
    // The opening operation sets the service's time-zone choice before the section is read.
    void setUtc(bool on) { m_utc = on; }
    const ArString& directory() const { return m_directory; }
    const ArString& fileNamePattern() const { return m_fileNamePattern; }
    // KiB; 0 switches the log off. Any thread: the writer switches a log off while callers read it.
    int64_t maxSize() const { return m_maxSize.load(std::memory_order_relaxed); }
    // Minutes.
    int32_t duration() const { return m_duration; }
    const ArTime& dailyTime() const { return m_dailyTime; }
    const ArString& cronText() const { return m_cronText; }
    int32_t history() const { return m_history; }
    bool rename() const { return m_rename; }
    int32_t scheduleKind() const { return m_scheduleKind; }
    const std::set<int32_t>& eventSet() const { return m_eventSet; }
    const std::vector<int32_t>& fieldList() const { return m_fieldList; }
    const ArConfigNodePtr& configRoot() const { return m_configRoot; }
    // A copy of the delimiter.
    ArString delimiter() const { return m_delimiter; }
    bool quoteFields() const { return m_quoteFields; }
    bool escapeFields() const { return m_escapeFields; }
    const std::vector<NamePiece>& namePieces() const { return m_namePieces; }
    const ArString& sequencePlaceholder() const { return m_sequencePlaceholder; }
    const ArString& stateFileName() const { return m_stateFileName; }
    int32_t maxQueueSize() const { return m_maxQueueSize; }
    bool fileOutput() const { return m_fileOutput; }
    const ArString& fieldsLine() const { return m_fieldsLine; }
    int32_t displayFieldsHeader() const { return m_displayFieldsHeader; }
    const ArString& lineTerminator() const { return m_lineTerminator; }
    void setLineTerminator(const ArString& terminator) { m_lineTerminator = terminator; }
    ArProcessMutex* processMutex() const { return m_processMutex.get(); }
    QrvLogServer* logServer() const { return m_logServer.get(); }

    // ---- running state ----
    ArThreadOnlyMutex& logLock() { return m_logLock; }
    int32_t sequence() const { return m_sequence; }
    const ArTime& lastRecordTime() const { return m_lastRecordTime; }
    const LineList& queueList() const { return *m_queueList; }
    const LineList& writeList() const { return *m_writeList; }
    double nextRotationTime() const { return m_nextRotationTime; }
    const ArString& currentFileName() const { return m_currentFileName; }
    const ArString& dateKey() const { return m_dateKey; }
    bool fieldsLineDue() const { return m_fieldsLineDue; }
    bool dateLineDue() const { return m_dateLineDue; }
    bool fieldsLineQueued() const { return m_fieldsLineQueued; }
    bool dateLineQueued() const { return m_dateLineQueued; }
    bool authHeaderDue() const { return m_authHeaderDue; }
    int32_t serverLineCounter() const { return m_serverLineCounter; }
    // 4096 bytes for reading the log's state file.
    char* stateBuffer() { return m_stateBuffer; }
    static constexpr int kStateBufferSize = 4096;

    // Stands in for the executable's folder, against which relative directories are taken;
    // empty goes back to the real one. For tests, which must not write beside the binary.
    static void setExecutableDirectoryForTest(const ArString& folder);

private:
    // The two readers' shared bodies.
    bool readPatternSection(const char16_t* section, const char16_t* stateFile, const ArString& folder,
                            const ArString& mutexName, bool withMaxQueueSize);
    // LogServer is read from the section's child `logServerChild`, or from the section itself
    // when that is null.
    bool readFixedSection(const char16_t* section, const ArString& stateFile, const ArString& pattern,
                          const ArString& folder, const ArString& mutexName, const ArString* logServerChild);
    void prepare(const ArString& stateFile, const ArString& mutexName);
    void setNamePieces(const QrvLogFileName& name);
    // Under the log lock: the day-change test against the last line time, which becomes now.
    void noteLineTime(const ArTime& now);
    // Under the log lock: appends one line to the queue list; `header` keeps it from the log
    // server.
    void queueLine(const ArString& line, bool header = false);
    // The shared body of the two event builders.
    int addEventRecord(bool auth, int mode, int event, IQrvLogRecord& record, int value, int64_t a1,
                       int64_t a2, int64_t a3);

    // The keys; each keeps the current value when its key is missing unless it says otherwise.
    void readDirectory(const ArConfigNodePtr& section);
    void readFileName(const ArConfigNodePtr& section);
    void readTime(const ArConfigNodePtr& section);
    void readRotation(const ArConfigNodePtr& section);
    void applyDailyText(const ArString& text);
    void readMaxQueueSize(const ArConfigNodePtr& section);
    void readLogServer(const ArConfigNodePtr& parent);
    void readQuoteAndEscape(const ArConfigNodePtr& section);

    // Logger.xml of the folder, or null when it is missing or malformed.
    static ArConfigNodePtr loadLoggerXml(const ArString& folder);
    static ArString executableDirectory();

    bool m_utc;
    ArString m_directory;
    ArString m_fileNamePattern;
    // Stored by the writer (switched off) and read by every logging thread; a lone value, so
    // relaxed order is enough.
    std::atomic<int64_t> m_maxSize;
    int32_t m_duration;
    ArTime m_dailyTime;
    ArString m_cronText;
    int32_t m_history;
    int32_t m_sequence;
    bool m_rename;
    std::set<int32_t> m_eventSet;
    std::vector<int32_t> m_fieldList;
    ArConfigNodePtr m_configRoot;
    ArThreadOnlyMutex m_logLock{true};
    ArTime m_lastRecordTime;
    LineList m_lineListA;
    LineList m_lineListB;
    LineList* m_queueList;
    LineList* m_writeList;
    double m_nextRotationTime;
    ArString m_delimiter;
    int32_t m_scheduleKind;
    std::vector<NamePiece> m_namePieces;
    ArString m_sequencePlaceholder;
    bool m_quoteFields;
    bool m_escapeFields;
    ArString m_currentFileName;
    ArString m_dateKey;
    std::unique_ptr<ArProcessMutex> m_processMutex;
    ArString m_stateFileName;
    bool m_fieldsLineDue;
    bool m_dateLineDue;
    bool m_fieldsLineQueued;
    bool m_dateLineQueued;
    int32_t m_maxQueueSize;
    bool m_fileOutput;
    bool m_authHeaderDue;
    std::unique_ptr<QrvLogServer> m_logServer;
    ArString m_fieldsLine;
    int32_t m_serverLineCounter;
    int32_t m_displayFieldsHeader;
    ArString m_lineTerminator;
    char m_stateBuffer[kStateBufferSize];
    // The file side's own state (writer thread only).
    ArString m_currentPath;
    bool m_batchWriteFailed = false;
    int m_batchErrno = 0;
    bool m_writeFailureReported = false;
    // Whether the lines about to go into the file hold a "#Date:" or fields line, so a file
    // started for them does not get those twice. Taken from the queued flags under the log lock:
    // callers set those for the lines that are queued after the writer took its batch.
    bool m_batchDateLine = false;
    bool m_batchFieldsLine = false;
};
AR_DECLARE_PTR(QrvLogConfig);
