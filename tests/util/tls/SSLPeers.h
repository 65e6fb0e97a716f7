// SSLPeers: the far ends of the TLS connection tests: the openssl tool run as a child process
// (s_server, s_client), a TLS server thread of the test's own, a byte relay, and TLS
// connections made by the bridge and driven through their handshake steps by hand.
#pragma once

#include "tests/util/tls/TlsFixtures.h"
#include "util/tls/SSLCommBridge.h"
#include "util/tls/SSLConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tlspeers {

// The openssl tool with `args`, stdin from /dev/null, stdout and stderr collected. Stopped
// (SIGTERM to this child only) when the object goes.
class OpensslProcess {
public:
    explicit OpensslProcess(const std::vector<std::string>& args)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all{"openssl"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        if (posix_spawnp(&m_pid, "openssl", &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_fd = out[0];
        m_reader = std::thread([this] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard<std::mutex> g(m_mutex);
                m_output.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    ~OpensslProcess() { stop(); }
    OpensslProcess(const OpensslProcess&) = delete;
    OpensslProcess& operator=(const OpensslProcess&) = delete;

    void stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_reader.joinable())
            m_reader.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    std::string output() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_output;
    }
    // Waits (up to `ms`) until the output holds `text`.
    bool waitFor(const std::string& text, int ms = 10000) const
    {
        for (int waited = 0; waited < ms; waited += 10) {
            if (output().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The port of s_server's "ACCEPT host:port" line; 0 when it never came.
    int acceptPort() const
    {
        if (!waitFor("ACCEPT "))
            return 0;
        const std::string out = output();
        const size_t line = out.find("ACCEPT ");
        const size_t end = out.find('\n', line);
        if (end == std::string::npos)
            return 0;
        const size_t colon = out.rfind(':', end);
        return colon == std::string::npos || colon < line ? 0 : std::atoi(out.c_str() + colon + 1);
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::string m_output;
};

inline int localPort(int fd)
{
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 ? ntohs(addr.sin_port) : 0;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
inline int listenLoopback(int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// accept on `listener` once it is readable (within `ms`); -1 otherwise.
inline int acceptWithin(int listener, int ms = 10000)
{
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
inline int connectLoopback(int port, int sendBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sendBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS server thread on a loopback port: accepts one client, runs the handshake on `context`
// and, when it succeeds, `behaviour` on the blocking socket.
class TlsServer {
public:
    using Behaviour = std::function<void(SSL* ssl, int fd)>;
    TlsServer(SSL_CTX* context, Behaviour behaviour, int receiveBuffer = 0)
        : m_listener(listenLoopback(receiveBuffer)), m_port(m_listener < 0 ? 0 : localPort(m_listener))
    {
        m_thread = std::thread([this, context, behaviour] {
            const int fd = acceptWithin(m_listener, 20000);
            if (fd < 0)
                return;
            SSL* ssl = SSL_new(context);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                m_accepted = true;
                if (behaviour)
                    behaviour(ssl, fd);
            }
            SSL_free(ssl);
            ERR_clear_error();
            ::close(fd);
        });
    }
    ~TlsServer()
    {
        join();
        if (m_listener >= 0)
            ::close(m_listener);
    }
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;
    int port() const { return m_port; }
    bool join()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_accepted;
    }

private:
    int m_listener;
    int m_port;
    std::thread m_thread;
    std::atomic<bool> m_accepted{false};
};

// Copies bytes both ways between two sockets until one side ends or stop().
class Relay {
public:
    Relay(int a, int b) : m_a(a), m_b(b)
    {
        m_thread = std::thread([this] {
            char buffer[16384];
            while (!m_stop) {
                pollfd p[2] = {{m_a, POLLIN, 0}, {m_b, POLLIN, 0}};
                if (::poll(p, 2, 20) <= 0)
                    continue;
                for (int i = 0; i < 2; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                    if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                        m_stop = true;
                        break;
                    }
                }
            }
        });
    }
    ~Relay() { stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    int m_a;
    int m_b;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Runs the handshake steps until done (true), a step fails without a want code, or too many
// steps; waits for the socket between steps as the want code says.
inline bool drive(SSLConnection& c, bool accepting)
{
    for (int step = 0; step < 500; ++step) {
        int want = 0;
        if (accepting ? c.doSSLAccept(want) : c.doSSLConnect(want))
            return true;
        if (want == SSL_ERROR_WANT_READ)
            c.waitReadable(10000);
        else if (want == SSL_ERROR_WANT_WRITE)
            c.waitWritable(10000);
        else
            return false;
    }
    return false;
}

// A client connection to 127.0.0.1:port made by `bridge` for `host` (the name the host check
// compares), on a socket of the test's own.
inline std::unique_ptr<SSLConnection> outgoing(SSLCommBridge& bridge, SSL_CTX* context, const char* host, int port,
                                               int sendBuffer = 0)
{
    std::unique_ptr<SSLConnection> c(static_cast<SSLConnection*>(
        bridge.newOutgoingConnection(context, ArString(host), static_cast<uint16_t>(port))));
    const int fd = connectLoopback(port, sendBuffer);
    if (!c || fd < 0)
        return nullptr;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    c->setSocket(fd);
    c->setPeerAddressText(ArString(u"127.0.0.1"));
    return c;
}

inline std::u16string wide(const std::string& s)
{
    return std::u16string(ArString(s.c_str()).c_str());
}

} // namespace tlspeers
