// ConnectionFakes: a recording stand-in for the socket engine and a connection whose
// asynchronous requests are answered by the test, for the table, handle and connection tests.
//
// FakeEngine implements every IAsyncIO operation; it records the calls the table and the
// handles make (close, onClosePending, isIdle) and, when a table is attached, performs close as
// the engine does: claim the removal on the handle, then take the id out of the table. All
// records are guarded by one mutex, so several threads may call it. The other operations keep
// NullAsyncIO's answers.
#pragma once

#include "tests/util/net/NullAsyncIO.h"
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

class FakeEngine : public NullAsyncIO {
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

    bool isIdle(ArObjectPtr&, int64_t idleSeconds, int timeoutSeconds) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_idle.push_back(IdleQuestion{idleSeconds, timeoutSeconds});
        return m_idleAnswer;
    }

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
