// The socket engine under a minimal HTTP owner: it reads each request up to its blank line
// and answers 200 with a 1 KiB body, keeping the connection alive. BM_EngineKeepAliveRequest
// times one request and reply over one loopback connection; BM_EngineWrk, run with AR_WRK=1
// (bench/engine_wrk.sh), serves `wrk -t4 -c64 -d10s` and prints wrk's report. The OnFibers
// forms are the same with every completion dispatched on a fiber of a published pool.
#include "util/core/ArBuffer.h"
#include "util/core/ArMemory.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArConnection.h"
#include "util/net/ArMessageScope.h"
#include "util/net/ArNetSettings.h"
#include "util/platform/ArSocketCalls.h"
#include "util/thread/WdxFiberGlobals.h"
#include "util/thread/WdxFiberPool.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Runs a small HTTP server on the engine and drives it from a blocking client socket or from wrk.
// Server's thread accepts sockets and hands them to HttpOwner, which keeps a Cookie for each
// connection. A read completion turns finished request headers into owed replies, and sendDue
// writes them as one block; after the write, queueWrite sends what has come due meanwhile or goes
// back to reading. The counts and flags change under the Cookie's mutex, which is released before
// readAsync or writeAsync is called.
class ArMessagePtr {};

namespace {

// 67 header bytes and 1024 of body make 1091. Content-Length has to agree with the body, and the
// client loop below relies on this size to find a reply's end.
const std::string kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x');

class HttpOwner : public ArAsyncIO {
public:
    // State of one connection. onConnect puts nothing else in the engine's context pointer, which
    // is what makes the static_casts in the callbacks valid.
    class Cookie : public ArObject {
    public:
        explicit Cookie(unsigned id) : m_id(id) {}
        const unsigned m_id;
        std::mutex m_mutex;
        std::string m_header;   // guarded by m_mutex
        int m_due = 0;          // replies owed, guarded by m_mutex
        // Set by sendDue when it takes the owed replies and cleared by queueWrite or a refused
        // write, which keeps the connection to one write at a time.
        bool m_writing = false; // guarded by m_mutex
    };

    HttpOwner() { setUseCompletionPort(false); }

    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool, ArMessagePtr&) override
    {
        cookieOut = ArObjectPtr(new Cookie(id));
    }
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override {}
    bool queueRead(ArObjectPtr& cookie) override
    {
        auto* c = static_cast<Cookie*>(cookie.get());
        {
            std::lock_guard<std::mutex> g(c->m_mutex);
            if (c->m_writing)
                return true; // the write completion reads again
        }
        return readAsync(c->m_id);
    }
    bool queueWrite(ArObjectPtr& cookie) override
    {
        auto* c = static_cast<Cookie*>(cookie.get());
        {
            std::lock_guard<std::mutex> g(c->m_mutex);
            c->m_writing = false;
        }
        // The flag must be cleared before this, as sendDue declines while it is set. Replies that
        // came due during the last write go out now; with none owed, reading resumes.
        if (sendDue(*c))
            return true;
        return readAsync(c->m_id);
    }
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override
    {
        auto* c = static_cast<Cookie*>(cookie.get());
        {
            std::lock_guard<std::mutex> g(c->m_mutex);
            c->m_header.append(reinterpret_cast<const char*>(data.endPtr() - bytes), bytes);
            size_t end;
            // Searching the joined text also finds a blank line cut by a read boundary. A 31-byte
            // request has its blank line at 27, so 31 bytes are erased and a pipelined request
            // moves to the front; two requests in one read make m_due 2.
            while ((end = c->m_header.find("\r\n\r\n")) != std::string::npos) {
                c->m_header.erase(0, end + 4);
                ++c->m_due;
            }
        }
        // The result can be ignored: if a write is out, the count stays in m_due for queueWrite to
        // pick up.
        sendDue(*c);
    }
    void onWriteComplete(ArObjectPtr&, unsigned) override {}
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return true; }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }
    void readConfig(ArConfigNodePtr) override {}

private:
    // Writes every reply owed in one write; false when nothing was owed or a write is out.
    bool sendDue(Cookie& c)
    {
        int due;
        {
            std::lock_guard<std::mutex> g(c.m_mutex);
            if (c.m_writing || c.m_due == 0)
                return false;
            due = c.m_due;
            c.m_due = 0;
            c.m_writing = true;
        }
        const uint32_t length = static_cast<uint32_t>(kReply.size() * due);
        ArBuffer out(new ArMemory(length, nullptr), 0, 0);
        for (int i = 0; i < due; ++i) {
            std::memcpy(out.endPtr(), kReply.data(), kReply.size());
            out.addEnd(static_cast<uint32_t>(kReply.size()));
        }
        if (!writeAsync(c.m_id, out)) {
            // Gives the flag back, or each later sendDue would return false and queueRead would
            // start no more reads.
            std::lock_guard<std::mutex> g(c.m_mutex);
            c.m_writing = false;
        }
        return true;
    }
};

// The owner with its listener thread on 127.0.0.1 and a port the system chose.
class Server {
public:
    explicit Server(bool onFibers = false)
    {
        m_owner.setFiberDispatch(onFibers);
        if (onFibers) {
            m_fibers.reset(new WdxFiberPool(4096));
            fiberPool = m_fibers.get();
        }
        arnet::setMessageScope([](arnet::MessageStep step, void* argument) {
            ArMessagePtr empty;
            step(argument, empty);
        });
        m_owner.init(2, 4, 4, 4096, 16, 0);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listener, 1024);
        // The port was left at zero for bind to choose, so it has to be read back before port()
        // can report it.
        socklen_t len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int fd = arplatform::acceptSocket(m_listener, nullptr, nullptr);
                if (fd < 0) {
                    // A failed accept ends the thread only once m_stop is set; otherwise the loop
                    // tries again.
                    if (m_stop)
                        return;
                    continue;
                }
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                auto* c = new ArConnection(AF_INET);
                c->setSocket(fd);
                ArObjectPtr context;
                m_owner.acceptConnection(c, context);
            }
        });
    }
    ~Server()
    {
        // The flag goes first, since shutdown makes the blocked accept fail and the thread then
        // checks it. Joining before close keeps the descriptor number from being reused under the
        // thread, and term follows when no more connections can be handed over.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
        m_owner.term();
        if (m_fibers)
            fiberPool = nullptr;
    }
    uint16_t port() const { return m_port; }

private:
    std::unique_ptr<WdxFiberPool> m_fibers; // outlives the owner's term
    HttpOwner m_owner;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One connection serves the whole run with one request outstanding, so connecting isn't timed and
// the bytes received belong to the current reply.
void keepAliveRequest(benchmark::State& state, bool onFibers)
{
    Server server(onFibers);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        return;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::string buf(8192, '\0');
    for (auto _ : state) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        size_t got = 0;
        // TCP may deliver the 1091 bytes in pieces, say 1000 and then 91, so they are summed until
        // the reply is complete.
        while (got < kReply.size()) {
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                state.SkipWithError("connection ended");
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    state.SetItemsProcessed(state.iterations());
    ::close(fd);
}

void BM_EngineKeepAliveRequest(benchmark::State& state)
{
    keepAliveRequest(state, false);
}
// Wall time is used because the reply is made on other threads while this one waits in recv.
BENCHMARK(BM_EngineKeepAliveRequest)->UseRealTime();

void BM_EngineKeepAliveRequestOnFibers(benchmark::State& state)
{
    keepAliveRequest(state, true);
}
BENCHMARK(BM_EngineKeepAliveRequestOnFibers)->UseRealTime();

void wrk(benchmark::State& state, bool onFibers)
{
    if (!std::getenv("AR_WRK")) {
        state.SkipWithError("set AR_WRK=1 (bench/engine_wrk.sh) to run wrk");
        return;
    }
    Server server(onFibers);
    for (auto _ : state) {
        // popen reads only standard output, so 2>&1 brings error text from wrk or the shell into
        // the report too.
        const std::string command =
            "wrk -t4 -c64 -d10s --latency http://127.0.0.1:" + std::to_string(server.port()) + "/ 2>&1";
        std::string report;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char line[512];
            while (std::fgets(line, sizeof line, pipe))
                report += line;
            ::pclose(pipe);
        }
        std::fputs(report.c_str(), stdout);
    }
}

void BM_EngineWrk(benchmark::State& state)
{
    wrk(state, false);
}
BENCHMARK(BM_EngineWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EngineWrkOnFibers(benchmark::State& state)
{
    wrk(state, true);
}
BENCHMARK(BM_EngineWrkOnFibers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
