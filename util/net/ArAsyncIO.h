// ArAsyncIO: the asynchronous socket engine under all network traffic.
//
// The engine owns the connection table (ArConnectionPool), the I/O statistics and two
// emulated completion ports (IoPort, edge-triggered epoll): the CP port, served by
// `ioThreads` workers that may grow up to `maxIoThreads` while every worker is busy, and,
// for an engine that does not use the completion port (the listener protocol), a CR port
// served by `crThreads` workers. Every added plain connection is registered once with its
// group's port; its reads and writes are issued on the calling thread and always complete
// later on a worker of that port, never inline: a request that a worker of that port issues
// and that finishes at once completes on that same worker, after the callback in hand has
// returned (the port's local run list, with its fairness bound); one issued on any other
// thread is posted to the port. Deferred removals (after close(id)), aborted completions and
// exits always go through the port's shared queue; removals run on CP workers. Owners derive
// from the engine and answer its callbacks (IAsyncIO); they and their transports act on a
// connection only by its id.
//
// Callback rules. onConnect, onConnectionReady, the first-data onReadComplete and the first
// queueRead run on the thread that hands the socket over (addConnection). Each completed read
// gives onReadComplete, then queueRead while the connection is open; each completed write
// onWriteComplete (all its bytes handed to the kernel, or 0), then queueWrite. At most one
// read and one write are outstanding per connection; a read and a write completion of one
// connection may run at once on two workers. Every issued request ends in exactly one
// completion (success, error, end of file, or aborted by a local close), and the handle's
// claim gives exactly one removal and one onDisconnect, after the id has left the table. No
// callback runs under a handle lock or a connection's I/O mutex.
//
// Locks: the thread lock guards thread starts and the shutdown signal; the statistics lock
// the byte totals. Table lock, then handle lock, then the connection's I/O mutex.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArConfigNode.h"
#include "util/core/ArMemory.h"
#include "util/core/ArSegments.h"
#include "util/net/ArConnectionPool.h"
#include "util/net/ArIOHandle.h"
#include "util/net/ArIOStats.h"
#include "util/net/IAsyncIO.h"
#include "util/platform/IoPort.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/WdxFiber.h"

#include <atomic>
#include <cstdint>
#include <memory>

class ITlsCompanion;
struct ArIORequest;

class ArAsyncIO : public IAsyncIO {
public:
    // Packet keys of the ports.
    static constexpr uint32_t kKeyIo = 1;
    static constexpr uint32_t kKeyExit = 2;
    static constexpr uint32_t kKeyRemove = 3;
    static constexpr uint32_t kSecureReadSize = 17408;
    static constexpr uint32_t kDefaultIoThreads = 10;
    static constexpr uint32_t kDefaultMaxIoThreads = 100;
    static constexpr uint32_t kDefaultCrThreads = 10;

    // `secure`: the TLS companion is made through the installed factory (none when there is
    // no factory). Ignores SIGPIPE process-wide (once).
    explicit ArAsyncIO(bool secure = false);
    ArAsyncIO(const ArAsyncIO&) = delete;
    ArAsyncIO& operator=(const ArAsyncIO&) = delete;
    // Deletes the table and the companion. After a term that left workers behind, the ports
    // are left open (those workers still wait on them).
    ~ArAsyncIO() override;

    // ---- set-up, before init ----
    // 1: connections are registered with the CP port (default); 0: with the CR port.
    void setUseCompletionPort(bool use) { m_useCompletionPort = use; }
    bool usesCompletionPort() const { return m_useCompletionPort; }
    // Connections start reading at the ReadBufferSize setting instead of growing to it from
    // 4096 bytes: for engines whose peers send bodies (an upstream), not requests.
    void setFullSizeReads(bool full) { m_fullSizeReads = full; }
    // The pools read blocks, small blocks and segment tables come from (null: plain heap).
    void setPools(ArMemoryPool* large, ArMemoryPool* small, ArSegmentsPool* segments);
    ArMemoryPool* getLargePool() const { return m_largePool; }
    ArMemoryPool* getSmallPool() const { return m_smallPool; }
    ArSegmentsPool* getSegmentsPool() const { return m_segmentsPool; }

    // Makes the table (`socketTableSize` slots, `overflowBuckets` partitions), opens the
    // ports and starts the workers: `ioThreads` (0: 10) CP workers with a ceiling of
    // `maxIoThreads` (raised to ioThreads), and, without the completion port, `crThreads`
    // (0: 10) CR workers. A port that cannot be made is an error event (system call failed,
    // "ArAsyncIO::init" and the errno text) and no thread starts; a thread that cannot start
    // an error event (thread not created). Then the companion's init.
    void init(uint32_t ioThreads, uint32_t maxIoThreads, uint32_t crThreads, int socketTableSize,
              uint32_t overflowBuckets, int pollThreads);
    // Reads the socket options of Server/ResourceLimits/<kind>/<name> through the settings
    // seam (the two low DiffServ bits cleared), then readConfig with that element (empty
    // when the seam finds none).
    void readSocketConfig(const ArString& kind, const ArString& name);
    virtual void readConfig(ArConfigNodePtr node) = 0;

    // ---- connections ----
    // Adds an open connection (taken over): a new id, onConnect; an empty cookie closes the
    // connection gracefully and removes it at once without any further callback; otherwise
    // prepareConnection and the registration with the group's port (plain connections), then
    // onConnectionReady, the first data as one read, queueRead. A failed preparation closes
    // and removes (onDisconnect, no onConnectionReady). ArOutOfMemory is a warning (text,
    // category 265) with its text; any other ArThrowable a warning (uncaught exception)
    // naming "ArAsyncIO::addConnection".
    void addConnection(ArConnection* connection, ArObjectPtr& context, ArBuffer& firstData,
                       ArMessagePtr& message);
    // The hand-off of listener threads and connectors: a secure connection goes to the
    // companion's pool (refused: the requester hears id 0 through connectFailed, then the
    // connection is closed and deleted); a plain one to addConnection with no first data and
    // an empty message (through the message scope; without one, a failed check and the
    // connection is closed and deleted).
    void acceptConnection(ArConnection* connection, ArObjectPtr& context);
    // Takes `id` out of the table; when it was there, a secure connection is dropped from the
    // companion, the owner's onDisconnect runs, and the closed counter rises.
    void removeConnection(unsigned id);
    // Clears the direction's pending marks, closes the handle gracefully and, when that close
    // finishes the connection, removes it. True (also for a null handle).
    bool closeRequest(ArIOHandlePtr& handle, bool isWrite);
    // Issues `request` at once on the calling thread; its completion runs on a worker of the
    // connection's port. False when there is no connection or the issue failed (the request
    // is then closed as closeRequest does).
    bool queueCompletionRoutineRequest(ArIORequest* request);

    // ---- maintenance ----
    // Sweeps idle connections (not forced; forced as well when the sweep counted more than
    // `forceAbove`). A call while another runs returns at once.
    void collectIdleConnections(int timeoutSeconds, int forceAbove);
    // Posts (live - ioThreads - crThreads) / 2 exit packets when more workers live than were
    // asked for; then the companion collects its idle poll threads. Not re-entrant.
    void trimThreads();
    // Closes every connection (forced sweeps, at most 10 sleeps of 200 ms while the table
    // still counts connections), tells every worker to exit and waits for them (120 s). When
    // workers remain: an error event (system call failed, "ArAsyncIO::term", the count text)
    // and the ports stay open; otherwise they are closed. Then the companion shuts down.
    void term();
    // A copy of the statistics, with the companion's added.
    void getStatistics(ArIOStats& out);
    const ArIOStats& statistics() const { return m_stats; }

    // ---- operations by id beyond IAsyncIO ----
    // The connection (no reference taken); null for an unknown id.
    ArConnection* getConnection(unsigned id);
    // Registers the connection with the group's port; false for an unknown id or when it is
    // registered already.
    bool attachToPort(unsigned id);
    // The connection's DiffServ change; an unknown id is a failed check and false.
    bool setDiffServ(unsigned id, int bits, int mask, int& currentValue, ArString& message);

    // ---- IAsyncIO: the engine's operations by id ----
    bool readAsync(unsigned id) override;
    int readSync(unsigned id, ArBuffer& into) override;
    bool writeAsyncTo(unsigned id, ArGatherBuffer& data, const SockAddrStore& destination) override;
    bool writeAsync(unsigned id, ArGatherBuffer& data) override;
    bool writeAsync(unsigned id, ArGatherBuffer& data, ArFileRange& range) override;
    bool canSendFile(unsigned id) override;
    bool writeAsyncTo(unsigned id, ArBuffer& data, const SockAddrStore& destination) override;
    bool writeAsync(unsigned id, ArBuffer& data) override;
    int writeSyncTo(unsigned id, ArGatherBuffer& data, const SockAddrStore& destination) override;
    int writeSync(unsigned id, ArGatherBuffer& data, bool blocking) override;
    int writeSyncTo(unsigned id, ArBuffer& data, const SockAddrStore& destination) override;
    int writeSync(unsigned id, ArBuffer& data, bool blocking) override;
    int writeSyncTo(unsigned id, const char* data, unsigned length,
                    const SockAddrStore& destination) override;
    int writeSync(unsigned id, const char* data, unsigned length, bool blocking) override;
    // True when this call finished the connection: a plain one is then removed on a CP
    // worker (key 3), a secure one by the companion (none, or refused: at once, here).
    bool close(unsigned id, bool graceful) override;
    bool isSecure(unsigned id) override;
    ArString getPeerAddress(unsigned id) override;
    ArStringA getPeerAddressA(unsigned id) override;
    const SockAddrStore* getPeerAddressRecord(unsigned id) override;
    uint16_t getPeerPort(unsigned id) override;
    int64_t getStartTime(unsigned id) override;
    int64_t getLastReadTime(unsigned id) override;
    int64_t getLastWriteTime(unsigned id) override;
    int64_t getLastActivityTime(unsigned id) override;
    bool duplicateSocket(unsigned id, uint32_t processId, ArBuffer& out) override;
    // Plain: true; secure: the companion's attachConnection (false without one).
    bool prepareConnection(ArConnection* connection) override;
    // False, nothing else.
    bool onClosePending(ArIOHandlePtr& handle) override;

    // ---- callbacks the engine itself only reports (a failed check) ----
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override;
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override;
    virtual void onRawReadComplete(ArObjectPtr& cookie, unsigned bytes);
    virtual void onDatagramReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes,
                                        const SockAddrStore& sender, int senderLength);

    // ---- settings and state ----
    uint32_t getIoThreads() const { return m_ioThreads; }
    uint32_t getMaxIoThreads() const { return m_maxIoThreads; }
    uint32_t getCrThreads() const { return m_crThreads.load(); }
    int getSendBufferSize() const { return m_sendBuffer; }
    int getReceiveBufferSize() const { return m_receiveBuffer; }
    uint8_t getDiffServ() const { return m_diffServ; }
    uint8_t getDiffServMask() const { return m_diffServMask; }
    uint32_t getListenBacklog() const { return m_listenBacklog; }
    void setListenBacklog(uint32_t backlog) { m_listenBacklog = backlog; }
    ArConnectionPool* getConnectionTable() const { return m_table.get(); }
    ITlsCompanion* getTlsCompanion() const { return m_tls.get(); }
    bool isShutdown() const { return m_shutdown.load(); }

    // Fiber dispatch: while it is on and so is the process switch (fibersEnabled), a worker
    // runs each completion of a request on a fiber, taken from the process fiber pool (a new
    // fiber each time when none is published), the same dispatch it would run itself. A
    // completion that gets no fiber (pool full: a warning; term begun) runs on the worker.
    // Off by default; readSocketConfig reads it as "FiberDispatch" ("true" or "1").
    void setFiberDispatch(bool on) { m_fiberDispatch.store(on); }
    bool fiberDispatch() const { return m_fiberDispatch.load(); }

    // Which group's worker the calling thread is: 0 none, 1 a CP worker, 2 a CR worker.
    enum WorkerGroup { kNoWorker = 0, kCpWorker = 1, kCrWorker = 2 };
    static int callingWorkerGroup();

    // ---- test seams ----
    // term's sweep sleep (200 ms) and total wait for the workers (120000 ms).
    static void setTermTimesForTest(int sweepSleepMs, int waitMs);

protected:
    // Dispatches one completion (error: errno, ECANCELED for an aborted request). False
    // (the worker ends) only for a packet without request.
    bool run(int error, uint32_t bytes, ArIORequest* request);

private:
    struct WorkerStart;
    static int32_t workerEntry(void* argument);
    // Starts one worker of the group under the thread lock; false when shut down or the
    // thread could not start (reported).
    bool startWorker(bool cr);
    void workerLoop(bool cr);
    // A worker that leaves first runs what its local list holds.
    void runLocalBeforeLeaving(IoPort& port, bool cr);
    // A socket event: the first finished completion goes to `first`, a second one to this
    // worker's local list.
    bool takeEvent(IoPort& port, uint64_t tag, uint32_t events, IoPort::Packet& first);
    // One packet; false ends the worker.
    bool handlePacket(const IoPort::Packet& packet, bool cr);
    // ---- fiber dispatch ----
    struct FiberJob;
    // Under the thread lock: nothing once the shutdown flag is set; else a pooled fiber
    // (`pooled` true) or a new unstarted one, counted in activeFibers. An empty pool gives
    // nothing after the warning "Fiber pool full : %u active.".
    WdxFiberPtr acquireFiber(bool& pooled);
    // The warning "Fiber pool full : %u active.".
    static void warnNoFiber(int32_t active);
    // Runs the completion on a fiber until it ends or suspends; false (nothing dispatched)
    // when no fiber could be had (a new fiber without a stack: after the warning).
    bool dispatchOnFiber(int error, uint32_t bytes, ArIORequest* request);
    // The fiber's body: the completion, then fiberDone. An ArThrowable from the owner ends the
    // request as a failed one and is reported (uncaught exception,
    // "ArAsyncIO::__CompletionRoutine()"); the fiber and its worker go on.
    static void fiberBody(void* job);
    // Under the thread lock: activeFibers - 1; the last one out after term's workers signals.
    void fiberDone();
    // After an exception escaped the dispatch of `request`: closes it as closeRequest does.
    void endFailedDispatch(ArIORequest* request);
    void readComplete(uint32_t bytes, ArIORequest* request, ArIOHandlePtr& handle);
    void writeComplete(uint32_t bytes, ArIORequest* request, ArIOHandlePtr& handle);
    // The worker leaves: counters, and the shutdown signal for the last one.
    void workerLeft(bool cr);
    void postThreadExits(uint32_t crCount, uint32_t count);
    IoPort& groupPort();
    void countSyncWrite(int n);

    std::atomic<bool> m_shutdown{false};
    uint32_t m_ioThreads = kDefaultIoThreads;
    uint32_t m_maxIoThreads = kDefaultMaxIoThreads;
    std::atomic<uint32_t> m_crThreads{kDefaultCrThreads};
    std::atomic<int32_t> m_cpLive{0};
    bool m_useCompletionPort = true;
    bool m_fullSizeReads = false;
    std::atomic<bool> m_fiberDispatch{false};
    // The ports outlive the table: closing connections post their aborted completions.
    std::unique_ptr<IoPort> m_cpPort;
    std::unique_ptr<IoPort> m_crPort;
    std::unique_ptr<ArConnectionPool> m_table;
    ArIOStats m_stats;
    ArMemoryPool* m_largePool = nullptr;
    ArMemoryPool* m_smallPool = nullptr;
    ArSegmentsPool* m_segmentsPool = nullptr;
    std::unique_ptr<ITlsCompanion> m_tls;
    int m_sendBuffer = -1;
    int m_receiveBuffer = -1;
    uint8_t m_diffServ = 0;
    uint8_t m_diffServMask = 0;
    uint32_t m_listenBacklog = 20;
    ArThreadOnlyMutex m_threadLock;
    ArConditionSignal m_shutdownSignal;
    std::atomic<int32_t> m_trimGuard{0};
    std::atomic<int32_t> m_collectGuard{0};
};
