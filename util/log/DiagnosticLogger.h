// DiagnosticLogger: the front end of the process logger, through which every part of the
// process reports diagnostic messages.
//
// A logged message goes to the registered sinks, to the console when echo is on, and as a
// diagnostic line to the installed log service (DiagnosticLogService). NTEventLogger derives
// from it, adds the system log, and is the one instance of the process (NTEventLogger::instance).
//
// It also holds the process-wide trace settings: the verbose level (one atomic int that code
// everywhere compares with its own threshold before building trace text), the filter flags
// and five filter texts (published together as one immutable snapshot).
//
// The logger lock guards only the singleton's creation and the two sink collections; sinks,
// the console and the log service are called outside it.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/log/DiagnosticLogService.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class DiagnosticMessage;

// A receiver of logged texts. Registering a sink sets its active flag, removing it clears it.
class DiagnosticLoggerSink : public ArObject {
public:
    // `path` is empty for messages logged without one.
    virtual void write(const ArString& path, const ArString& text, int level) = 0;
    bool isActive() const { return m_active.load(); }
    void setActive(bool on) { m_active.store(on); }

private:
    std::atomic<bool> m_active{false};
};
AR_DECLARE_PTR(DiagnosticLoggerSink);

// The context a trace check may be given; any member may be null.
struct DiagnosticDebugContext {
    const char16_t* value1 = nullptr;
    const char16_t* value2 = nullptr;
    const char16_t* clientAddress = nullptr;
    const char16_t* streamName = nullptr;
};

class DiagnosticLogger {
public:
    // Filter-flag bits.
    enum : int {
        kFilterStream = 0x01,
        kFilterValue1 = 0x02,
        kFilterValue2 = 0x04,
        kFilterClient = 0x08,
        kDetail = 0x10, // debug texts carry "Strm:" and "CIP:" from their context
        kFilterTag = 0x20,
    };

    virtual ~DiagnosticLogger() = default;
    DiagnosticLogger(const DiagnosticLogger&) = delete;
    DiagnosticLogger& operator=(const DiagnosticLogger&) = delete;

    // --- defined by NTEventLogger ------------------------------------------------------------
    // Reports a message to the system log (when system logging is on), then logs it with its
    // kind as the level: through logByPath when `path` is given, else through log.
    virtual void report(DiagnosticMessage& message, const char16_t* path) = 0;
    // The message catalogue's path.
    virtual ArString messageFilePath() = 0;
    // systemErrorText of errno.
    virtual ArString lastErrorText() = 0;
    // The C library's text of an errno value, a blank and the number; the number alone when
    // there is no text for it.
    virtual ArString systemErrorText(int code) = 0;

    // --- switches -------------------------------------------------------------------------
    // Console echo for the whole process (off at start); also switches ArStrUtil::wprintf.
    static void setConsoleEcho(bool on);
    static bool isConsoleEcho();
    // Whether report writes to the system log; on after construction.
    void setSystemLogging(bool on) { m_systemLogging.store(on); }
    bool isSystemLogging() const { return m_systemLogging.load(); }

    // --- logging --------------------------------------------------------------------------
    // To the sinks (empty path), the console, and the log service's diagnostic log.
    void log(DiagnosticMessage& message, int level);
    // To the sink registered for `path` (or for its application key), the console (texts above
    // 2048 units cut to 2047), and the log service's log of that path.
    void logByPath(const ArString& path, DiagnosticMessage& message, int level);
    // A printf-style trace line (ArString formatting) to the console and the diagnostic log at
    // level 4. Does nothing at all, not even formatting, while echo is off.
    template <class... A>
    static void trace(const char16_t* format, const A&... args)
    {
        if (!isConsoleEcho())
            return;
        const ArFormatArgPack<A...> pack(args...);
        vtrace(format, pack.list());
    }
    static void vtrace(const char16_t* format, ArFormatArgs args);

    // --- trace settings -------------------------------------------------------------------
    static int verboseLevel();
    // False above the verbose level; true at level 1; otherwise false when a set filter does
    // not match the context's value or the tag.
    static bool isEnabled(const DiagnosticDebugContext* context, const char16_t* tag, int level);
    // Resets the filters, then sets the level, the tag filter (a non-empty tag) and detail.
    static void setVerboseLevel(int level, bool detail, const char16_t* tag);
    // The verbose level only.
    static void setLevel(int level);
    // Level 1, no flags, all filter texts empty.
    static void resetFilters();
    // The context's four texts become the context filters; the flags stay.
    static void setContextFilter(const DiagnosticDebugContext& context);
    // The filter flags as a whole (the kFilter... and kDetail bits), and read-only views.
    static void setFilterFlags(int flags);
    static int filterFlags();
    static ArString tagFilter();
    // One debug line as an information message: the level's name, the context's "Strm:" and
    // "CIP:" parts (with detail), the tag, the text and " @file:line". Level 1 logs at level 3,
    // every other level at level 1.
    static void debugText(const DiagnosticDebugContext* context, const char16_t* tag, int level, const char* text,
                          int line, const char* file);

    // The set-debug-level command (inter-process message 113). Its payload is decoded by a
    // decoder the process root installs (the command codec lives above this layer).
    struct DebugLevelCommand {
        int argumentCount = 0;
        int level = 0;      // argument 0 as an int (0 when missing)
        bool detail = false; // argument 1 as a boolean
        std::string tag;    // argument 2 as UTF-8 text
    };
    using DebugLevelDecoder = bool (*)(const void* payload, int length, DebugLevelCommand& out);
    // Installs `decoder` (null: none) and answers the one it replaces.
    static DebugLevelDecoder setDebugLevelDecoder(DebugLevelDecoder decoder);
    // Without a decoder the command is a failed check and nothing changes.
    void onSetDebugLevel(int sender, int messageNumber, int value, const void* payload, int length);

    // --- sinks (under the logger lock) ----------------------------------------------------
    // Appends and activates; returns the index.
    int addSink(const DiagnosticLoggerSinkPtr& sink);
    // Deactivates and empties the entry; the vector keeps its size. Bad indexes do nothing.
    void removeSink(int index);
    // Returns the sink registered for `path` before. A sink is registered and activated; null
    // removes the entry and deactivates the old sink. Does nothing (null) after clearSinks.
    DiagnosticLoggerSinkPtr setSink(const ArString& path, const DiagnosticLoggerSinkPtr& sink);
    // Empties the sinks and discards the named sinks for good.
    void clearSinks();
    static void clearAllSinks();

    // --- the log service, one forwarder per operation -------------------------------------
    virtual void startLogService() { logService().start(); }
    virtual void stopLogService() { logService().stop(); }
    virtual void setAuthEventLogging(bool on) { logService().setAuthEventLogging(on); }
    virtual bool isAuthEventLogging() { return logService().isAuthEventLogging(); }
    virtual void setAuthMessageLogging(bool on) { logService().setAuthMessageLogging(on); }
    virtual bool isAuthMessageLogging() { return logService().isAuthMessageLogging(); }
    virtual void setFileIOLogging(bool on) { logService().setFileIOLogging(on); }
    virtual bool isFileIOLogging() { return logService().isFileIOLogging(); }
    virtual void setAccessLogging(bool on) { logService().setAccessLogging(on); }
    virtual bool isAccessLogging() { return logService().isAccessLogging(); }
    virtual void setDiagnosticLogging(bool on) { logService().setDiagnosticLogging(on); }
    virtual bool isDiagnosticLogging() { return logService().isDiagnosticLogging(); }
    virtual void setApplicationLogging(bool on) { logService().setApplicationLogging(on); }
    virtual bool isApplicationLogging() { return logService().isApplicationLogging(); }
    virtual void setAccessLogMode(int32_t mode) { logService().setAccessLogMode(mode); }
    virtual int32_t accessLogMode() { return logService().accessLogMode(); }
    virtual void setUseUTC(bool on) { logService().setUseUTC(on); }
    virtual bool useUTC() { return logService().useUTC(); }
    virtual void setLineTerminator(const ArString& terminator) { logService().setLineTerminator(terminator); }
    virtual void openAuthEventLog(const ArString& folder) { logService().openAuthEventLog(folder); }
    virtual void openAuthMessageLog(const ArString& name, const ArString& folder)
    {
        logService().openAuthMessageLog(name, folder);
    }
    virtual void openFileIOLog(const ArString& name, const ArString& folder) { logService().openFileIOLog(name, folder); }
    virtual void openAccessLog(const ArString& name, const ArString& folder) { logService().openAccessLog(name, folder); }
    virtual void configureServerWide(const ArString& folder) { logService().configureServerWide(folder); }
    virtual void openDiagnosticLog(const ArString& name, const ArString& folder)
    {
        logService().openDiagnosticLog(name, folder);
    }
    virtual void openApplicationLog(const ArString& name, const ArString& folder)
    {
        logService().openApplicationLog(name, folder);
    }
    virtual void logAuthEvent(int event, IQrvLogRecord& record, int value, int64_t a1, int64_t a2, int64_t a3)
    {
        logService().logAuthEvent(event, record, value, a1, a2, a3);
    }
    virtual void logAccess(int event, IQrvLogRecord& record, int value)
    {
        logService().logAccess(event, record, value);
    }
    virtual void logDiagnostic(const ArString& text, int level, int category, uint32_t id)
    {
        logService().logDiagnostic(text, level, category, id);
    }
    virtual void logAdaptor(const ArString& name, const ArString& text, int level, int category, uint32_t id)
    {
        logService().logAdaptor(name, text, level, category, id);
    }
    virtual bool quoteField(ArString& field, bool force) { return logService().quoteField(field, force); }
    virtual bool escapeField(ArString& field) { return logService().escapeField(field); }

    void setDiagnosticLogEnabled(bool on) { setDiagnosticLogging(on); }
    void setUpdateInterval(int32_t& milliseconds) { logService().setUpdateInterval(milliseconds); }
    void setRetryNumber(int32_t n) { logService().setRetryNumber(n); }
    void setRetrySleep(int32_t milliseconds) { logService().setRetrySleep(milliseconds); }
    void setRecordsNumber(int32_t n) { logService().setRecordsNumber(n); }
    void setMerge(bool on) { logService().setMerge(on); }
    void getDiagnosticLogDirectory(ArString& out) { logService().getDiagnosticLogDirectory(out); }
    // The installed log service; a service that does nothing until one is installed.
    DiagnosticLogService& logService();
    // Installs `service` for the whole process (null: none) and answers the one it replaces. The
    // log service installs itself during static initialisation, before the first log line.
    static DiagnosticLogService* installLogService(DiagnosticLogService* service);

protected:
    DiagnosticLogger();

private:
    // Writes a text and a line feed to stderr in one write, controls blanked.
    static void echo(const char16_t* text, int length);

    std::unique_ptr<std::map<ArString, DiagnosticLoggerSinkPtr>> m_namedSinks;
    std::vector<DiagnosticLoggerSinkPtr> m_sinks;
    std::atomic<bool> m_systemLogging{true};
};
