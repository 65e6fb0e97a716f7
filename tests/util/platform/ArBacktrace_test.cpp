#include "util/platform/ArBacktrace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Exported on purpose: only names in the dynamic symbol table can be found.
namespace arbacktrace_test {

// An out-parameter keeps the demangled name free of a result's ABI tag.
AR_BACKTRACE_FRAME void framesHere(int first, int last, std::vector<std::string>& frames)
{
    frames = arbacktrace::callerFrames(first, last);
    arbacktrace::keepFrame();
}

AR_BACKTRACE_FRAME void framesThroughOuter(int first, int last, std::vector<std::string>& frames)
{
    framesHere(first, last, frames);
    arbacktrace::keepFrame();
}

} // namespace arbacktrace_test

namespace {

std::vector<std::string> framesHere(int first, int last)
{
    std::vector<std::string> frames;
    arbacktrace_test::framesHere(first, last, frames);
    return frames;
}

AR_BACKTRACE_FRAME std::vector<std::string> framesOfAnInternalFunction()
{
    std::vector<std::string> frames = arbacktrace::callerFrames(0, 0);
    arbacktrace::keepFrame();
    return frames;
}

TEST(ArBacktrace, FrameZeroIsTheCallerAndNamesAreDemangled)
{
    std::vector<std::string> frames;
    arbacktrace_test::framesThroughOuter(0, 1, frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].rfind("arbacktrace_test::framesHere(int, int, std::vector<", 0), 0u) << frames[0];
    EXPECT_EQ(frames[1].rfind("arbacktrace_test::framesThroughOuter(int, int, ", 0), 0u) << frames[1];
}

TEST(ArBacktrace, WindowsAndUnnamedFrames)
{
    // The window starts where asked and ends where the stack does.
    const std::vector<std::string> all = framesHere(0, arbacktrace::kMaxFrameIndex);
    ASSERT_GT(all.size(), 3u);
    EXPECT_LT(all.size(), static_cast<size_t>(arbacktrace::kMaxFrameIndex) + 1);
    const std::vector<std::string> window = framesHere(1, 2);
    EXPECT_EQ(window, std::vector<std::string>(all.begin() + 1, all.begin() + 3));
    // A symbol that does not demangle keeps its raw name.
    EXPECT_NE(std::find(all.begin(), all.end(), "main"), all.end());

    EXPECT_TRUE(framesHere(3, 2).empty());
    EXPECT_TRUE(framesHere(-5, -1).empty());

    // A function the process does not export has no name, and never a neighbour's.
    const std::vector<std::string> internal = framesOfAnInternalFunction();
    ASSERT_EQ(internal.size(), 1u);
    EXPECT_EQ(internal[0], "");
}

} // namespace
