/*
 * Wraps socket creation, accept and descriptor flag queries, passing the flags in the creating
 * call itself so that no descriptor exists without them even briefly.
 */
#include "util/platform/ArSocketCalls.h"

#include <cerrno>
#include <fcntl.h>

namespace arplatform {

int openSocket(int family, int type, int protocol)
{
    int fd;
    do
        fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int acceptSocket(int listener, sockaddr* address, socklen_t* length)
{
    const socklen_t room = length ? *length : 0;
    int fd;
    do {
        // The kernel may overwrite the length, so each retry starts again from the size of the
        // caller's buffer.
        if (length)
            *length = room;
        fd = ::accept4(listener, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool isCloseOnExec(int fd)
{
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool isNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

} // namespace arplatform
