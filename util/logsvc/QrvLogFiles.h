// QrvLogFiles: the file operations a log's writer uses on its folder: opening with retries and
// their warnings, writing whole lines, the header lines that start and end a file, and the two
// rotation schemes (numbered files, or a renaming chain that keeps the current file number 0).
//
// Called only by the writer thread, under the log's inter-process mutex where it has one.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"

#include <string>
#include <sys/types.h>

class QrvLogFileName;

class QrvLogFiles {
public:
    // Log and state files are made readable and writable by the owner, readable by the group.
    static constexpr mode_t kMode = 0640;

    // Opens `path` again after a failed first attempt (errno `firstError`): warns "Failed to open
    // log file <path> errno=<n>" (+ " retrying" when retries follow), then up to `retryNumber`
    // times sleeps `retrySleepMs` and tries again; on a success warns "Recovered log <path>".
    // Both warnings are WarningMessage msgid::kText, category 258, logged at level 2. The
    // descriptor, or -1.
    static int openWithRetry(const ArString& path, int flags, int retryNumber, int retrySleepMs,
                             int firstError);
    // open(2) once, then openWithRetry when that failed.
    static int open(const ArString& path, int flags, int retryNumber, int retrySleepMs);

    // Writes every byte of `bytes` (short writes are continued). False when a write fails.
    static bool writeAll(int fd, const std::string& bytes);

    // "#Version: 1.0" and "#Software: Norvex Media Server <version> <build> x64", each with
    // the terminator; built once per process with the terminator of the first caller.
    static const ArString& versionLine(const ArString& terminator);
    static const ArString& softwareLine(const ArString& terminator);
    // "#Start-Date: <date> <time>" and "#End-Date: <date> <time>" with the terminator.
    static ArString startDateLine(const ArString& date, const ArString& time, const ArString& terminator);
    static ArString endDateLine(const ArString& date, const ArString& time, const ArString& terminator);

    // Numbered files: when History is not greater than the sequence (both unsigned), deletes the
    // file numbered sequence - History; raises the sequence. The path of the new current file.
    static ArString rotateNumbered(const ArString& folder, const QrvLogFileName& name, const ArTime& now,
                                   int history, int& sequence);
    // Renaming chain (all names for `now`): deletes number History, renames History-1 to History
    // ... 0 to 1. Returns whether number 0 may be started afresh: true when its rename succeeded
    // or it does not exist; false when it is still there (the rename failed), so the caller keeps
    // appending to it rather than destroying its lines. With History 0 the current file is simply
    // started afresh. `path` receives number 0's path.
    static bool rotateRenaming(const ArString& folder, const QrvLogFileName& name, const ArTime& now,
                               int history, ArString& path);
};
