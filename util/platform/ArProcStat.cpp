#include "util/platform/ArProcStat.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace arplatform {
namespace {

// A decimal number of a /proc file as the C library reads it in the "C" locale: leading
// white space, an optional sign, digits; the first other character ends it, no digits read
// as 0, and a number past the int64 range stops at its end.
int64_t readDecimal(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    uint64_t value = 0;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const unsigned digit = static_cast<unsigned>(*text - '0');
        value = value > (limit - digit) / 10 ? limit : value * 10 + digit;
    }
    return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// The whole small file, or an empty text.
std::string readSmallFile(const char* path)
{
    std::string text;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > 65536)
            break;
    }
    ::close(fd);
    return text;
}

// The fields after the command name: the name is in parentheses and may hold blanks and
// parentheses itself, so the fields start after the last ")".
std::string statFields(int pid)
{
    if (pid <= 0)
        return std::string();
    const std::string stat = readSmallFile(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return std::string();
    return stat.substr(close + 2);
}

int64_t bootTime()
{
    const std::string stat = readSmallFile("/proc/stat");
    const size_t at = stat.find("\nbtime ");
    return at == std::string::npos ? -1 : readDecimal(stat.c_str() + at + 7);
}

} // namespace

char processState(int pid)
{
    const std::string fields = statFields(pid);
    return fields.empty() ? 0 : fields[0];
}

int64_t processStartTime(int pid)
{
    const std::string fields = statFields(pid);
    if (fields.empty())
        return -1;
    // The state is field 3 of the line; the start time in ticks is field 22, so 19 blanks on.
    size_t at = 0;
    for (int skip = 0; skip < 19; ++skip) {
        at = fields.find(' ', at);
        if (at == std::string::npos)
            return -1;
        ++at;
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    const int64_t boot = bootTime();
    if (ticks <= 0 || boot < 0)
        return -1;
    return boot + readDecimal(fields.c_str() + at) / ticks;
}

} // namespace arplatform
