#include "util/core/StackWalker.h"

#include "util/platform/ArThreadId.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace wdx::util {
namespace {

// Both live until the process ends; neither is destroyed.
std::mutex& walkerLock()
{
    static std::mutex* const lock = new std::mutex;
    return *lock;
}

StackWalker* g_walker = nullptr; // guarded by walkerLock()

} // namespace

void StackWalker::showCallstack(int lastFrame, int firstFrame)
{
    const std::vector<std::string> names = arbacktrace::callerFrames(firstFrame, lastFrame);
    for (const std::string& name : names)
        onCallstackEntry(name);
}

void StackWalker::onCallstackEntry(const std::string& functionName)
{
    std::string line = functionName.empty() ? std::string("(function-name not available)") : functionName;
    line += '\n';
    onOutput(line.c_str());
}

void StackWalker::onOutput(const char* text)
{
    m_text += text;
}

void getThreadBacktrace(std::string& out, int32_t threadId, int lastFrame, int firstFrame)
{
    std::lock_guard<std::mutex> guard(walkerLock());
    if (g_walker == nullptr)
        g_walker = new StackWalker;
    g_walker->clear();

    char header[64];
    std::snprintf(header, sizeof header, "[Process : %u, Thread : %u]\n", static_cast<unsigned>(::getpid()),
                  static_cast<unsigned>(threadId));
    out = header;
    if (threadId == arCurrentThreadId()) {
        g_walker->showCallstack(lastFrame, firstFrame);
        arbacktrace::keepFrame();
        out += g_walker->text();
    } else {
        out += "*** backtrace unavailable ***";
    }
}

std::string getBacktrace(int lastFrame, int firstFrame)
{
    std::string out;
    getThreadBacktrace(out, arCurrentThreadId(), lastFrame, firstFrame);
    arbacktrace::keepFrame();
    return out;
}

} // namespace wdx::util
