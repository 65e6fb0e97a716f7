/*
 * Turns diagnostic messages into one-line system-log records, passes them on to the log, and
 * connects the arreport hooks to this logger. The three handlers are installed at static
 * initialisation; each takes a ReentryGuard and uses the default handlers when its thread is
 * already reporting. Otherwise it hands its message or trace text to the logger. The current
 * record writer is an atomic pointer shared between threads, where null stands for the syslog
 * writer made on first use.
 */
#include "util/log/NTEventLogger.h"

#include "util/core/ArLocale.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/MessageIds.h"
#include "util/log/DiagnosticMessage.h"
#include "util/log/ErrorMessage.h"
#include "util/log/ResourceMap.h"
#include "util/log/SyslogWriter.h"
#include "util/platform/ArErrorText.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// The system log proper, opened the first time a record needs it.
ISystemLog* systemLog()
{
    // Never deleted, so a thread that reports during exit still finds the writer. The local static
    // is initialised once even when callers race.
    static SyslogWriter* const writer = new SyslogWriter();
    return writer;
}

std::atomic<ISystemLog*> g_installed{nullptr};

// Records carry outside text (peer addresses, TLS errors, configuration values): no control
// character may split or forge a line of the system log.
void appendSanitised(std::string& record, const ArString& text)
{
    const ArStringA utf8 = text.toUTF8();
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 sequences whole. Each
    // control byte gives one blank, so CR LF becomes two.
    for (const char* p = utf8.c_str(); *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        record += (c < 0x20 || c == 0x7F) ? ' ' : static_cast<char>(c);
    }
}

std::string recordOf(DiagnosticMessage& message)
{
    // The longest head is 25 characters: 3 for "[0x", 8 hex digits, "/", up to 11 for the category
    // and 2 for "] ". With its terminator it fits in 32.
    char head[32];
    std::snprintf(head, sizeof head, "[0x%08X/%d] ", static_cast<unsigned>(message.getMessageId()),
                  message.getCategory());
    std::string record = head;
    if (!message.getText().isEmpty()) {
        appendSanitised(record, message.getText());
    } else {
        const auto& params = message.getParams();
        for (size_t i = 0; i < params.size(); ++i) {
            if (i > 0)
                record += " | ";
            appendSanitised(record, params[i]);
        }
    }
    return record;
}

// --- the reporting seam's real handlers, installed at static initialisation ---------------------

// A report raised while a report is being built (the catalogue failing, say) goes to the
// default handlers instead of recursing.
thread_local bool t_reporting = false;

// Only the outermost guard on a thread has entered set and clears the flag. A nested guard leaves
// it alone, otherwise the outer report would lose its protection halfway through. Clearing in the
// destructor covers early returns too.
struct ReentryGuard {
    bool entered;
    ReentryGuard() : entered(!t_reporting) { t_reporting = true; }
    ~ReentryGuard()
    {
        if (entered)
            t_reporting = false;
    }
};

// Logs the failed check at level 3 and returns the message text. The text is copied into the
// result because the message lives only until this function returns.
std::u16string onCheckFailed(const char* file, int line, bool throwing)
{
    ReentryGuard guard;
    if (!guard.entered)
        return arreport::defaultHandlers().checkFailed(file, line, throwing);
    ErrorMessage message(258, throwing ? msgid::kInternalCheckFailedThrowing : msgid::kInternalCheckFailed,
                         ArString(arreport::reportedSourceName(file)), ArString::fromInt(line));
    NTEventLogger::instance()->log(message, 3);
    return std::u16string(message.getText().c_str(), static_cast<size_t>(message.getText().length()));
}

void onTrace(const char16_t* text)
{
    ReentryGuard guard;
    if (!guard.entered) {
        arreport::defaultHandlers().trace(text);
        return;
    }
    // The text is passed as an argument, not as the format, so a "%" in it is not read as a
    // conversion.
    DiagnosticLogger::trace(u"%S", text);
}

int kindOf(arreport::EventKind kind)
{
    switch (kind) {
    case arreport::EventKind::Error:
        return 3;
    case arreport::EventKind::Warning:
        return 2;
    default:
        return 1;
    }
}

// Level kReport goes through report, which can also write to the system log; other levels go to
// the log only.
void onEvent(arreport::EventKind kind, int category, uint32_t id, int level, const char16_t* const* params,
             int count)
{
    ReentryGuard guard;
    if (!guard.entered) {
        arreport::defaultHandlers().event(kind, category, id, level, params, count);
        return;
    }
    // Parameters after the fourth are dropped, as four is the most a message is built with here.
    ArString p[4];
    for (int i = 0; i < count && i < 4; ++i)
        p[i] = params[i];
    const int k = kindOf(kind);
    // The constructor follows count, so unused entries of p don't become parameters. recordOf
    // joins whatever parameters the message has, so passing all four would add empty " | " parts.
    DiagnosticMessage message = count <= 0   ? DiagnosticMessage(k, category, id)
                                : count == 1 ? DiagnosticMessage(k, category, id, p[0])
                                : count == 2 ? DiagnosticMessage(k, category, id, p[0], p[1])
                                : count == 3 ? DiagnosticMessage(k, category, id, p[0], p[1], p[2])
                                             : DiagnosticMessage(k, category, id, p[0], p[1], p[2], p[3]);
    if (level == arreport::kReport)
        NTEventLogger::instance()->report(message, nullptr);
    else
        NTEventLogger::instance()->log(message, level);
}

// The comma expression calls installHandlers for its effect and then gives true; the constant
// exists so that the call runs during static initialisation.
const bool g_handlersInstalled = (arreport::installHandlers(arreport::Handlers{&onCheckFailed, &onTrace, &onEvent}),
                                  true);

} // namespace

NTEventLogger::NTEventLogger() { registerEventSource(); }

NTEventLogger* NTEventLogger::instance()
{
    (void)g_handlersInstalled;
    // Never destroyed: threads report until the very end of the process.
    static NTEventLogger* const logger = new NTEventLogger();
    return logger;
}

int NTEventLogger::priorityOf(int kind)
{
    switch (kind) {
    case 3:
        return LOG_ERR;
    case 2:
        return LOG_WARNING;
    case 0:
        return LOG_NOTICE;
    default:
        return LOG_INFO;
    }
}

// report uses the loaded pointer without a lock, so a replaced writer must stay alive until
// reports already under way have finished with it.
ISystemLog* NTEventLogger::setSystemLog(ISystemLog* log) { return g_installed.exchange(log); }

void NTEventLogger::report(DiagnosticMessage& message, const char16_t* path)
{
    if (isSystemLogging()) {
        ISystemLog* target = g_installed.load();
        (target ? target : systemLog())->write(priorityOf(message.getKind()), recordOf(message).c_str());
    }
    // The log step runs whether or not a system-log record was written. The message's kind serves
    // as its level, and a null path selects the plain log call.
    if (path)
        logByPath(ArString(path), message, message.getKind());
    else
        log(message, message.getKind());
}

ArString NTEventLogger::messageFilePath() { return ResourceMap::defaultPath(); }

ArString NTEventLogger::lastErrorText()
{
    // errno is saved first, before another call can change it.
    const int code = errno;
    return systemErrorText(code);
}

ArString NTEventLogger::systemErrorText(int code)
{
    const std::string text = arplatform::knownErrorText(code);
    // A code without a known text gives just the number; otherwise the number follows the text
    // after a blank.
    if (text.empty())
        return ArString::fromInt(code);
    return ArString(arFormatted, u"%s %d", text.c_str(), code);
}

int NTEventLogger::registerEventSource() { return 0; }

void NTEventLogger::writeFallbackLog(const char16_t* text)
{
    // "a" appends to what is there and "e" closes the descriptor on exec, so child programs don't
    // inherit it.
    FILE* f = std::fopen("./Norvex Media Server.log", "ae");
    if (!f)
        return;
    // Zeroed so that the stamp is an empty string when localtime_r fails.
    char stamp[101] = {0};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime_l(stamp, sizeof stamp, "%Y-%m-%d %X >", &local, ArLocale::c());
    ArStrUtil::fwprintf(f, u"%8.8d %s %S\n", static_cast<int>(getpid()), stamp, text ? text : u"");
    std::fclose(f);
}
