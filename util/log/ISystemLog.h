// ISystemLog: where the process's event records go (the system log on Linux). Behind an
// interface so tests can capture the records.
#pragma once

class ISystemLog {
public:
    virtual ~ISystemLog() = default;
    // Writes one record at a syslog priority. The record is plain text, never a format.
    virtual void write(int priority, const char* record) = 0;
};
