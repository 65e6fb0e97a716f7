// LocalPeer: a socket bound to 127.0.0.1 on a port the kernel picks, the collector that log
// server tests send to.
#pragma once

#include "util/core/ArFdHolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

class LocalPeer {
public:
    explicit LocalPeer(int type) : m_fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t length = sizeof address;
        EXPECT_EQ(::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        if (type == SOCK_STREAM) {
            EXPECT_EQ(::listen(m_fd.get(), 1), 0);
        }
    }
    int port() const { return m_port; }
    int fd() const { return m_fd.get(); }

    // One datagram, whole (its true length, even beyond the buffer), or "<timeout>".
    std::string receiveDatagram()
    {
        if (!readable(m_fd.get()))
            return "<timeout>";
        char buf[2048];
        const ssize_t n = ::recv(m_fd.get(), buf, sizeof buf, MSG_TRUNC);
        return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(std::min<ssize_t>(n, sizeof buf)));
    }
    bool hasMore() const
    {
        pollfd p{m_fd.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    static bool readable(int fd, int ms = 10000)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

private:
    ArFdHolder m_fd;
    int m_port = 0;
};
