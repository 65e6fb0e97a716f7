// SyslogWriter: ISystemLog on syslog(3), ident "PYL-Proxy", facility daemon.
#pragma once

#include "util/log/ISystemLog.h"

class SyslogWriter : public ISystemLog {
public:
    // Opens the connection once; it is never closed (threads may report until the very end).
    SyslogWriter();
    void write(int priority, const char* record) override;
};
