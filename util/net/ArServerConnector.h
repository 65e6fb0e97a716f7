// ArServerConnector: the connecting side of the socket engine.
//
// Owners ask for outgoing connections from any thread (connect); the requests wait in a queue
// of at most MaxConnectionQueueSize + 1 entries, one connect thread moves them to a pool of
// connect threads, and each pool thread opens its connection through the plain or the TLS
// bridge and hands it to the engine like an accepted one (its connections are served by the
// engine's CP workers). Every accepted request ends in exactly one outcome: the engine's
// onConnect with the new connection's id, or onConnect with id 0 (a fresh cookie out, the
// request's context, its secure flag and a default message) when the connect failed, the pool
// refused the request or the connector stopped first.
//
// Stop: the connect thread is told and awaited (60 s), targets still queued are answered with
// id 0, the pool drains (30 s) and is deleted, the engine terminates and the bridges go. A pool
// that does not stop in time is abandoned together with both bridges, since a pool thread may
// still be inside a blocking connect on them.
//
// Locks: the list lock guards the queue and its count; the end gate the stop handshake. No
// connector lock is held while calling the bridges, the engine or the owner.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArConnectTarget.h"
#include "util/net/ArMessageScope.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

class ArCommBridge;
class ArThreadPool;

class ArServerConnector : public ArAsyncIO {
public:
    static constexpr uint32_t kDefaultQueueLimit = 1000;
    // The stop handshake's total wait for the connect thread, and the pool's drain time.
    static constexpr int kStopWaitMs = 60 * 1000;
    static constexpr unsigned kPoolStopMs = 30000;

    // `configName` names Server/ResourceLimits/Connector/<configName>; `secure` is the engine's
    // flag. Queue limit 1000, connect time-out -1 (blocking), no pool, no bridges.
    ArServerConnector(const ArString& configName, bool secure);
    // Deletes the pool and the bridges when stop did not, unless it abandoned them.
    ~ArServerConnector() override;

    // Stores the queue limit; makes the pool (minConnThreads to maxConnThreads workers, extra
    // ones ending after poolIdleMs without work) and both bridges; reads the socket settings
    // and readConfig; gives both bridges the connect time-out; starts the engine with the CP
    // counts and no CR threads; answers startConnector.
    bool init(uint32_t ioThreads, uint32_t maxIoThreads, int minConnThreads, int maxConnThreads,
              uint32_t queueLimit, int poolIdleMs, int socketTableSize, uint32_t overflowBuckets, int pollThreads);
    // "ConnectionTimeout" (milliseconds, -1 blocking), read through the root's setting lookup.
    void readConfig(ArConfigNodePtr node) override;
    // Starts the connect thread. Failure: an error event (thread not created,
    // "ArServerConnector::startConnector"), the stop flag set, false.
    bool startConnector();

    // Queues a connect to `host` (UTF-8) and `port` for `context` (held until the outcome);
    // `interfaceName` null or empty binds nowhere; a `tlsContext` makes it a TLS connection.
    // False when more than the queue limit already wait (a warning with the limit, the host
    // and the port) or the connector has stopped; nothing is then queued and no outcome
    // follows.
    bool connect(const ArStringA& host, int port, ArObjectPtr& context, const ArStringA* interfaceName,
                 void* tlsContext);

    // Tells the connect thread to stop and waits up to 60 s for it; once only (a second call
    // returns at once). True.
    bool signalStop();
    // The subclass's start; abstract.
    virtual bool start() = 0;
    // signalStop, the pool's stop (30 s), the engine's term, the bridges. True.
    virtual bool stop();

    // Hand-off records have no Linux form: the plain bridge gives none, so false.
    bool adoptSocket(ArBuffer& record, ArObjectPtr& context, ArBuffer& firstData, ArMessagePtr& message) override;

    // One request on a pool thread: its outcome (see the banner).
    void run(ArConnectTarget& target);
    // The id-0 onConnect for `target`, with a fresh cookie and a default message.
    void answerFailed(ArConnectTarget& target);

    int getConnectTimeout() const { return m_connectTimeout; }
    uint32_t getQueueLimit() const { return m_queueLimit; }
    // Targets waiting for the connect thread.
    uint32_t getPendingCount();
    bool isStopping() const { return m_stop.load(); }
    ArThreadPool* getPool() const { return m_pool; }
    ArCommBridge* getPlainBridge() const { return m_plainBridge; }
    ArCommBridge* getTlsBridge() const { return m_tlsBridge; }
    const ArString& getConfigName() const { return m_configName; }
    // True after a stop that abandoned the pool, and with it both bridges (never deleted).
    bool bridgesAbandoned() const { return m_bridgesAbandoned; }

    // The TLS bridge's factory (until the TLS layer installs its own: a stream bridge whose
    // isSecure answers true). Null restores that default; answers the previous one.
    using BridgeFactory = ArCommBridge* (*)();
    static BridgeFactory setTlsBridgeFactory(BridgeFactory factory);
    // The scope that makes the default message of an id-0 onConnect (the message layer lives
    // above util and installs it). Without one the empty-message scope stands in; with neither
    // the outcome is a failed check. Answers the previous one.
    static arnet::MessageScope setDefaultMessageScope(arnet::MessageScope scope);

    // ---- test seams ----
    // The totals of the stop waits (connect thread, pool); 0 or less restores the defaults.
    static void setStopTimesForTest(int threadWaitMs, int poolWaitMs);

protected:
    // Makes the connect pool; tests replace it.
    virtual ArThreadPool* createPool(int minThreads, int maxThreads, int idleMs);

private:
    struct EndGate;
    struct ThreadStart;
    static int32_t threadEntry(void* argument);
    void connectLoop();
    // Answers every queued target with id 0 and empties the queue.
    void drainQueued();
    // The outcome of a failed connect: the warning at level 3, then id 0.
    void connectFailed(ArConnectTarget& target, const ArString& errorText);

    ArConditionSignal m_wake;
    std::shared_ptr<EndGate> m_end;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_stopSignalled{false};
    ArCommBridge* m_plainBridge = nullptr;
    ArCommBridge* m_tlsBridge = nullptr;
    bool m_bridgesAbandoned = false;
    std::deque<ArConnectTarget> m_pending;
    uint32_t m_pendingCount = 0;
    ArThreadOnlyMutex m_listLock;
    ArThreadPool* m_pool = nullptr;
    int64_t m_startTime;
    uint32_t m_queueLimit = kDefaultQueueLimit;
    ArString m_configName;
    int m_connectTimeout = -1;
};
