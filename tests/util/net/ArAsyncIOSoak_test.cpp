// A long run of the engine: thousands of concurrent loopback connections through an echo
// owner, every byte checked per connection, then no socket left half-closed and no
// descriptor left open; once with completions on the workers, once on fibers.
#include "util/net/ArAsyncIO.h"

#include "tests/util/net/ConnectionPeers.h"
#include "tests/util/net/EngineFakes.h"
#include "util/net/ArNetSettings.h"
#include "util/platform/ArSocketCalls.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writes back whatever it reads; the next read is issued once the write completed. The
// engine asks for a read after every read completion (queueRead) and after every write
// completion (queueWrite), on any worker: deciding and issuing under the cookie's lock keeps
// a late queueRead from issuing a read while an echo is still in flight.
class EchoOwner : public ArAsyncIO {
public:
    // The callbacks get the cookie rather than the id, so it carries the id needed to issue more
    // I/O along with the lock and the flag that order that I/O.
    class Cookie : public ArObject {
    public:
        explicit Cookie(unsigned id) : m_id(id) {}
        const unsigned m_id;
        std::mutex m_lock;
        // Guarded by m_lock. It is true from just before an echo is issued until queueWrite sees
        // it complete, and queueRead issues nothing while it is true.
        bool m_writing = false;
    };

    std::atomic<int> disconnects{0};
    // Must still be 0 at the end: each client half-closes after its last byte came back, so no
    // echo should meet a closing connection.
    std::atomic<int> refusedWrites{0};

    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool, ArMessagePtr&) override
    {
        cookieOut = ArObjectPtr(new Cookie(id));
    }
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override { ++disconnects; }
    bool queueRead(ArObjectPtr& cookie) override
    {
        auto* c = static_cast<Cookie*>(cookie.get());
        std::lock_guard<std::mutex> guard(c->m_lock);
        // Answering true without reading keeps the connection alive. The postponed read is issued
        // by queueWrite once the echo has completed.
        return c->m_writing ? true : readAsync(c->m_id);
    }
    bool queueWrite(ArObjectPtr& cookie) override
    {
        auto* c = static_cast<Cookie*>(cookie.get());
        std::lock_guard<std::mutex> guard(c->m_lock);
        if (!c->m_writing)
            return true;
        c->m_writing = false;
        return readAsync(c->m_id);
    }
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override
    {
        auto* c = static_cast<Cookie*>(cookie.get());
        // The new bytes are the last ones in the buffer: with an end of 300 and 100 bytes read,
        // the echo covers 200 to 300.
        ArBuffer out(data.memory().get(), data.end() - bytes, data.end());
        std::lock_guard<std::mutex> guard(c->m_lock);
        // Set before the write is issued, because its completion can reach another worker before
        // writeAsync returns. That worker's queueWrite then waits for m_lock and finds the flag
        // set.
        c->m_writing = true;
        if (!writeAsync(c->m_id, out)) {
            // Only a closing connection may refuse; a refused echo would lose its bytes.
            c->m_writing = false;
            ++refusedWrites;
        }
    }
    void onWriteComplete(ArObjectPtr&, unsigned) override {}
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return false; }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }
    void readConfig(ArConfigNodePtr) override {}
};

uint8_t pattern(size_t connection, size_t offset)
{
    // The factor 7 alone repeats every 256 bytes, so the shifted term moves the sequence on by one
    // each 4096 bytes and a block displaced by 4096 is noticed. Connection 1 gives 131 at offset 0
    // and 132 at offset 4096.
    return static_cast<uint8_t>(connection * 131 + offset * 7 + (offset >> 12));
}

// The two counts double as offsets into the connection's pattern. A client that is done, whether
// it ended well or failed, keeps its descriptor open until soak closes it.
struct Client {
    int fd = -1;
    size_t index = 0;
    size_t sent = 0;
    size_t received = 0;
    bool finishedSending = false;
    bool done = false;
    bool corrupt = false;
};

void describe(const Client& c, const char* what)
{
    std::fprintf(stderr, "soak: connection %zu %s: sent %zu, received %zu%s%s\n", c.index, what, c.sent,
                 c.received, c.finishedSending ? ", finished sending" : "", c.corrupt ? ", corrupt" : "");
}

// Drives its share of the clients until each has sent `perConnection` bytes, read them all
// back, and seen the end of file after its own.
void drive(std::vector<Client>& clients, size_t perConnection, std::atomic<int>& failures)
{
    std::vector<pollfd> fds(clients.size());
    std::vector<uint8_t> out(64 << 10), in(64 << 10);
    size_t open = clients.size();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            // poll skips negative descriptors, so a finished client keeps its slot and fds[i]
            // still belongs to clients[i].
            fds[i].fd = c.done ? -1 : c.fd;
            // POLLOUT is dropped once everything is sent. An idle socket is nearly always
            // writable, and asking on would make poll return at once each time.
            fds[i].events = POLLIN | (c.sent < perConnection ? POLLOUT : 0);
            fds[i].revents = 0;
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if (c.done || fds[i].revents == 0)
                continue;
            if ((fds[i].revents & POLLOUT) && c.sent < perConnection) {
                const size_t n = std::min(out.size(), perConnection - c.sent);
                for (size_t k = 0; k < n; ++k)
                    out[k] = pattern(c.index, c.sent + k);
                // A partial send is normal here. sent grows by what the kernel took, and the next
                // turn builds the rest of the pattern from that offset.
                const ssize_t w = ::send(c.fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0)
                    c.sent += static_cast<size_t>(w);
            }
            if (c.sent == perConnection && !c.finishedSending && c.received == perConnection) {
                ::shutdown(c.fd, SHUT_WR);
                c.finishedSending = true;
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t r = ::recv(c.fd, in.data(), in.size(), MSG_DONTWAIT);
                if (r > 0) {
                    for (ssize_t k = 0; k < r; ++k)
                        if (in[static_cast<size_t>(k)] !=
                            pattern(c.index, c.received + static_cast<size_t>(k)))
                            c.corrupt = true;
                    c.received += static_cast<size_t>(r);
                    // The half-close has to follow the last byte within this turn. With nothing
                    // left to send or receive, poll would report no further event for this client
                    // and it would wait until the deadline.
                    if (c.received == perConnection && c.sent == perConnection && !c.finishedSending) {
                        ::shutdown(c.fd, SHUT_WR);
                        c.finishedSending = true;
                    }
                } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                    // End of file counts as success only after the full, intact echo and the
                    // client's own half-close. Anything else, including a receive error, is a
                    // failure.
                    if (r != 0 || c.received != perConnection || c.corrupt || !c.finishedSending) {
                        describe(c, r == 0 ? "ended early" : "failed");
                        ++failures;
                    }
                    c.done = true;
                    --open;
                }
            }
        }
    }
    for (const Client& c : clients)
        if (!c.done)
            describe(c, "stalled");
    // Clients still open at the deadline count as one failure each.
    failures += static_cast<int>(open);
}

void soak(bool onFibers)
{
    enginefakes::installMessageScope();
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The soft limit may be raised up to the hard limit without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    size_t connections = 2000;
    // Both ends of a connection live in this process, so each costs two descriptors, with 256 kept
    // for the rest. 2000 connections need 4256; a limit of 1024 leaves (1024 - 256) / 2 = 384.
    if (limit.rlim_cur < 2 * connections + 256) {
        connections = limit.rlim_cur > 512 ? (limit.rlim_cur - 256) / 2 : 128;
        std::printf("soak: descriptor limit %llu, scaled down to %zu connections\n",
                    static_cast<unsigned long long>(limit.rlim_cur), connections);
    }
    const char* bytesText = std::getenv("AR_SOAK_BYTES");
    const size_t total = bytesText ? std::strtoull(bytesText, nullptr, 10) : (size_t{1} << 30);
    // By default 2^30 bytes over 2000 connections gives 536870 bytes each. The lower bound of 1
    // also covers a variable that parses to 0.
    const size_t perConnection = std::max<size_t>(1, total / connections);

    // Taken before the engine and the sockets exist and compared after the scope below has
    // destroyed them.
    const int fdBaseline = enginefakes::fdCount();
    arnet::setReadBufferSize(65536);
    {
        EchoOwner engine;
        engine.setFiberDispatch(onFibers);
        engine.init(4, 8, 0, 4096, 16, 0);

        const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = netpeers::loopback(0);
        ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(l, 4096), 0);
        const uint16_t port = netpeers::localPort(l);

        std::atomic<size_t> accepted{0};
        std::thread acceptor([&] {
            while (accepted < connections) {
                pollfd p{l, POLLIN, 0};
                if (::poll(&p, 1, 10000) != 1)
                    break;
                const int fd = arplatform::acceptSocket(l, nullptr, nullptr);
                if (fd < 0)
                    continue;
                // The engine takes the connection over with acceptConnection; nothing here deletes
                // it.
                auto* c = new ArConnection(AF_INET);
                c->setSocket(fd);
                ArObjectPtr context;
                engine.acceptConnection(c, context);
                ++accepted;
            }
        });

        std::vector<Client> clients(connections);
        for (size_t i = 0; i < connections; ++i) {
            clients[i].index = i;
            clients[i].fd = netpeers::connectWhenListening(port, 10000);
            ASSERT_GE(clients[i].fd, 0) << i;
        }
        // The thread polls the listening socket, so it has to end before that socket is closed.
        acceptor.join();
        ::close(l);
        ASSERT_EQ(accepted.load(), connections);

        const size_t groups = 4;
        std::vector<std::vector<Client>> shares(groups);
        // The clients are copied, descriptors included. From here on the shares hold the live
        // state, and the descriptors are closed through them.
        for (size_t i = 0; i < connections; ++i)
            shares[i % groups].push_back(clients[i]);
        std::atomic<int> failures{0};
        std::vector<std::thread> drivers;
        for (auto& share : shares)
            drivers.emplace_back(
                [&share, perConnection, &failures] { drive(share, perConnection, failures); });
        for (std::thread& t : drivers)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(engine.refusedWrites.load(), 0);
        for (auto& share : shares)
            for (Client& c : share)
                ::close(c.fd);

        // This second engine is never initialised; it only lends its waitFor.
        enginefakes::RecordingEngine waiter;
        EXPECT_TRUE(waiter.waitFor([&] { return engine.disconnects.load() == static_cast<int>(connections); },
                                   30000));
        ArIOStats stats;
        engine.getStatistics(stats);
        EXPECT_EQ(stats.getBytesRead(), perConnection * connections);
        EXPECT_EQ(stats.getBytesWritten(), perConnection * connections);

        // A socket in close-wait has seen its peer's end but was not closed on its own side. Both
        // port directions are listed, so either end of a connection would show up.
        const std::string command = "ss -Htan state close-wait '( sport = :" + std::to_string(port) +
                                    " or dport = :" + std::to_string(port) + " )' 2>/dev/null";
        std::string listing;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe))
                listing += line;
            ::pclose(pipe);
        }
        EXPECT_EQ(listing, "");
        engine.term();
    }
    // The read buffer size is shared by the process, so it goes back to 4096 for later tests.
    arnet::setReadBufferSize(4096);
    EXPECT_EQ(enginefakes::fdCount(), fdBaseline);
}

TEST(ArAsyncIOSoak, ThousandsOfEchoConnectionsEveryByteChecked)
{
    soak(false);
}

// The same run with every completion dispatched on a fiber (a new one each: no pool).
TEST(ArAsyncIOSoak, ThousandsOfEchoConnectionsOnFibers)
{
    soak(true);
}

} // namespace
