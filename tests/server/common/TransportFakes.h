// TransportFakes: a root whose deferred calls the test runs, and an engine stand-in that
// records what a transport asks of it and completes writes on command.
//
// FakeApcRoot answers queueAPC by keeping the call: runApcs runs the kept calls on the calling
// thread, or, after startWorkers(n), n threads run them as they come (the stress tests).
// FakeAsyncIO records readAsync, writeAsync (the bytes of each write, flattened) and close;
// completeWrite hands the oldest write's completion to its transport as the engine would
// (onWriteComplete, then queueWrite). With autoComplete a thread of its own completes writes
// as they come, and it counts any write issued while another was still in flight. `events`
// keeps the order of writes ("write"), their completions ("done") and closes ("close").
#pragma once

#include "server/common/DzBufferedTransport.h"
#include "server/common/IRoot.h"
#include "tests/util/net/NullAsyncIO.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArMemory.h"
#include "util/net/ArGatherBuffer.h"
#include "util/net/IAsyncIO.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace transportfakes {

// An unpooled block holding `text`, viewed whole.
inline ArBuffer bufferOf(const std::string& text)
{
    ArMemoryPtr block(new ArMemory(static_cast<uint32_t>(text.size() ? text.size() : 1), nullptr));
    ArBuffer view(block.get(), 0, 0);
    if (!text.empty())
        std::memcpy(view.data(), text.data(), text.size());
    view.setEnd(static_cast<uint32_t>(text.size()));
    return view;
}

class FakeApcRoot : public IRoot {
public:
    ~FakeApcRoot() override { stopWorkers(); }

    // ---- the part transports use ----
    int queueAPC(ArApcFunction function, ArObjectPtr object, void* argument, uint64_t delayMs) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_queued;
        if (m_refuse || delayMs != 0)
            return -1;
        m_calls.push_back(Call{function, object, argument});
        m_changed.notify_one();
        return -2;
    }
    bool cancelAPC(int) override { return false; }

    // Runs the kept calls (also those queued meanwhile) here; answers how many ran.
    int runApcs()
    {
        int n = 0;
        for (;;) {
            Call c;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                if (m_calls.empty())
                    return n;
                c = std::move(m_calls.front());
                m_calls.pop_front();
            }
            c.function(c.object, c.argument);
            ++n;
        }
    }
    size_t pendingApcs()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_calls.size();
    }
    int queuedCount()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_queued;
    }
    void setRefuse(bool refuse)
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_refuse = refuse;
    }
    void startWorkers(int n)
    {
        for (int i = 0; i < n; ++i)
            m_workers.emplace_back([this] {
                std::unique_lock<std::mutex> g(m_mutex);
                for (;;) {
                    m_changed.wait(g, [this] { return m_stopping || !m_calls.empty(); });
                    if (m_calls.empty())
                        return;
                    Call c = std::move(m_calls.front());
                    m_calls.pop_front();
                    g.unlock();
                    c.function(c.object, c.argument);
                    c.object = ArObjectPtr();
                    g.lock();
                }
            });
    }
    void stopWorkers()
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
        }
        for (std::thread& t : m_workers)
            t.join();
        m_workers.clear();
    }

    // ---- the rest of the root: not used by transports ----
    int getProcessType() override { return 0; }
    int getProcessAttribute() override { return 0; }
    const ArString& getProcessTypeName() override { return m_empty; }
    const ArString& getName() override { return m_empty; }
    int run(int, char**) override { return 0; }
    bool start(int, char**) override { return false; }
    bool startPools() override { return false; }
    bool requestStop() override { return true; }
    [[noreturn]] void exitNow() override { std::abort(); }
    int waitForStop() override { return 0; }
    ArIpcQueue* getIpcQueue() override { return nullptr; }
    void onIpcMessage(int, unsigned, int, const void*, unsigned) override {}
    const ArString& getExecutableDirectory() override { return m_empty; }
    bool reportsRunState() override { return false; }
    ArServerConfig& getServerConfig() override { std::abort(); }
    bool getConfigString(const ArConfigNodePtr&, const ArString&, ArString& out) override
    {
        out.clear();
        return false;
    }
    bool getConfigBool(const ArConfigNodePtr&, const ArString&, bool d) override { return d; }
    int getConfigIntRange(const ArConfigNodePtr&, const ArString&, int d, int, int) override { return d; }
    int getConfigIntMin(const ArConfigNodePtr&, const ArString&, int d, int) override { return d; }
    int getConfigInt(const ArConfigNodePtr&, const ArString&, int d) override { return d; }
    ArMemoryPool* getSmallMemoryPool() override { return nullptr; }
    ArMemoryPool* getLargeMemoryPool() override { return nullptr; }
    ArMemoryPool* getMemoryPoolFor(uint64_t) override { return nullptr; }
    ArSegmentsPool* getSegmentsPool() override { return nullptr; }
    ArPool<ArMessage>* getMessagePool() override { return nullptr; }
    QrvMonitor* getMonitor() override { return nullptr; }
    int queueAPCAt(ArApcFunction, ArObjectPtr, void*, const wdx::util::ArTimeValue&) override { return -1; }
    int queueAPCAtSeconds(ArApcFunction, ArObjectPtr, void*, const double&) override { return -1; }
    int queueAPCAfter(ArApcFunction, ArObjectPtr, void*, const wdx::util::ArTimeValue&) override { return -1; }
    int scheduleAt(const wdx::util::ArTimeValue&, ArScheduleEvent*, int) override { return -1; }
    int scheduleAtSeconds(const double&, ArScheduleEvent*, int) override { return -1; }
    int scheduleAfter(const wdx::util::ArTimeValue&, bool, ArScheduleEvent*, int) override { return -1; }
    int scheduleAfterMs(int64_t, bool, ArScheduleEvent*, int) override { return -1; }
    int scheduleCron(const ArString&, ArScheduleEvent*, int) override { return -1; }
    bool cancelEvent(int) override { return false; }
    const uint8_t* getMacAddress() override { return m_mac; }
    int getProcessorCount() override { return 1; }
    int getCpuUsage(bool) override { return 0; }
    int getProcessMemoryUsage() override { return 0; }
    int getSystemMemoryLoad() override { return 0; }
    bool isOverloaded() override { return false; }
    void setOverloaded(bool) override {}
    QrvSecurityLimits* getSecurityLimits() override { return &m_limits; }

private:
    struct Call {
        ArApcFunction function = nullptr;
        ArObjectPtr object;
        void* argument = nullptr;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Call> m_calls;
    std::vector<std::thread> m_workers;
    bool m_stopping = false;
    bool m_refuse = false;
    int m_queued = 0;
    ArString m_empty;
    uint8_t m_mac[6] = {};
    QrvSecurityLimits m_limits;
};

// Publishes a root for the scope of a test.
class RootScope {
public:
    explicit RootScope(IRoot* root) : m_previous(qrvSetRoot(root)) {}
    ~RootScope() { qrvSetRoot(m_previous); }
    RootScope(const RootScope&) = delete;
    RootScope& operator=(const RootScope&) = delete;

private:
    IRoot* m_previous;
};

class FakeAsyncIO : public netfakes::NullAsyncIO {
public:
    ~FakeAsyncIO() override { stopAutoComplete(); }

    // The transport whose completions this owner delivers.
    // Held as the engine holds a connection's transport: alive until its owner goes.
    void serve(DzBufferedTransport* transport) { m_transport = transport; }

    std::atomic<bool> writeAnswer{true};
    std::atomic<bool> readAnswer{true};
    std::atomic<bool> closeAnswer{true};

    // The other operations keep NullAsyncIO's answers.
    using netfakes::NullAsyncIO::writeAsync;
    bool readAsync(unsigned id) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_reads.push_back(id);
        return readAnswer.load();
    }
    bool writeAsync(unsigned id, ArGatherBuffer& data) override
    {
        ArBuffer flat = data.flatten();
        std::string bytes(reinterpret_cast<const char*>(flat.beginPtr()), flat.length());
        data.clear();
        std::lock_guard<std::mutex> g(m_mutex);
        if (!m_outstanding.empty())
            ++m_overlaps;
        m_writeIds.push_back(id);
        m_writes.push_back(bytes);
        m_events.push_back("write");
        if (writeAnswer.load()) {
            m_outstanding.push_back(static_cast<unsigned>(bytes.size()));
            m_changed.notify_all();
            return true;
        }
        return false;
    }
    bool close(unsigned id, bool graceful) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_closes.push_back(graceful ? id : ~id);
        m_events.push_back("close");
        return closeAnswer.load();
    }

    // The oldest outstanding write's completion; false when none is outstanding.
    bool completeWrite()
    {
        unsigned bytes;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_outstanding.empty())
                return false;
            bytes = m_outstanding.front();
            m_outstanding.pop_front();
            m_events.push_back("done");
        }
        m_transport->onWriteComplete(bytes);
        m_transport->queueWrite();
        return true;
    }
    void startAutoComplete()
    {
        m_completer = std::thread([this] {
            std::unique_lock<std::mutex> g(m_mutex);
            for (;;) {
                m_changed.wait(g, [this] { return m_stopCompleter || !m_outstanding.empty(); });
                if (m_outstanding.empty())
                    return;
                g.unlock();
                completeWrite();
                g.lock();
            }
        });
    }
    void stopAutoComplete()
    {
        if (!m_completer.joinable())
            return;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_stopCompleter = true;
            m_changed.notify_all();
        }
        m_completer.join();
    }

    std::vector<std::string> writes()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_writes;
    }
    std::string writtenBytes()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        std::string all;
        for (const std::string& w : m_writes)
            all += w;
        return all;
    }
    std::vector<unsigned> writeIds()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_writeIds;
    }
    size_t outstandingWrites()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_outstanding.size();
    }
    int overlaps()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_overlaps;
    }
    std::vector<unsigned> reads()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_reads;
    }
    std::vector<unsigned> closes()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_closes;
    }
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_events;
    }

private:
    DzBufferedTransportPtr m_transport;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<unsigned> m_reads;
    std::vector<std::string> m_writes;
    std::vector<unsigned> m_writeIds;
    std::deque<unsigned> m_outstanding;
    std::vector<unsigned> m_closes;
    std::vector<std::string> m_events;
    int m_overlaps = 0;
    std::thread m_completer;
    bool m_stopCompleter = false;
};

} // namespace transportfakes
