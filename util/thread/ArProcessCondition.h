// ArProcessCondition: a named auto-reset event, waited on together with an ArProcessMutex.
//
// Objects of one name, in this process or in others, share one event (ArSharedEvent). One
// signal lets one wait through; a signal nobody waits for stays set and lets the next wait
// return at once. Signals are not counted, so a waiter checks its own state (an inbox, say)
// after every return. Non-copyable.
//
// Trace: every event of a condition (creation, failed signal or wait, close) is traced when
// the condition trace level or the process verbose level is above 2: with an empty trace path
// as the information message msgid::kText at log level 1, text "process_condition=<name>,
// <event> @<source file>:<line>"; with a path as one line "[<monotonic ms>] pid=<pid>,
// process_condition=<name>, <event> @<file>:<line>" and a line feed appended to that file
// (opened and closed per line; a file that cannot be opened loses the line silently).
#pragma once

#include "util/core/ArString.h"
#include "util/platform/ArSharedEvent.h"

class ArProcessMutex;

class ArProcessCondition {
public:
    static constexpr int Failed = 0;
    static constexpr int Signalled = 1;
    // Never returned (waits have no limit); kept for callers that test for it.
    static constexpr int TimedOut = 2;

    // Creates or opens the event of `name` and traces "creation succeeded, preexist=1" (or 0
    // for a new event). When it cannot be made: a failed check, the error report msgid::kConditionNotCreated
    // with the errno value, the trace "creation failed, errno=<n>"; the condition then exists
    // without an event (waits fail at once, signals do nothing).
    explicit ArProcessCondition(const ArString& name);
    // Traces "handle closed".
    virtual ~ArProcessCondition();
    ArProcessCondition(const ArProcessCondition&) = delete;
    ArProcessCondition& operator=(const ArProcessCondition&) = delete;

    // The caller holds `mutex`. Gives one level of it up (both its levels, kernel first),
    // waits for the event without limit, and locks `mutex` again (thread level first). So a
    // waiter holds neither level while it sleeps. Signalled, or Failed: without an event or
    // when the caller did not hold `mutex` (at once, the mutex untouched), or when the wait
    // itself failed (the error report msgid::kConditionWaitFailed and the trace "wait failed,
    // errno=<n>", the mutex locked again).
    int wait(ArProcessMutex& mutex);

    // Sets the event; a failure only traces "signal failed, errno=<n>".
    void signal();

    bool isValid() const { return m_event.isOpen(); }
    const ArString& name() const { return m_name; }

    // The process-wide trace settings: the level, and the trace file (empty: the log).
    static void setLogging(int level, const ArString& path);
    static void setLogging(int level);

private:
    void trace(const ArString& event, const char* file, int line) const;

    ArString m_name;
    arplatform::ArSharedEvent m_event;
};
