// StackWalker: back traces of the calling thread as text, one line per frame.
//
// Every back trace of the process goes through one shared walker under one lock, so traces
// taken by several threads at once come out whole, one after the other. The walker and its
// lock are made on first use and never destroyed: threads may still report during exit.
#pragma once

#include "util/platform/ArBacktrace.h"

#include <cstdint>
#include <string>

namespace wdx::util {

class StackWalker {
public:
    StackWalker() = default;
    virtual ~StackWalker() = default;
    StackWalker(const StackWalker&) = delete;
    StackWalker& operator=(const StackWalker&) = delete;

    // Walks the calling thread's stack and passes frames `firstFrame` to `lastFrame` (both
    // included; frame 0 is showCallstack itself) to onCallstackEntry, innermost first. Stops
    // early where the stack ends. The caller serialises use of one walker.
    AR_BACKTRACE_FRAME void showCallstack(int lastFrame, int firstFrame);

    // The text collected since the last clear.
    const std::string& text() const { return m_text; }
    void clear() { m_text.clear(); }

protected:
    // One frame: formats its line (the function name, or "(function-name not available)" when
    // the frame has none; `functionName` is empty then) and passes it to onOutput.
    virtual void onCallstackEntry(const std::string& functionName);
    // Appends `text` to the collected text.
    virtual void onOutput(const char* text);

private:
    std::string m_text;
};

// The back trace of thread `threadId` (a gettid number) into `out`, replacing its content:
// "[Process : <pid>, Thread : <threadId>]\n", then one line per frame `firstFrame` to
// `lastFrame` as showCallstack numbers them. Only the calling thread's own stack can be read;
// for any other thread the frame lines are "*** backtrace unavailable ***". Takes the walker
// lock; runs the shared walker.
AR_BACKTRACE_FRAME void getThreadBacktrace(std::string& out, int32_t threadId, int lastFrame, int firstFrame);

// The back trace of the calling thread, frames `firstFrame` to `lastFrame`. Counted from
// showCallstack, the caller of getBacktrace is frame 3.
AR_BACKTRACE_FRAME std::string getBacktrace(int lastFrame, int firstFrame);

} // namespace wdx::util
