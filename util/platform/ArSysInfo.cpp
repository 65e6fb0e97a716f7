/*
 * Gathers memory figures from /proc text and the other figures from direct system calls. The two
 * memory readers load a listing into a string, then pick out fields by key. They parse into a
 * local struct and copy it out only after the last field succeeds, so a caller gets either
 * complete figures or zeros.
 */
#include "util/platform/ArSysInfo.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace arplatform {

namespace {

// /proc listings are a few KiB; anything past this is not a listing we understand.
constexpr size_t kMaxProcFile = 64 * 1024;

bool readSmallFile(const char* path, std::string& out)
{
    out.clear();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    bool ok = true;
    // The limit is tested before each read, so a longer file is cut off yet still reported as
    // success, and the text can pass the limit by less than one chunk.
    while (out.size() < kMaxProcFile) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool parseKbField(const std::string& text, const char* key, uint64_t& out)
{
    const size_t keyLength = std::strlen(key);
    size_t at = 0;
    while (true) {
        at = text.find(key, at);
        if (at == std::string::npos)
            return false;
        // Only a match at the start of a line counts: a search for "Total:" passes over
        // "MemTotal:" and goes on behind it.
        if (at == 0 || text[at - 1] == '\n')
            break;
        at += keyLength;
    }
    size_t p = at + keyLength;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t'))
        ++p;
    if (p >= text.size() || !isDigit(text[p]))
        return false;
    uint64_t value = 0;
    for (; p < text.size() && isDigit(text[p]); ++p) {
        const uint64_t digit = static_cast<uint64_t>(text[p] - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With
        // 1844674407370955161 read so far, a next digit of 5 gives exactly UINT64_MAX and passes,
        // while a 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    while (p < text.size() && text[p] == ' ')
        ++p;
    // "1234 kB" becomes 1263616; a number without the unit, even at the very end of the text,
    // stays unscaled.
    if (text.compare(p, 2, "kB") == 0) {
        if (value > UINT64_MAX / 1024)
            return false;
        value *= 1024;
    }
    out = value;
    return true;
}

bool readProcessMemory(ProcessMemory& out)
{
    out = ProcessMemory{};
    std::string text;
    if (!readSmallFile("/proc/self/status", text))
        return false;
    ProcessMemory m;
    // Kernel threads and some containers leave fields out; every one is needed here.
    if (!parseKbField(text, "VmRSS:", m.vmRss) || !parseKbField(text, "RssAnon:", m.rssAnon) ||
        !parseKbField(text, "VmSwap:", m.vmSwap) || !parseKbField(text, "VmSize:", m.vmSize))
        return false;
    out = m;
    return true;
}

bool readSystemMemory(SystemMemory& out)
{
    out = SystemMemory{};
    std::string text;
    if (!readSmallFile("/proc/meminfo", text))
        return false;
    SystemMemory m;
    if (!parseKbField(text, "MemTotal:", m.total) || !parseKbField(text, "MemAvailable:", m.available))
        return false;
    out = m;
    return true;
}

uint64_t addressSpaceLimit()
{
    constexpr uint64_t kUserAddressSpace = uint64_t{1} << 47;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return kUserAddressSpace;
    return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t processCpuTime100ns()
{
    struct rusage usage;
    if (::getrusage(RUSAGE_SELF, &usage) != 0)
        return 0;
    auto units = [](const struct timeval& t) {
        // For example, 1 s and 500000 us give 10000000 + 5000000 = 15000000 units.
        return static_cast<uint64_t>(t.tv_sec) * 10000000u + static_cast<uint64_t>(t.tv_usec) * 10u;
    };
    return units(usage.ru_utime) + units(usage.ru_stime);
}

int processorCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails with EINVAL when the kernel's mask is larger than cpu_set_t, and the online count
    // then serves instead.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::string kernelRelease()
{
    struct utsname name;
    if (::uname(&name) != 0)
        return std::string();
    return std::string(name.release);
}

uint32_t monotonicMs32()
{
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Unsigned 32-bit subtraction of two readings stays right across a wrap, provided they lie
    // less than 2^32 ms apart.
    return static_cast<uint32_t>(ms);
}

} // namespace arplatform
