// DiagnosticLogService: what the process logger needs of the log service (the W3C-style log
// files and their writer), which lives above the socket layer and is installed at start-up.
//
// The bodies here are the behaviour with no service installed: nothing is written, switches
// read as off, fields stay as they are. A service overrides all of them.
#pragma once

#include "util/core/ArString.h"

#include <cstdint>

class IQrvLogRecord;

class DiagnosticLogService {
public:
    virtual ~DiagnosticLogService() = default;

    virtual void start() {}
    virtual void stop() {}

    virtual void setAuthEventLogging(bool) {}
    virtual bool isAuthEventLogging() const { return false; }
    virtual void setAuthMessageLogging(bool) {}
    virtual bool isAuthMessageLogging() const { return false; }
    virtual void setFileIOLogging(bool) {}
    virtual bool isFileIOLogging() const { return false; }
    virtual void setAccessLogging(bool) {}
    virtual bool isAccessLogging() const { return false; }
    virtual void setDiagnosticLogging(bool) {}
    virtual bool isDiagnosticLogging() const { return false; }
    virtual void setApplicationLogging(bool) {}
    virtual bool isApplicationLogging() const { return false; }
    virtual void setUseUTC(bool) {}
    virtual bool useUTC() const { return false; }
    virtual void setLineTerminator(const ArString&) {}
    virtual ArString lineTerminator() const { return ArString(); }
    virtual void setAccessLogMode(int32_t) {}
    virtual int32_t accessLogMode() const { return 0; }

    virtual void openAuthEventLog(const ArString&) {}
    virtual void openAuthMessageLog(const ArString&, const ArString&) {}
    virtual void openFileIOLog(const ArString&, const ArString&) {}
    virtual void openAccessLog(const ArString&, const ArString&) {}
    virtual void configureServerWide(const ArString&) {}
    virtual void openDiagnosticLog(const ArString&, const ArString&) {}
    virtual void openApplicationLog(const ArString&, const ArString&) {}

    virtual void logAuthEvent(int, IQrvLogRecord&, int, int64_t, int64_t, int64_t) {}
    virtual void logAccess(int, IQrvLogRecord&, int) {}
    virtual void logDiagnostic(const ArString&, int, int, uint32_t) {}
    virtual void logAdaptor(const ArString&, const ArString&, int, int, uint32_t) {}

    virtual bool quoteField(ArString&, bool) { return false; }
    virtual bool escapeField(ArString&) { return false; }

    virtual void setUpdateInterval(int32_t&) {}
    virtual void setRetryNumber(int32_t) {}
    virtual void setRetrySleep(int32_t) {}
    virtual void setRecordsNumber(int32_t) {}
    virtual void setMerge(bool) {}
    virtual void getDiagnosticLogDirectory(ArString& out) { out = ArString(); }
};
