// ArProcess: small helpers about processes: the environment, starting, ending and asking
// after a process.
//
// Narrow texts are the console's code page, which is UTF-8. The environment functions run
// under one process-wide lock (the C library's environment is not safe against concurrent
// change), as does spawn, which hands the environment to the new process.
#pragma once

#include "util/core/ArCharBuffer.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ArProcess {

// False for a null or empty text; with `rejectEquals`, also false when it holds "=".
bool checkEnvText(const char* text, bool rejectEquals);

// Sets the variable when the name passes checkEnvText(name, true) and the value
// checkEnvText(value, false) (an empty value is refused: unsetEnv removes a variable). True
// when it was set; otherwise nothing changes.
bool setEnv(const char* name, const char* value);

// Removes the variable when the name passes checkEnvText(name, true); true when the
// environment no longer holds it.
bool unsetEnv(const char* name);

// For a valid name: a copy of the value, the empty text when the variable is not set. For an
// invalid name: no buffer at all (distinct from the empty text).
std::optional<ArCharBuffer> getEnv(const char* name);

// Splits a command line as the Microsoft C runtime does: the program name ends at a blank or
// tab outside double quotes (quotes only group there); the other arguments are separated by
// blanks and tabs, double quotes group, "" inside quotes is one quote, 2n backslashes before a
// quote give n backslashes and the quote groups, 2n + 1 give n backslashes and a literal
// quote, and other backslashes are literal.
std::vector<std::string> splitCommandLine(const std::string& line);

// Starts a process without a shell: `application` is the executable (empty: the first word of
// the command line, looked up in PATH), the arguments are those of the command line
// (splitCommandLine). With keepConsole false the process gets its own session and /dev/null as
// its standard streams; with true it shares this process's. Descriptors are not inherited
// (they are all close-on-exec), signal dispositions and the signal mask start at their
// defaults. The process id, or 0 when it could not be started. The child is not reaped here: a
// caller that outlives it collects it (waitpid), else it shows as a zombie until this process
// ends (isRunning reports a zombie as not running).
int spawn(const ArString& application, const ArString& commandLine, bool keepConsole);

// Ends the process at once (SIGKILL). False for pid 0 or below; true when it was killed or
// does not exist; on any other error the report msgid::kProcessQueryFailed (log level 3) with
// the errno value, false.
bool terminate(int pid);

// True while the process exists and is not a zombie (one this process may not signal exists
// too). *error (may be null) is cleared first. False for pid 0 or below and for a process that
// does not exist (error 0); on any other error the errno value is stored, the report
// msgid::kProcessCheckFailed (log level 3) with pid and code goes out, and the result is false.
bool isRunning(int pid, int* error);

// When the process started, in seconds since 1970, or -1 when that cannot be read.
int64_t startTime(int pid);

} // namespace ArProcess
