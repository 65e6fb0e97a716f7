// ArSocketCalls: the Linux forms of the socket calls the comm bridge makes.
//
// Every descriptor made here is close-on-exec from birth, so a child process started by
// another thread never inherits a socket. Each call retries on EINTR; a failure returns -1
// with errno as the kernel left it.
#pragma once

#include <sys/socket.h>

namespace arplatform {

// socket(family, type | SOCK_CLOEXEC, protocol).
int openSocket(int family, int type, int protocol);

// accept4 with SOCK_NONBLOCK | SOCK_CLOEXEC: the accepted socket is non-blocking and
// close-on-exec. `address` and `length` as for accept (both may be null).
int acceptSocket(int listener, sockaddr* address, socklen_t* length);

// Whether the descriptor is close-on-exec, resp. non-blocking; false when it cannot be read.
bool isCloseOnExec(int fd);
bool isNonBlocking(int fd);

} // namespace arplatform
