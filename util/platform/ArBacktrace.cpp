#include "util/platform/ArBacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>

namespace arbacktrace {
namespace {

// Room for frames above our own that an interposed backtrace (a sanitizer's) may add.
constexpr int kSpareFrames = 8;

std::string nameOf(void* returnAddress)
{
    // A return address may lie just past its function's end (a call to a noreturn function as the
    // last instruction), so look up the call instruction's byte instead.
    void* const inCall = static_cast<char*>(returnAddress) - 1;
    Dl_info info{};
    if (dladdr(inCall, &info) == 0 || info.dli_sname == nullptr)
        return std::string();
    int status = -1;
    char* const demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
}

} // namespace

AR_BACKTRACE_FRAME std::vector<std::string> callerFrames(int firstFrame, int lastFrame)
{
    std::vector<std::string> names;
    if (lastFrame > kMaxFrameIndex)
        lastFrame = kMaxFrameIndex;
    if (firstFrame < 0)
        firstFrame = 0;
    if (lastFrame < firstFrame)
        return names;

    // Frame 0 is found by its return address rather than by a fixed count of frames to skip,
    // because an interposed backtrace adds frames of its own above ours.
    void* const frame0 = __builtin_return_address(0);
    void* addresses[kMaxFrameIndex + 1 + kSpareFrames + 1];
    const int count = backtrace(addresses, lastFrame + 1 + kSpareFrames + 1);
    int start = 0;
    while (start < count && addresses[start] != frame0)
        ++start;
    if (start == count)
        start = 1; // not found: the entry after our own

    for (int i = start + firstFrame; i <= start + lastFrame && i < count; ++i)
        names.push_back(nameOf(addresses[i]));
    return names;
}

} // namespace arbacktrace
