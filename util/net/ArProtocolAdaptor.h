// ArProtocolAdaptor: the listening side of the socket engine.
//
// An engine (ArAsyncIO) that owns listening endpoints (ArListenerInfo), runs one listener
// thread per endpoint, accepts clients through the endpoint's bridge under the adaptor's
// permission set, paces each endpoint's accepts with its own limiter, and hands every accepted
// connection to the engine (acceptConnection). The process root makes the endpoints
// (QrvRoot::addListener: makeListenerInfo, createListener, adoptListener); a protocol derives
// from the adaptor and answers the engine's callbacks and the operations left abstract here.
//
// Lifecycle: constructed (settings of Server/ResourceLimits/Protocol/<configuration name>
// read) -> endpoints adopted -> init (engine up, listener threads started, wait until each
// listens or failed) -> accepting -> stop (listening sockets closed, threads out of their
// loops, records released, protocol stopped, engine terminated) -> destroyed.
//
// Threads: init, stop and the endpoint operations run on one controlling thread (the main
// thread), which alone touches the record list; listener threads write only their record's
// flags. Records are shared with the threads' start records, so a record dropped while its
// thread still runs stays valid until the thread lets go. The waits of startListeners and
// stopListeners keep a 60 s total but check every 20 ms and end as soon as their condition
// holds.
#pragma once

#include "util/core/ArTime.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArListenerInfo.h"
#include "util/net/ArPermissionSet.h"
#include "util/thread/ArThreadEntry.h"

#include <atomic>
#include <cstdint>
#include <vector>

class ArCommBridge;
class ArDNSCache;

class ArProtocolAdaptor : public ArAsyncIO {
public:
    // The default total of the start and stop waits.
    static constexpr int kDefaultWaitTotalMs = 60 * 1000;
    // How often those waits look again.
    static constexpr int kWaitStepMs = 20;

    // No display name (events carry an empty one) and no own bridge. Reads the socket settings
    // of Server/ResourceLimits/Protocol/<configName> and then readConfig with that element.
    ArProtocolAdaptor(const ArString& configName, bool secure);
    // The same, with a display name (and its form quoted for log fields) and an own stream
    // bridge for adoptSocket.
    ArProtocolAdaptor(const ArString& displayName, const ArString& configName, bool secure);
    // Closes every listening socket and waits (at most the wait total) until no listener thread
    // runs any more; then the records, the own bridge and the engine go. A subclass stops the
    // adaptor before its own parts go: its listener threads call its operations.
    ~ArProtocolAdaptor() override;

    // ---- settings ----
    // "MaxConnectionRate" (a real number in the "C" locale): above 0 the accept interval is
    // floor(1000 / rate) ms (rates above 1000 give 0: unpaced). "MaxListenQueueSize" (int32
    // reader): above 0 it becomes the listen backlog. Both through the process's setting
    // lookup (arnet::readConfigString). A null node changes nothing.
    void readConfig(ArConfigNodePtr node) override;
    int64_t getAcceptInterval() const { return m_acceptInterval; }
    void setAcceptInterval(int64_t milliseconds) { m_acceptInterval = milliseconds; }
    // The permission set every accept checks. Configure it only before init.
    ArPermissionSet& getPermissionSet() { return m_permissions; }
    const ArString& getDisplayName() const { return m_displayName; }
    const ArString& getQuotedDisplayName() const { return m_quotedDisplayName; }
    const ArString& getConfigName() const { return m_configName; }
    // The engine's per-connection form stays reachable beside the adaptor's own start time.
    using ArAsyncIO::getStartTime;
    const ArTime& getStartTime() const { return m_startTime; }
    void* getTlsServerContext() const { return m_tlsServerContext; }

    // ---- endpoints (controlling thread, before init) ----
    // A new record for one address of `host` (a secure bridge when `secure`). Never null; the
    // caller owns it until adoptListener.
    ArListenerInfo* makeListenerInfo(const ArString& host, int port, const SockAddrStore& address,
                                     bool secure, void* tlsContext);
    // Makes the record's listening socket with this adaptor's send and receive buffer sizes,
    // DiffServ byte and mask and listen backlog. False with `errorText` on failure.
    bool createListener(ArListenerInfo& record, ArString& errorText);
    // Appends the record (whose listening socket exists) to the list and takes it over.
    void adoptListener(ArListenerInfo* record);
    const std::vector<ArListenerInfoPtr>& getListeners() const { return m_records; }
    // Listener threads running now.
    int listenerThreadCount() const { return m_threadsRunning.load(); }

    // ---- lifecycle ----
    // The engine's init (its result is not consulted), then startListeners. False, with the
    // error event "no listener listening" (display name), when none listens.
    bool init(uint32_t minIoThreads, uint32_t maxIoThreads, uint32_t crThreads, int socketTableSize,
              uint32_t overflowBuckets, int pollThreads);
    // Starts one thread per record; a thread that cannot start is an error event (thread not
    // created, "ArProtocolAdaptor::startListenerThread") and its record is dropped. Then waits
    // until each record listens, failed or has no thread left (at most the wait total). Records that do not
    // listen are closed, dropped and named ("host:port" or the port, joined by ", ") in the error event
    // "listeners not started" with the display name. True when at least one listens.
    bool startListeners();
    // Closes every listening socket and ends every limiter's wait, then waits until no record
    // is listening or has a thread (at most the wait total). Records whose thread is still in
    // its loop then are named in the error event "listeners not stopped" (the names, the
    // display name). Every record leaves the list. True when none was still listening.
    bool stopListeners();
    // The subclass's start: true when the protocol runs.
    virtual bool start() = 0;
    // stopListeners, then stopProtocol, then the engine's term; false (and no term) when
    // either of the first two fails, a failed stopListeners also skipping stopProtocol.
    virtual bool stop();
    virtual bool stopProtocol() = 0;
    virtual ArConfigNodePtr getConfigNode() = 0;
    // A listener thread that failed could not be started again.
    virtual void onFatalListenerError() = 0;
    // The DNS cache for name entries of the permission set, or null.
    virtual ArDNSCache* getDNSCache() = 0;

    // Through the own bridge's fromHandOffRecord into addConnection; false without an own
    // bridge or when the record gives no connection (always, on this platform).
    bool adoptSocket(ArBuffer& record, ArObjectPtr& context, ArBuffer& firstData,
                     ArMessagePtr& message) override;

    // ---- test seams ----
    // Starts a listener thread as arCreateThread does: the thread id, or 0 on failure.
    using ThreadStarter = uint32_t (*)(ArThreadProc procedure, void* argument);
    // Installs `starter` (null: arCreateThread) and answers the previous one.
    static ThreadStarter setThreadStarterForTest(ThreadStarter starter);
    // The total of the start and stop waits (and of the destructor's), in ms; 0 or less
    // restores the default.
    static void setWaitTotalForTest(int milliseconds);

protected:
    // The subclass sets the TLS context its secure records use when they have none.
    void setTlsServerContext(void* context) { m_tlsServerContext = context; }
    // A subclass built without a display name may give one (and its quoted form) before init,
    // without taking an own bridge.
    void setDisplayName(const ArString& name);

private:
    struct StartRecord;
    static int32_t listenerEntry(void* argument);
    // Starts a thread for `record`; false (reported) when it cannot.
    bool startListenerThread(const ArListenerInfoPtr& record);
    void listenerThread(const ArListenerInfoPtr& record);
    // The next admitted client, or null once the listening socket is closed.
    ArConnection* acceptNext(ArListenerInfo& record, void* tlsContext);
    // The port, " (secure)", "host:" in front, the family suffix.
    ArString describe(const ArListenerInfo& record) const;
    // Whether the wait total has passed since `startMs`.
    static bool waitOver(int64_t startMs);

    std::vector<ArListenerInfoPtr> m_records;
    ArPermissionSet m_permissions;
    ArTime m_startTime;
    ArString m_displayName;
    ArString m_quotedDisplayName;
    ArString m_configName;
    ArCommBridge* m_ownBridge = nullptr;
    void* m_tlsServerContext = nullptr;
    int64_t m_acceptInterval = 0;
    std::atomic<int> m_threadsRunning{0};
};
