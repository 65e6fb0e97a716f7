// ArBacktrace: the calling thread's stack as function names, for diagnostic back traces.
//
// Frames come from backtrace(3), names from dladdr(3) and the C++ demangler. Only names the
// dynamic symbol table holds can be found, so executables link with -rdynamic; functions with
// internal linkage have no name here.
#pragma once

#include <string>
#include <vector>

// Marks a function whose frame a back trace counts on: never inlined, cloned or folded with
// another body, so its frame exists and carries its own exported name in every build.
#if defined(__clang__)
#define AR_BACKTRACE_FRAME __attribute__((noinline, disable_tail_calls))
#else
#define AR_BACKTRACE_FRAME __attribute__((noipa))
#endif

namespace arbacktrace {

// The largest frame index callerFrames takes.
constexpr int kMaxFrameIndex = 250;

// Names of the calling thread's frames `firstFrame` to `lastFrame`, both included. Frame 0 is
// the function that calls callerFrames, frame 1 its caller, and so on. Each entry is the
// demangled name (the raw symbol when it does not demangle), or empty when the frame has no
// name the process exports. The list ends early where the stack does; it is empty when the
// window is empty or negative. `lastFrame` is capped at kMaxFrameIndex.
std::vector<std::string> callerFrames(int firstFrame, int lastFrame);

// Placed right after a call, keeps that call from becoming a tail call, which would drop the
// caller's frame from a back trace.
inline void keepFrame()
{
    asm volatile("" ::: "memory");
}

} // namespace arbacktrace
