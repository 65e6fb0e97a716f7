// EngineFakes: a recording owner on the real socket engine, for the engine's tests.
//
// RecordingEngine derives from ArAsyncIO and records each callback with its connection id,
// thread, worker group and byte count. Its behaviour is set per test: whether queueRead
// issues a read, an echo mode (each read is written back, the next read follows the write),
// a gate that holds read completions, the answers of prepareConnection and isIdle, and hooks.
// Every record wakes waitFor, so tests wait on conditions, not on time.
//
// The message type lives above util: the tests define an empty stand-in and install the
// message scope with it.
#pragma once

#include "tests/util/net/ConnectionPeers.h"
#include "tests/util/net/WaitFor.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArException.h"
#include "util/core/ArMemory.h"
#include "util/core/ArOutOfMemory.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArConnection.h"
#include "util/net/ArMessageScope.h"
#include "util/platform/ArThreadId.h"
#include "util/thread/WdxFiber.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ArMessagePtr {
public:
    int marker = 0;
};

namespace enginefakes {

inline void installMessageScope()
{
    arnet::setMessageScope([](arnet::MessageStep step, void* argument) {
        ArMessagePtr empty;
        step(argument, empty);
    });
}

// How often each repeated path runs: AR_ENGINE_REPEAT, else `fallback`.
inline int repeatCount(int fallback)
{
    const char* text = std::getenv("AR_ENGINE_REPEAT");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

inline int countDirEntries(const char* path)
{
    int n = 0;
    if (DIR* d = ::opendir(path)) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

inline int threadCount()
{
    return countDirEntries("/proc/self/task");
}

inline int fdCount()
{
    return countDirEntries("/proc/self/fd");
}

struct Call {
    std::string what;
    unsigned id;
    int thread;
    int group;
    unsigned bytes;
    unsigned size = 0;
    // Ran on a fiber.
    bool fiber = false;
};

class Cookie : public ArObject {
public:
    explicit Cookie(unsigned id) : m_id(id) {}
    unsigned m_id;
    // Echo mode: a write is in flight. Deciding and issuing under the lock keeps a late
    // queueRead from issuing a read while the echo is out (its completion's echo would be
    // refused as a second write).
    std::mutex m_echoLock;
    bool m_writing = false;
};

class RecordingEngine : public ArAsyncIO {
public:
    explicit RecordingEngine(bool useCompletionPort = true, bool secure = false) : ArAsyncIO(secure)
    {
        setUseCompletionPort(useCompletionPort);
    }
    ~RecordingEngine() override = default;

    // ---- behaviour ----
    std::atomic<bool> issueReads{true};
    std::atomic<bool> echo{false};
    std::atomic<bool> refuse{false};
    std::atomic<bool> prepareAnswer{true};
    std::atomic<bool> idleAnswer{true};
    std::atomic<bool> gateReads{false};
    std::atomic<bool> throwOutOfMemory{false};
    std::function<void(unsigned id, ArBuffer& data, unsigned bytes)> readHook;
    // Runs last in onDisconnect, outside every lock of this owner.
    std::function<void(unsigned id)> disconnectHook;

    void openGate()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_gateOpen = true;
        m_changed.notify_all();
    }

    // ---- records ----
    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls;
    }
    std::vector<Call> callsOf(const std::string& what, unsigned id = 0) const
    {
        std::vector<Call> out;
        for (const Call& c : calls())
            if (c.what == what && (id == 0 || c.id == id))
                out.push_back(c);
        return out;
    }
    std::string received(unsigned id) const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_received.find(id);
        return it == m_received.end() ? std::string() : it->second;
    }
    int disconnects(unsigned id) const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it = m_disconnects.find(id);
        return it == m_disconnects.end() ? 0 : it->second;
    }
    int totalDisconnects() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_totalDisconnects;
    }
    // Disconnects that found their id still in the table.
    int disconnectsStillListed() const { return m_stillListed.load(); }
    unsigned lastId() const { return m_lastId.load(); }
    int blockedReads() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_blocked;
    }

    // Waits until `done()` holds (checked after every record), at most `ms`.
    bool waitFor(const std::function<bool()>& done, int ms = 10000)
    {
        return netfakes::waitFor(m_mutex, m_changed, done, ms);
    }

    // Hands a connected socket over as the engine's own hand-off does (from this thread).
    unsigned addSocket(int fd, const std::string& firstData = "")
    {
        auto* c = new ArConnection(AF_INET);
        c->setSocket(fd);
        ArObjectPtr context;
        ArMessagePtr message;
        ArBuffer first;
        if (!firstData.empty()) {
            first.attach(new ArMemory(static_cast<uint32_t>(firstData.size()), nullptr), 0, 0);
            std::memcpy(first.endPtr(), firstData.data(), firstData.size());
            first.addEnd(static_cast<uint32_t>(firstData.size()));
        }
        m_lastId = 0;
        addConnection(c, context, first, message);
        return m_lastId.load();
    }

    // ---- the owner's callbacks ----
    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool, ArMessagePtr&) override
    {
        record("onConnect", id, 0);
        m_lastId = id;
        if (throwOutOfMemory)
            throw ArOutOfMemory(ArString(u"no memory for the test"));
        if (!refuse)
            cookieOut = ArObjectPtr(new Cookie(id));
    }
    bool onConnectionReady(ArObjectPtr& cookie) override
    {
        record("onConnectionReady", idOf(cookie), 0);
        return true;
    }
    void onDisconnect(ArObjectPtr& cookie) override
    {
        const unsigned id = idOf(cookie);
        if (getConnection(id) != nullptr)
            ++m_stillListed;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            ++m_disconnects[id];
            ++m_totalDisconnects;
        }
        record("onDisconnect", id, 0);
        if (disconnectHook)
            disconnectHook(id);
    }
    bool queueRead(ArObjectPtr& cookie) override
    {
        const InCallback in;
        const unsigned id = idOf(cookie);
        record("queueRead", id, 0);
        auto* c = static_cast<Cookie*>(cookie.get());
        std::unique_lock<std::mutex> guard(c->m_echoLock, std::defer_lock);
        if (echo)
            guard.lock();
        if (!issueReads || (echo && c->m_writing))
            return true;
        return readAsync(id);
    }
    bool queueWrite(ArObjectPtr& cookie) override
    {
        const InCallback in;
        const unsigned id = idOf(cookie);
        record("queueWrite", id, 0);
        auto* c = static_cast<Cookie*>(cookie.get());
        if (!echo)
            return true;
        std::lock_guard<std::mutex> guard(c->m_echoLock);
        if (!c->m_writing)
            return true;
        c->m_writing = false;
        return readAsync(id);
    }
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override
    {
        countNested();
        const InCallback in;
        const unsigned id = idOf(cookie);
        // Recorded before the bytes count as received: a test waiting for them sees the call.
        record("onReadComplete", id, bytes, data.size());
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_received[id].append(reinterpret_cast<const char*>(data.endPtr() - bytes), bytes);
        }
        if (readHook)
            readHook(id, data, bytes);
        if (gateReads) {
            std::unique_lock<std::mutex> g(m_mutex);
            ++m_blocked;
            m_changed.notify_all();
            m_changed.wait(g, [this] { return m_gateOpen; });
            --m_blocked;
        }
        if (echo) {
            auto* c = static_cast<Cookie*>(cookie.get());
            ArBuffer out(data.memory().get(), data.end() - bytes, data.end());
            std::lock_guard<std::mutex> guard(c->m_echoLock);
            c->m_writing = true;
            if (!writeAsync(id, out))
                c->m_writing = false;
        }
    }
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override
    {
        countNested();
        const InCallback in;
        record("onWriteComplete", idOf(cookie), bytes);
    }
    void onDatagramReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes,
                                const SockAddrStore& sender, int senderLength) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_received[idOf(cookie)].append(reinterpret_cast<const char*>(data.endPtr() - bytes), bytes);
            m_senderPort = sender.GetPort(0);
            m_senderLength = senderLength;
        }
        record("onDatagramReadComplete", idOf(cookie), bytes);
    }
    int senderPort() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_senderPort;
    }
    int senderLength() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_senderLength;
    }
    // Read and write completions that began while the same thread was still inside one of
    // this owner's callbacks (or a request issued from one): a completion run inline.
    int inlineCompletions() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_inline;
    }
    // The read sizes (buffer capacities) of a connection's completed reads, in order.
    std::vector<unsigned> readSizes(unsigned id) const
    {
        std::vector<unsigned> out;
        for (const Call& c : calls())
            if (c.what == "onReadComplete" && c.id == id)
                out.push_back(c.size);
        return out;
    }

    ArTransportPtr createTransport() override { return ArTransportPtr(); }
    bool isIdle(ArObjectPtr& cookie, int64_t, int) override
    {
        record("isIdle", idOf(cookie), 0);
        return idleAnswer;
    }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }
    bool prepareConnection(ArConnection* connection) override
    {
        return prepareAnswer && ArAsyncIO::prepareConnection(connection);
    }
    void readConfig(ArConfigNodePtr) override { ++m_configReads; }
    int configReads() const { return m_configReads.load(); }

private:
    static unsigned idOf(ArObjectPtr& cookie)
    {
        return cookie.isNull() ? 0 : static_cast<Cookie*>(cookie.get())->m_id;
    }
    void record(const char* what, unsigned id, unsigned bytes, unsigned size = 0)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        Call c{what, id, arCurrentThreadId(), ArAsyncIO::callingWorkerGroup(), bytes};
        c.size = size;
        c.fiber = WdxFiber::current() != nullptr;
        m_calls.push_back(c);
        m_changed.notify_all();
    }

    // Marks the calling thread as inside a callback for the object's lifetime.
    struct InCallback {
        InCallback() { ++t_callbackDepth; }
        ~InCallback() { --t_callbackDepth; }
        InCallback(const InCallback&) = delete;
        InCallback& operator=(const InCallback&) = delete;
    };
    void countNested()
    {
        if (t_callbackDepth == 0)
            return;
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_inline;
    }

    static inline thread_local int t_callbackDepth = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::map<unsigned, std::string> m_received;
    std::map<unsigned, int> m_disconnects;
    int m_totalDisconnects = 0;
    int m_inline = 0;
    int m_blocked = 0;
    bool m_gateOpen = false;
    int m_senderPort = 0;
    int m_senderLength = 0;
    std::atomic<int> m_stillListed{0};
    std::atomic<unsigned> m_lastId{0};
    std::atomic<int> m_configReads{0};
};

} // namespace enginefakes
