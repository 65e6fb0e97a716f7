/*
 * Decides in three steps whether IPv6 can be used: the switch file must exist, its trimmed text
 * must not be "1", and the kernel must grant an IPv6 stream socket.
 */
#include "util/platform/ArIpv6Probe.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arplatform {

namespace {

// The switch's content without surrounding white space; empty when it cannot be read.
std::string readSwitch(const char* path)
{
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::string();
    char buf[64];
    ssize_t n;
    do
        n = ::read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::string();
    std::string text(buf, static_cast<size_t>(n));
    const char* blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // For "1\n" both the first and the last non-blank are at 0, so the length is 0 - 0 + 1 = 1.
    // The backward search finds something because the forward one did.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

} // namespace

bool ipv6StackUsable(const char* switchPath)
{
    struct stat st;
    if (!switchPath || ::stat(switchPath, &st) != 0)
        return false;
    if (readSwitch(switchPath) == "1")
        return false;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace arplatform
