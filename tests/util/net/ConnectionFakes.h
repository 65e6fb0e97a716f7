// ConnectionFakes: a recording stand-in for the socket engine and a connection whose
// asynchronous requests are answered by the test, for the table, handle and connection tests.
//
// FakeEngine implements every IAsyncIO operation; it records the calls the table and the
// handles make (close, onClosePending, isIdle) and, when a table is attached, performs close as
// the engine does: claim the removal on the handle, then take the id out of the table. All
// records are guarded by one mutex, so several threads may call it.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/net/ArConnection.h"
#include "util/net/ArConnectionPool.h"
#include "util/net/ArIOHandle.h"
#include "util/net/IAsyncIO.h"
#include "util/net/UDPConnection.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace netfakes {

class FakeEngine : public IAsyncIO {
public:
    struct IdleQuestion {
        int64_t idle;
        int timeout;
    };

    // When set, close(id) claims and removes as the engine does.
    void attach(ArConnectionPool* pool) { m_pool = pool; }
    void setIdleAnswer(bool answer) { m_idleAnswer = answer; }

    std::vector<std::pair<unsigned, bool>> closes() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_closes;
    }
    std::vector<IdleQuestion> idleQuestions() const
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_idle;
    }
    int closePendingCalls() const { return m_closePending.load(); }
    // Calls of onClosePending made while the handle's lock was held by the calling thread.
    int closePendingUnderLock() const { return m_closePendingUnderLock.load(); }
    int removals() const { return m_removals.load(); }

    // ---- the owner's callbacks: nothing to do ----
    void onConnect(ArObjectPtr&, unsigned, ArObjectPtr&, bool, ArMessagePtr&) override {}
    bool onConnectionReady(ArObjectPtr&) override { return true; }
    void onDisconnect(ArObjectPtr&) override {}
    bool queueRead(ArObjectPtr&) override { return true; }
    bool queueWrite(ArObjectPtr&) override { return true; }
    void onReadComplete(ArObjectPtr&, ArBuffer&, unsigned) override {}
    void onWriteComplete(ArObjectPtr&, unsigned) override {}

    // ---- operations by id: not used by the table ----
    bool readAsync(unsigned) override { return false; }
    int readSync(unsigned, ArBuffer&) override { return -1; }
    bool writeAsyncTo(unsigned, ArGatherBuffer&, const SockAddrStore&) override { return false; }
    bool writeAsync(unsigned, ArGatherBuffer&) override { return false; }
    bool writeAsyncTo(unsigned, ArBuffer&, const SockAddrStore&) override { return false; }
    bool writeAsync(unsigned, ArBuffer&) override { return false; }
    int writeSyncTo(unsigned, ArGatherBuffer&, const SockAddrStore&) override { return 0; }
    int writeSync(unsigned, ArGatherBuffer&, bool) override { return 0; }
    int writeSyncTo(unsigned, ArBuffer&, const SockAddrStore&) override { return 0; }
    int writeSync(unsigned, ArBuffer&, bool) override { return 0; }
    int writeSyncTo(unsigned, const char*, unsigned, const SockAddrStore&) override { return 0; }
    int writeSync(unsigned, const char*, unsigned, bool) override { return 0; }

    bool close(unsigned id, bool graceful) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_closes.emplace_back(id, graceful);
        }
        if (!m_pool)
            return false;
        ArIOHandlePtr handle = m_pool->lookup(id);
        if (handle.isNull() || !handle->closeAndClaim(graceful))
            return false;
        if (!m_pool->remove(id).isNull())
            ++m_removals;
        return true;
    }

    bool isSecure(unsigned) override { return false; }
    ArString getPeerAddress(unsigned) override { return ArString(); }
    ArStringA getPeerAddressA(unsigned) override { return ArStringA(); }
    const SockAddrStore* getPeerAddressRecord(unsigned) override { return nullptr; }
    uint16_t getPeerPort(unsigned) override { return 0; }
    int64_t getStartTime(unsigned) override { return 0; }
    int64_t getLastReadTime(unsigned) override { return 0; }
    int64_t getLastWriteTime(unsigned) override { return 0; }
    int64_t getLastActivityTime(unsigned) override { return 0; }
    ArTransportPtr createTransport() override { return ArTransportPtr(); }

    bool isIdle(ArObjectPtr&, int64_t idleSeconds, int timeoutSeconds) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_idle.push_back(IdleQuestion{idleSeconds, timeoutSeconds});
        return m_idleAnswer;
    }

    bool duplicateSocket(unsigned, uint32_t, ArBuffer&) override { return false; }
    bool adoptSocket(ArBuffer&, ArObjectPtr&, ArBuffer&, ArMessagePtr&) override { return false; }
    bool prepareConnection(ArConnection*) override { return true; }

    bool onClosePending(ArIOHandlePtr& handle) override
    {
        ++m_closePending;
        if (handle->getLock().isLockedByCurrentThread())
            ++m_closePendingUnderLock;
        return false;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<unsigned, bool>> m_closes;
    std::vector<IdleQuestion> m_idle;
    std::atomic<bool> m_idleAnswer{true};
    std::atomic<int> m_closePending{0};
    std::atomic<int> m_closePendingUnderLock{0};
    std::atomic<int> m_removals{0};
    ArConnectionPool* m_pool = nullptr;
};

// A stream connection whose requests are "issued" by answering `issueAnswer`, and whose
// synchronous read can be made to fail. Counts its destruction.
class TestConnection : public ArConnection {
public:
    explicit TestConnection(std::atomic<int>* destroyed = nullptr)
        : ArConnection(AF_INET), m_destroyed(destroyed)
    {
    }
    ~TestConnection() override
    {
        if (m_destroyed)
            ++*m_destroyed;
    }

    bool issueRequest(ArIORequest&) override
    {
        ++m_issued;
        return m_issueAnswer;
    }
    int readSync(ArBuffer& into) override
    {
        if (m_readAnswer)
            return m_readAnswer;
        return ArConnection::readSync(into);
    }

    void setIssueAnswer(bool answer) { m_issueAnswer = answer; }
    // A non-zero answer replaces the real synchronous read.
    void setReadAnswer(int answer) { m_readAnswer = answer; }
    int issued() const { return m_issued; }

private:
    std::atomic<int>* m_destroyed;
    bool m_issueAnswer = true;
    int m_readAnswer = 0;
    int m_issued = 0;
};

// A datagram connection whose requests are answered by the test.
class TestUdpConnection : public UDPConnection {
public:
    TestUdpConnection() : UDPConnection(AF_INET, false) {}
    bool issueRequest(ArIORequest&) override { return true; }
};

} // namespace netfakes
