/*
 * Sends log lines to real sockets on the loopback address and checks the exact bytes that arrive:
 * the server's id, a bar, the line and a zero byte. The first tests build the server directly and
 * read from a peer in the same process, over datagram and stream sockets; another one uses a fake
 * resolver for host names. The last test runs socat as a child process and lets a Logger.xml
 * create the server, which covers the path from configuration to datagram.
 */
#include "util/logsvc/QrvLogServer.h"

#include "tests/util/core/ConfigTestFolder.h"
#include "tests/util/log/LocalPeer.h"
#include "tests/util/net/NetFakes.h"
#include "util/logsvc/QrvLogConfig.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

TEST(QrvLogServer, SendsIdBarLineAndZeroInOneDatagram)
{
    const struct {
        const char16_t* id;
        // The zero is added as a separate char because a std::string made from a plain literal
        // ends at the first zero.
        std::string expected;
    } cases[] = {
        {u"edge1", std::string("edge1|abc\r\n") + '\0'},
        {u"", std::string("|abc\r\n") + '\0'},
        {u"\u00e9", std::string("\xc3\xa9|abc\r\n") + '\0'},
    };
    for (const auto& c : cases) {
        LocalPeer peer(SOCK_DGRAM);
        QrvLogServer server{ArString(c.id), ArString(u"127.0.0.1"), peer.port(), SOCK_DGRAM};
        ASSERT_TRUE(server.isConnected());
        EXPECT_EQ(server.socketType(), SOCK_DGRAM);
        EXPECT_TRUE(server.send(ArStringA("abc\r\n")));
        EXPECT_EQ(peer.receiveDatagram(), c.expected);
        // Nothing may follow: the zero byte travels in the same datagram as the line, not in a
        // second one.
        EXPECT_FALSE(peer.hasMore());
    }
}

TEST(QrvLogServer, StreamSocketSendsTheSameBytes)
{
    LocalPeer listener(SOCK_STREAM);
    QrvLogServer server{ArString(u"id"), ArString(u"127.0.0.1"), listener.port(), SOCK_STREAM};
    ASSERT_TRUE(server.isConnected());
    // The connection was made while the server object was built, so accept4() finds it waiting
    // before anything is sent.
    const ArFdHolder accepted(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    EXPECT_TRUE(server.send(ArStringA("x")));
    std::string got;
    while (got.size() < 4 && LocalPeer::readable(accepted.get())) {
        char buf[16];
        const ssize_t n = ::recv(accepted.get(), buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, std::string("id|x") + '\0');
}

class QrvLogServerResolver : public netfakes::NetTest {};

TEST_F(QrvLogServerResolver, AHostThatDoesNotResolveNeverSends)
{
    QrvLogServer server{ArString(u"edge1"), ArString(u"no-such-host.invalid"), 5555, SOCK_DGRAM};
    EXPECT_FALSE(server.isConnected());
    // At least one lookup went through the fake resolver; the exact number is left open.
    EXPECT_GE(dns().forwardCalls.load(), 1);
    EXPECT_FALSE(server.send(ArStringA("abc\r\n")));
    EXPECT_FALSE(server.send(ArStringA("")));

    // A name the resolver knows connects.
    LocalPeer peer(SOCK_DGRAM);
    // The name must be known before the server is built, because it has been looked up by the time
    // isConnected() is asked.
    dns().forward["collector"] = {"127.0.0.1"};
    QrvLogServer known{ArString(u"edge1"), ArString(u"collector"), peer.port(), SOCK_DGRAM};
    ASSERT_TRUE(known.isConnected());
    EXPECT_TRUE(known.send(ArStringA("z")));
    EXPECT_EQ(peer.receiveDatagram(), std::string("edge1|z") + '\0');
}

// ---- socat as the collector, the server made by the Access reader ----

// True once a UDP socket is bound to 127.0.0.1:port (as /proc/net/udp lists it).
bool udpPortBound(int port)
{
    std::ifstream table("/proc/net/udp");
    char key[32];
    std::snprintf(key, sizeof key, "0100007F:%04X", port);
    std::string line;
    while (std::getline(table, line))
        if (line.find(key) != std::string::npos)
            return true;
    return false;
}

// socat -u UDP4-RECV:<port>,bind=127.0.0.1 - with its stdout on a pipe.
class Socat {
public:
    bool start(int port)
    {
        int pipeFds[2];
        // O_CLOEXEC keeps both pipe ends from leaking into the child; the copy that adddup2 puts
        // on its stdout does not carry the flag and stays open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return false;
        m_out.reset(pipeFds[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        const std::string address = "UDP4-RECV:" + std::to_string(port) + ",bind=127.0.0.1";
        char* argv[] = {const_cast<char*>("socat"), const_cast<char*>("-u"),
                        const_cast<char*>(address.c_str()), const_cast<char*>("-"), nullptr};
        const int rc = ::posix_spawnp(&m_pid, "socat", &actions, nullptr, argv, environ);
        // The parent's write end is closed after the spawn as well. If it stayed open, the pipe
        // would not report its end when socat exits.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        if (rc != 0) {
            m_pid = -1;
            return false;
        }
        // socat binds before it reads; a send before that would be lost.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (udpPortBound(port))
                return true;
            int status = 0;
            // WNOHANG gives 0 while the child runs. Once its pid comes back it has been reaped, so
            // m_pid must be cleared or the destructor could signal an unrelated process that got
            // the same pid.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1; // it exited: the port was taken meanwhile
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Reads stdout until `count` bytes came or 10 s passed.
    std::string read(size_t count)
    {
        std::string got;
        // A timeout, an end of file or an error ends the loop with the bytes so far, so a short
        // result shows up as a mismatch in the caller.
        while (got.size() < count && LocalPeer::readable(m_out.get())) {
            char buf[256];
            const ssize_t n = ::read(m_out.get(), buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // Ends the child and waits for it, so that no zombie is left and the port is free again.
    ~Socat()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

private:
    pid_t m_pid = -1;
    ArFdHolder m_out;
};

// A port that was free a moment ago.
int freeUdpPort()
{
    // The port is released when the probe goes, so another process can take it before socat binds.
    // The caller therefore tries up to five ports.
    LocalPeer probe(SOCK_DGRAM);
    return probe.port();
}

TEST(QrvLogServerSocat, ReceivesWhatTheAccessLogsServerSends)
{
    const ConfigTestFolder dir;
    // Points the configuration at the test folder. The destructor resets it even when an ASSERT
    // leaves the test early.
    struct ExecutableDirectory {
        explicit ExecutableDirectory(const ArString& folder)
        {
            QrvLogConfig::setExecutableDirectoryForTest(folder);
        }
        ~ExecutableDirectory() { QrvLogConfig::setExecutableDirectoryForTest(ArString()); }
    } executableDirectory(dir.folder());
    Socat socat;
    int port = 0;
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = freeUdpPort();
        started = socat.start(port);
    }
    ASSERT_TRUE(started) << "socat did not start";

    std::ostringstream xml;
    xml << "<Logger><Access><Directory>" << dir.root() << "/logs</Directory>"
        << "<LogServer enable=\"true\"><HostPort>127.0.0.1:" << port << "</HostPort>"
        << "<ServerID>edge1</ServerID></LogServer></Access></Logger>\n";
    dir.write("Logger.xml", xml.str());
    QrvLogConfigPtr log(new QrvLogConfig());
    EXPECT_TRUE(log->readAccess(dir.folder(), ArString()));
    ASSERT_NE(log->logServer(), nullptr);
    ASSERT_TRUE(log->logServer()->isConnected());
    EXPECT_TRUE(log->logServer()->send(ArStringA("abc\r\n")));
    // These are 12 bytes: 6 for "edge1|", 5 for the line and 1 for the zero.
    const std::string expected = std::string("edge1|abc\r\n") + '\0';
    EXPECT_EQ(socat.read(expected.size()), expected);
}

} // namespace
