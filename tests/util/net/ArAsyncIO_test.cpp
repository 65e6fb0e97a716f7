#include "util/net/ArAsyncIO.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/net/ConnectionPeers.h"
#include "tests/util/net/EngineFakes.h"
#include "util/log/MessageIds.h"
#include "util/net/ArIORequest.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ITlsCompanion.h"
#include "util/net/UDPConnection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

using enginefakes::Call;
using enginefakes::RecordingEngine;

// An engine with its workers running, terminated and destroyed at the end of the scope.
struct Running {
    explicit Running(bool useCompletionPort = true, uint32_t io = 2, uint32_t maxIo = 4, uint32_t cr = 2,
                     bool secure = false)
        : engine(useCompletionPort, secure)
    {
        enginefakes::installMessageScope();
        engine.init(io, maxIo, cr, 64, 4, 0);
    }
    ~Running()
    {
        engine.openGate();
        engine.term();
    }
    RecordingEngine engine;
};

// A loopback pair: the client's socket and the server side handed to the engine.
struct Pair {
    Pair()
    {
        ok = netpeers::tcpPair(client, server);
    }
    ~Pair()
    {
        if (client >= 0)
            ::close(client);
    }
    void send(const std::string& data) const
    {
        size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(client, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }
    // Reads until `n` bytes came or the peer ended.
    std::string receive(size_t n) const
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                break;
            const ssize_t got = ::recv(client, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // Whether the client reads end of file within the time.
    bool seesEof(int ms = 10000) const
    {
        char buf[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            const ssize_t got = ::recv(client, buf, sizeof buf, 0);
            if (got == 0)
                return true;
            if (got < 0 && errno != EAGAIN && errno != EINTR)
                return true;
        }
        return false;
    }
    void reset()
    {
        linger l{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(client);
        client = -1;
    }
    int client = -1;
    int server = -1;
    bool ok = false;
};

TEST(ArAsyncIO, EchoRoundTripOnLoopback)
{
    Running r;
    r.engine.echo = true;
    Pair p;
    ASSERT_TRUE(p.ok);
    const unsigned id = r.engine.addSocket(p.server);
    ASSERT_NE(id, 0u);
    p.send("hello engine");
    EXPECT_EQ(p.receive(12), "hello engine");
    ::shutdown(p.client, SHUT_WR);
    ASSERT_TRUE(r.engine.waitFor([&] { return r.engine.disconnects(id) == 1; }));
    EXPECT_EQ(r.engine.disconnectsStillListed(), 0);
}

} // namespace
