// ArReport: the core library's reporting seam.
//
// Code below the logger reports failed internal checks, trace lines and events only through
// these functions. The defaults write one line to stderr; the process logger installs the real
// handlers at start-up, and tests install capturing ones. Handlers may be called from any
// thread at any time, also during static initialisation and exit.
#pragma once

#include <cstdint>
#include <string>

namespace arreport {

enum class EventKind : int { Error = 1, Warning = 2, Information = 4 };

// The event level that asks for a full report (system log and log).
constexpr int kReport = 0;

struct Handlers {
    // A failed internal check at file:line (file as the compiler names it, project-relative).
    // `throwing` marks the form that raises ArException afterwards. Returns the report's text,
    // which the throwing form uses as the exception's message.
    std::u16string (*checkFailed)(const char* file, int line, bool throwing);
    // One trace line, without a line terminator.
    void (*trace)(const char16_t* text);
    // An event: kind, category, message id, logger level and up to four text parameters.
    // Level kReport sends it to the system log and then to the log at its kind's level (the
    // process logger's report); levels 1 to 4 send it to the log alone, at that level.
    void (*event)(EventKind kind, int category, uint32_t id, int level, const char16_t* const* params,
                  int count);
};

// Installs `h` and returns the previous set. A null member installs that member's default.
Handlers installHandlers(const Handlers& h);

// The handlers in use before anything was installed.
Handlers defaultHandlers();

// The process trace level (default 1). Core code gates its level-4 traces on it; the logger's
// level setter writes it. Relaxed atomic: a stale read only delays a trace by one line.
int verboseLevel();
void setVerboseLevel(int level);

// Trace and event entry points that core code calls.
void trace(const char16_t* text);
void event(EventKind kind, int category, uint32_t id, int level, const char16_t* const* params, int count);

} // namespace arreport

// Reports a failed internal check and returns; execution goes on.
void arCheckFailed(const char* file, int line);

// Reports a failed internal check, then throws ArException with the report's text
// (defined beside ArException).
[[noreturn]] void arCheckFailedThrow(const char* file, int line);

namespace arreport {
// Runs the installed check handler and returns its text (for arCheckFailedThrow).
std::u16string checkFailed(const char* file, int line, bool throwing);

// The source name a check report shows for `file`: a full build path is cut so that it
// begins at the source-tree name "arbor" (the first place the text holds it); a name without
// it is returned unchanged. Returns a pointer into `file`; null stays null.
const char* reportedSourceName(const char* file);
} // namespace arreport

// Reports the check at the calling place. AR_CHECK evaluates to the condition, so
// `if (!AR_CHECK(p != nullptr)) return false;` reports and bails out in one step.
#define AR_CHECK_FAILED() ::arCheckFailed(__FILE__, __LINE__)
#define AR_CHECK(cond) ((cond) ? true : (::arCheckFailed(__FILE__, __LINE__), false))
#define AR_CHECK_THROW(cond) ((cond) ? void(0) : ::arCheckFailedThrow(__FILE__, __LINE__))
