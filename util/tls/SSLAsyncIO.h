// SSLAsyncIO: the socket engine's TLS companion.
//
// Asynchronous TLS reads and writes from two pieces: readiness threads (SSLPollThread), each
// watching up to 63 sockets, and a pool on which SSLAsyncRequestHandler items run the
// handshake, read and write steps of SSLConnection and report completions to the engine's
// owner as the engine itself does (one completion per request, never inside the call that
// issued it). The engine reaches it through ITlsCompanion; it reaches the engine through its
// public operations.
//
// Locks: a connection's SSL lock, then this mutex, then a readiness thread's mutex. The mutex
// guards the thread vector, every thread's free-slot count and the stopped list.
#pragma once

#include "util/net/ArIOHandle.h"
#include "util/net/ArIOStats.h"
#include "util/net/ITlsCompanion.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <vector>

class ArThreadPool;
struct ArIORequest;
class SSLConnection;
class SSLPollThread;

class SSLAsyncIO : public ITlsCompanion {
public:
    explicit SSLAsyncIO(ArAsyncIO& engine);
    // Threads still running are counted and left ("Leaked %d SSL poll threads.").
    ~SSLAsyncIO() override;

    // ---- ITlsCompanion ----
    void init(ArConnectionPool* table, uint32_t minThreads, uint32_t maxThreads, int pollThreads) override;
    // A slot on the first thread with one free, else on a new on-demand thread. An index
    // already held: true. No socket: false.
    bool attachConnection(ArConnection* connection) override;
    // Gives the connection's slot back (removeConnection).
    void dropConnection(ArConnection* connection) override;
    bool queueRemoveConnection(unsigned id) override;
    bool queueAccept(ArConnection* connection, ArObjectPtr& context) override;
    void connectFailed(ArObjectPtr& context) override;
    void collectPollThreads() override { gcPollThreads(); }
    void shutdown() override;
    void addStatistics(ArIOStats& into) override;

    // Gives the slot back under the mutex: true. A missing thread or an index outside the
    // vector: a failed check and false. A slot already given back changes nothing.
    bool removeConnection(SSLConnection* connection);
    // Stops and deletes on-demand threads whose slots are all free, and the stopped threads
    // that ended.
    void gcPollThreads();

    // ---- requests of connections and handlers ----
    // Registration with the connection's thread; false when it is stopping (or missing).
    bool waitReadable(SSLConnection* connection);
    bool waitWritable(SSLConnection* connection);
    // A write step on the pool now; a refusal fails the write request (closeRequest): false.
    bool kickWrite(SSLConnection* connection);
    // A read step on the pool now (bytes already inside the TLS object); a refusal fails the
    // read request: false.
    bool kickRead(SSLConnection* connection);
    // Has the connection's thread forget it; the requests it waited for fail.
    void cancelWaits(SSLConnection* connection);
    // A read (else write) step on the pool for a readiness event; a refusal is reported
    // (msgid::kSystemCallFailed, "addWork failed", unless the pool is stopping) and fails the request.
    void postStep(SSLConnection* connection, bool write);
    // Posts `handler`; false (the handler still the caller's) when stopped or refused.
    bool post(class SSLAsyncRequestHandler* handler);

    // ---- steps, on the pool ----
    // True when the handshake is done; else one handshake step and false.
    bool handshakeStep(SSLConnection* connection);
    // The read and write steps (the caller holds the SSL lock): the count, 0 failed, -1 wait.
    int readStep(SSLConnection* connection);
    int writeStep(SSLConnection* connection);
    void readCompletion(ArIOHandlePtr& handle, ArIORequest& request, int n);
    void writeCompletion(ArIOHandlePtr& handle, ArIORequest& request, int n);
    // Fails the direction's request of `connection` through the engine.
    void failRequest(SSLConnection* connection, bool write);
    // A pre-handshake failure: the owner hears of it, the connection is closed and deleted.
    void handshakeFailed(SSLConnection* connection);

    ArAsyncIO& engine() { return m_engine; }
    bool isShutdown() const { return m_shutdown.load(); }
    bool poolStopping() const;

    // ---- inspection, for tests ----
    int threadCount();
    // Free slots of each position (-1 for an empty one).
    std::vector<int> freeSlots();
    int liveThreads() const { return m_live.load(); }

    void threadStarted() { ++m_live; }
    void threadStopped() { --m_live; }

private:
    SSLPollThread* threadOf(SSLConnection* connection);

    ArAsyncIO& m_engine;
    std::atomic<bool> m_shutdown{false};
    int m_minThreads = 1;
    int m_maxThreads = 100;
    ArConnectionPool* m_table = nullptr;
    ArIOStats m_stats;
    std::atomic<ArThreadPool*> m_pool{nullptr};
    ArThreadOnlyMutex m_mutex;
    std::vector<SSLPollThread*> m_threads; // guarded by m_mutex
    std::list<SSLPollThread*> m_stopped;   // guarded by m_mutex
    std::atomic<int> m_live{0};
};

// Installs the TLS companion and the TLS bridge factories (before any secure engine is made).
void installTlsFactories();
