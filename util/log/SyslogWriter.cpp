#include "util/log/SyslogWriter.h"

#include <syslog.h>

SyslogWriter::SyslogWriter() { openlog("PYL-Proxy", LOG_PID, LOG_DAEMON); }

void SyslogWriter::write(int priority, const char* record) { syslog(priority, "%s", record); }
