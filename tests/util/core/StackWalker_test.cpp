/*
 * Checks the back-trace text by taking traces through small exported functions and comparing the
 * lines they yield. The text is a header naming process and thread, then one line per frame; the
 * window is given as last frame, then first, both inclusive. One test fixes the frame numbering on
 * the calling thread, one asks for another thread's trace, and one lets two threads trace at once.
 * The helpers in the anonymous namespace build the expected header and split the rest into lines.
 */
#include "util/core/StackWalker.h"

#include "util/platform/ArThreadId.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Exported on purpose: only names in the dynamic symbol table appear in a back trace. An
// out-parameter keeps the demangled name free of a result's ABI tag.
namespace stackwalker_test {

AR_BACKTRACE_FRAME void traceFrom(int last, int first, std::string* trace)
{
    *trace = wdx::util::getBacktrace(last, first);
    // keepFrame stands after the traced call, so that call is not the last thing the function does
    // and the frame is still there to be listed as frame 3.
    arbacktrace::keepFrame();
}

AR_BACKTRACE_FRAME void traceInFirstThread(std::string* trace)
{
    *trace = wdx::util::getBacktrace(6, 0);
    arbacktrace::keepFrame();
}

AR_BACKTRACE_FRAME void traceInSecondThread(std::string* trace)
{
    *trace = wdx::util::getBacktrace(6, 0);
    arbacktrace::keepFrame();
}

} // namespace stackwalker_test

namespace {

std::string traceFrom(int last, int first)
{
    std::string trace;
    stackwalker_test::traceFrom(last, first, &trace);
    return trace;
}

std::string headerOf(int32_t threadId)
{
    return "[Process : " + std::to_string(::getpid()) + ", Thread : " + std::to_string(threadId) + "]\n";
}

// The frame lines after the header, which the caller has checked.
std::vector<std::string> frameLines(const std::string& trace)
{
    std::vector<std::string> lines;
    // getline drops each line end and gives no empty last element for the final newline, so the
    // element index equals the frame number when the window starts at 0.
    std::istringstream in(trace.substr(trace.find('\n') + 1));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

bool holds(const std::vector<std::string>& lines, const std::string& name)
{
    return std::find(lines.begin(), lines.end(), name) != lines.end();
}

TEST(StackWalker, TraceOfTheCallingThreadNamesItsFrames)
{
    const std::string wide = traceFrom(40, 0);
    ASSERT_EQ(wide.rfind(headerOf(arCurrentThreadId()), 0), 0u) << wide;
    ASSERT_EQ(wide.back(), '\n');
    const std::vector<std::string> lines = frameLines(wide);
    // At least six lines are needed: lines[3] and the range end begin() + 6 below would otherwise
    // run past the vector.
    ASSERT_GT(lines.size(), 5u) << wide;
    // getBacktrace's caller is frame 3.
    EXPECT_TRUE(startsWith(lines[3], "stackwalker_test::traceFrom(int, int, ")) << wide;
    EXPECT_TRUE(holds(lines, "(function-name not available)")) << "the test body has internal linkage\n"
                                                               << wide;

    // A window is the same frames, cut.
    const std::vector<std::string> window = frameLines(traceFrom(5, 3));
    EXPECT_EQ(window, std::vector<std::string>(lines.begin() + 3, lines.begin() + 6));
    EXPECT_EQ(traceFrom(2, 3), headerOf(arCurrentThreadId()));
}

TEST(StackWalker, AnotherThreadsTraceIsUnavailable)
{
    int32_t other = 0;
    std::thread([&other] { other = arCurrentThreadId(); }).join();
    ASSERT_NE(other, arCurrentThreadId());

    // The old content must be gone afterwards, which shows that the function replaces the string
    // and does not append to it.
    std::string trace = "stale";
    wdx::util::getThreadBacktrace(trace, other, 7, 3);
    EXPECT_EQ(trace, headerOf(other) + "*** backtrace unavailable ***");
}

TEST(StackWalker, ConcurrentTracesComeOutWhole)
{
    constexpr int kTraces = 200;
    struct Run {
        void (*take)(std::string*);
        const char* ownName; // the start of its own frame's line
        int32_t threadId = 0;
        std::vector<std::string> traces;
    };
    // The two functions differ only in name, so a frame taken from the other thread's trace would
    // show up as the wrong name.
    Run runs[2] = {{&stackwalker_test::traceInFirstThread, "stackwalker_test::traceInFirstThread(", 0, {}},
                   {&stackwalker_test::traceInSecondThread, "stackwalker_test::traceInSecondThread(", 0, {}}};
    std::latch start(2);
    std::vector<std::thread> threads;
    for (Run& run : runs) {
        threads.emplace_back([&run, &start] {
            run.threadId = arCurrentThreadId();
            start.arrive_and_wait();
            run.traces.resize(kTraces);
            for (std::string& trace : run.traces)
                run.take(&trace);
        });
    }
    for (std::thread& t : threads)
        t.join();

    for (int r = 0; r < 2; ++r) {
        const Run& run = runs[r];
        const std::string& first = run.traces.front();
        ASSERT_EQ(first.rfind(headerOf(run.threadId), 0), 0u) << first;
        const std::vector<std::string> lines = frameLines(first);
        // Frames 0 to 6 are asked for, both ends counted, which makes seven lines.
        ASSERT_EQ(lines.size(), 7u) << first;
        EXPECT_TRUE(startsWith(lines[3], run.ownName)) << first;
        EXPECT_EQ(first.find(runs[1 - r].ownName), std::string::npos) << first;
        // Every trace of a thread is the same text: none lost a part or took another's.
        EXPECT_EQ(std::count(run.traces.begin(), run.traces.end(), first), kTraces);
    }
}

} // namespace
