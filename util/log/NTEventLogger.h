// NTEventLogger: the process logger. Reports every diagnostic message it is given to the
// system log (syslog, through ISystemLog) and then to the log, locates the message catalogue
// and turns errno values into texts.
//
// A system-log record is "[0x%08X/%d] " (message id, category) followed by the message text,
// or by its parameters joined with " | " when the text is empty; control characters become
// blanks. The priority follows the message's kind, not its id.
#pragma once

#include "util/log/DiagnosticLogger.h"

#include <atomic>

class ISystemLog;

class NTEventLogger : public DiagnosticLogger {
public:
    // The process's logger, made on first use (thread-safe); never destroyed.
    static NTEventLogger* instance();

    void report(DiagnosticMessage& message, const char16_t* path) override;
    // The executable's folder and "/arSrvMsg.cat".
    ArString messageFilePath() override;
    ArString lastErrorText() override;
    ArString systemErrorText(int code) override;

    // There is no registry to prepare on Linux: always 0.
    static int registerEventSource();

    // Appends "<pid:8 digits> <local time "%Y-%m-%d %X >"> <text>" and a line feed to
    // "./Norvex Media Server.log" in the working directory. Nothing calls it in this process.
    static void writeFallbackLog(const char16_t* text);

    // The syslog priority of a message kind.
    static int priorityOf(int kind);

    // Replaces where records go (tests install a capturing one; null: the system log) and
    // returns the previous writer. The caller keeps ownership of what it installs.
    static ISystemLog* setSystemLog(ISystemLog* log);

private:
    NTEventLogger();
};
