// AdaptorFakes: a recording protocol adaptor for the listener side's tests.
//
// TestAdaptor answers the subclass operations as a protocol without TLS would (start and
// stopProtocol true, no configuration node, no DNS cache) and records each onConnect with its
// time (arGetTickMs), thread and peer. Its connections either echo what they read or answer
// one HTTP request with a fixed 200 reply and close. Tests can hold onConnect (to keep a
// listener thread inside its loop) and make getDNSCache throw (an exception in the loop).
// Every record wakes waitFor, so tests wait on conditions, not on time.
//
// The message type lives above util: nothing here needs more than its declaration.
#pragma once

#include "tests/util/net/WaitFor.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArException.h"
#include "util/core/ArMemory.h"
#include "util/core/ArTime.h"
#include "util/net/ArProtocolAdaptor.h"
#include "util/platform/ArThreadId.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace adaptorfakes {

inline const char kHttpReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

class Connection : public ArObject {
public:
    explicit Connection(unsigned id) : m_id(id) {}
    unsigned m_id;
    std::string m_request;
    std::atomic<bool> m_writing{false};
    std::atomic<bool> m_answered{false};
};

class TestAdaptor : public ArProtocolAdaptor {
public:
    enum Mode { kEcho, kHttp };
    struct Connect {
        unsigned id;
        int64_t tickMs;
        int thread;
        std::string peer;
    };

    explicit TestAdaptor(Mode mode = kEcho, const char16_t* displayName = u"TestProtocol")
        : ArProtocolAdaptor(ArString(displayName), ArString(u"TestProtocol"), false), m_mode(mode)
    {
    }
    ~TestAdaptor() override { release(); }

    // ---- behaviour ----
    // onConnect blocks until release() while set.
    std::atomic<bool> holdConnects{false};
    // getDNSCache throws this many more times.
    std::atomic<int> dnsThrows{0};
    std::atomic<int> fatalErrors{0};
    std::atomic<bool> stopProtocolAnswer{true};
    std::atomic<int> stopProtocolCalls{0};

    void release()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        holdConnects = false;
        m_changed.notify_all();
    }

    // ---- records ----
    std::vector<Connect> connects() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_connects;
    }
    size_t connectCount() const { return connects().size(); }
    int heldNow() const { return m_held.load(); }
    int disconnects() const { return m_disconnects.load(); }

    // Waits until `done()` holds (checked after every record), at most `ms`.
    bool waitFor(const std::function<bool()>& done, int ms = 10000)
    {
        return netfakes::waitFor(m_mutex, m_changed, done, ms);
    }

    // ---- the subclass operations ----
    bool start() override { return true; }
    bool stopProtocol() override
    {
        ++stopProtocolCalls;
        return stopProtocolAnswer.load();
    }
    ArConfigNodePtr getConfigNode() override { return ArConfigNodePtr(); }
    void onFatalListenerError() override { ++fatalErrors; }
    ArDNSCache* getDNSCache() override
    {
        if (dnsThrows.load() > 0) {
            --dnsThrows;
            throw ArException(ArString(u"thrown in the accept loop"));
        }
        return nullptr;
    }

    // ---- the engine's callbacks ----
    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool, ArMessagePtr&) override
    {
        {
            std::unique_lock<std::mutex> g(m_mutex);
            m_connects.push_back(Connect{id, arGetTickMs(), static_cast<int>(arCurrentThreadId()),
                                         getPeerAddressA(id).c_str()});
            ++m_held;
            m_changed.notify_all();
            m_changed.wait(g, [this] { return !holdConnects.load(); });
            --m_held;
        }
        cookieOut = ArObjectPtr(new Connection(id));
    }
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override
    {
        ++m_disconnects;
        std::lock_guard<std::mutex> g(m_mutex);
        m_changed.notify_all();
    }
    bool queueRead(ArObjectPtr& cookie) override
    {
        auto* c = static_cast<Connection*>(cookie.get());
        if (c->m_writing.load() || c->m_answered.load())
            return true;
        return readAsync(c->m_id);
    }
    bool queueWrite(ArObjectPtr& cookie) override
    {
        auto* c = static_cast<Connection*>(cookie.get());
        if (m_mode == kHttp) {
            if (c->m_answered.load())
                close(c->m_id, true);
            return true;
        }
        if (c->m_writing.exchange(false))
            return readAsync(c->m_id);
        return true;
    }
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override
    {
        auto* c = static_cast<Connection*>(cookie.get());
        if (m_mode == kEcho) {
            ArBuffer out(data.memory().get(), data.end() - bytes, data.end());
            c->m_writing = true;
            if (!writeAsync(c->m_id, out))
                c->m_writing = false;
            return;
        }
        c->m_request.append(reinterpret_cast<const char*>(data.endPtr() - bytes), bytes);
        if (c->m_request.find("\r\n\r\n") == std::string::npos || c->m_answered.exchange(true))
            return;
        const uint32_t n = sizeof kHttpReply - 1;
        ArBuffer out;
        out.attach(new ArMemory(n, nullptr), 0, 0);
        std::memcpy(out.endPtr(), kHttpReply, n);
        out.addEnd(n);
        writeAsync(c->m_id, out);
    }
    void onWriteComplete(ArObjectPtr&, unsigned) override {}
    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr&, int64_t, int) override { return true; }

private:
    Mode m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Connect> m_connects;
    std::atomic<int> m_held{0};
    std::atomic<int> m_disconnects{0};
};

} // namespace adaptorfakes
