// QrvRoot: the process root. One object per server process, made by main and kept until the
// process ends.
//
// run turns the command line into the process parameters, loads Server.xml (and Admin.xml),
// starts the inter-process queue, the worker pools and the event scheduler, blocks the main
// thread until a stop is requested (SIGINT, SIGTERM, requestStop or an inter-process stop)
// and then shuts everything down in a fixed order. A service root (the HTTP cache) derives
// from it and adds its own start-up.
//
// Threads: the constructor, run, start, startPools, waitForStop and shutdown run on the main
// thread; members are written there during start-up and only read afterwards. The running
// and stop counters are atomics that any thread may change; the run loop waits on an
// auto-reset signal, so a stop given before the loop waits is not lost. Signals never run
// code in a handler: they are blocked in every thread and taken by one thread that waits for
// them and calls onSignal.
#pragma once

#include "server/ArServerConfig.h"
#include "server/common/IListenerSide.h"
#include "server/common/IMonitor.h"
#include "server/common/IRoot.h"
#include "util/core/ArException.h"
#include "util/core/TimeResolution.h"
#include "util/net/ArCommBridge.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArIpcQueue.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class ArEventScheduler;
class ArProtocolAdaptor;
class ArThreadPool;
class WdxFiberPool;

class QrvRoot : public IRoot, public IMonitor {
public:
    // The inter-process queue of the root: hands every message unchanged to the root's
    // onIpcMessage, on the queue's reader thread.
    class IpcQ : public ArIpcQueue {
    public:
        IpcQ(QrvRoot* root, const ArString& queueName, unsigned segmentBytes, int durableLimit,
             int processType, const ArString& processName, int conditionPoolSize, const void* initData,
             int initDataLength, int processAttribute);
        // Closes the queue first, so the reader never dispatches into a half-destroyed object.
        ~IpcQ() override;
        void onMessage(int sender, int number, int value, const void* payload, int length) override;

    private:
        QrvRoot* m_root;
    };

    // Pool and scheduler thread bounds after the corrections of their settings.
    struct ThreadBounds {
        uint32_t minimum = 0;
        uint32_t maximum = 0;
    };
    // The global queue's settings under ResourceLimits/IPCQueues/GlobalQueue.
    struct QueueSettings {
        uint64_t heapBytes = 100 * 1024;
        int maxQueueSize = 100;
        int conditionPoolSize = -1;
    };

    // Process type 0, name "NotSet", every pointer null; asks for a 1 ms timer resolution and
    // reads the executable folder, the processor count and the hardware address.
    QrvRoot();
    // Stops and deletes what is still there (queue, pools, scheduler) and withdraws the timer
    // request. main never deletes the root; tests do.
    ~QrvRoot() override;
    QrvRoot(const QrvRoot&) = delete;
    QrvRoot& operator=(const QrvRoot&) = delete;

    // ---- IRoot ----
    int getProcessType() override { return m_processType; }
    int getProcessAttribute() override { return m_processAttribute; }
    const ArString& getProcessTypeName() override { return m_processTypeName; }
    const ArString& getName() override { return m_processName; }
    // Exit code 100 unless the run loop was reached: installSignals, setLocale,
    // parseCommandLine, load the server configuration, start, startPools, waitForStop. A
    // failure or exception on the way is reported (msgid::kProcessFailed with the exception's
    // text, which also goes to stderr) and the queue, when it was made, is closed and deleted
    // so the process is not left registered.
    int run(int argc, char** argv) override;
    // Banner (console mode), network facts, assert dump, the Server.xml settings, the queue,
    // createPools and the scheduler. True; an ArIpcQException when the queue cannot register.
    bool start(int argc, char** argv) override;
    // Starts the queue's reader, raises the running counter and makes the APC pool and, with
    // fibers on, the fiber-resume pool. True.
    bool startPools() override;
    bool requestStop() override;
    // Flushes the synchronous log output and ends the process with exit code 100.
    [[noreturn]] void exitNow() override;
    // Waits (when the running counter is not 0) until the stop counter is raised or the
    // running counter drops to 0, then runs shutdown when a stop was raised. 0 in every case.
    int waitForStop() override;
    ArIpcQueue* getIpcQueue() override { return m_ipcQueue; }
    // 0 is answered with an empty 0, 107 runs forceGC, 113 goes to the logger's
    // onSetDebugLevel; any other type only traces at level 4.
    void onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length) override;
    const ArString& getExecutableDirectory() override { return m_executableDirectory; }
    ArServerConfig& getServerConfig() override { return m_serverConfig; }

    bool getConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out) override;
    bool getConfigBool(const ArConfigNodePtr& node, const ArString& key, bool defaultValue) override;
    int getConfigIntRange(const ArConfigNodePtr& node, const ArString& key, int defaultValue, int min,
                          int max) override;
    int getConfigIntMin(const ArConfigNodePtr& node, const ArString& key, int defaultValue, int min) override;
    int getConfigInt(const ArConfigNodePtr& node, const ArString& key, int defaultValue) override;

    ArMemoryPool* getSmallMemoryPool() override { return m_smallPool; }
    ArMemoryPool* getLargeMemoryPool() override { return m_largePool; }
    ArMemoryPool* getMemoryPoolFor(uint64_t size) override;
    ArSegmentsPool* getSegmentsPool() override { return m_segmentsPool; }
    ArPool<ArMessage>* getMessagePool() override;
    // Made by start, deleted with the root.
    QrvMonitor* getMonitor() override { return m_monitor; }

    // APCs and scheduled events: see IRoot. A delayed APC runs on the scheduler's threads,
    // on the worker of its object; an APC at once on the APC pool.
    int queueAPCAt(ArApcFunction function, ArObjectPtr object, void* argument,
                   const wdx::util::ArTimeValue& when) override;
    int queueAPCAtSeconds(ArApcFunction function, ArObjectPtr object, void* argument,
                          const double& when) override;
    int queueAPCAfter(ArApcFunction function, ArObjectPtr object, void* argument,
                      const wdx::util::ArTimeValue& delay) override;
    int queueAPC(ArApcFunction function, ArObjectPtr object, void* argument, uint64_t delayMs) override;
    bool cancelAPC(int id) override;
    int scheduleAt(const wdx::util::ArTimeValue& when, ArScheduleEvent* event, int key) override;
    int scheduleAtSeconds(const double& when, ArScheduleEvent* event, int key) override;
    int scheduleAfter(const wdx::util::ArTimeValue& delay, bool repeat, ArScheduleEvent* event,
                      int key) override;
    int scheduleAfterMs(int64_t delayMs, bool repeat, ArScheduleEvent* event, int key) override;
    int scheduleCron(const ArString& text, ArScheduleEvent* event, int key) override;
    bool cancelEvent(int id) override;

    const uint8_t* getMacAddress() override { return m_macAddress; }
    int getProcessorCount() override { return m_processorCount; }
    int getCpuUsage(bool perProcessor) override;
    int getProcessMemoryUsage() override { return m_processMemoryUsage.load(std::memory_order_relaxed); }
    int getSystemMemoryLoad() override { return m_systemMemoryLoad.load(std::memory_order_relaxed); }
    bool isOverloaded() override { return m_overloaded.load(std::memory_order_relaxed); }
    void setOverloaded(bool on) override { m_overloaded.store(on, std::memory_order_relaxed); }
    QrvSecurityLimits* getSecurityLimits() override { return &m_securityLimits; }

    // ---- operations of the root ----
    // A thread pool from two settings read through getConfigString (null node): see
    // readPoolBounds; null (after a failed check) when the minimum comes out 0. Surplus
    // workers end after `idleSeconds` without work.
    virtual ArThreadPool* createPool(int minDefault, int maxDefault, const ArString& minKey,
                                     const ArString& maxKey, int idleSeconds, bool flag);
    // Only LC_CTYPE, to "C.UTF-8": nothing else in the process may depend on the locale.
    virtual void setLocale();
    virtual WdxFiberPool* getFiberPool() { return m_fiberPool; }
    virtual ArEventScheduler* getEventScheduler() { return m_scheduler; }
    virtual int getLoadLimit() { return m_loadLimit.load(std::memory_order_relaxed); }
    virtual void setLoadLimit(int percent) { m_loadLimit.store(percent, std::memory_order_relaxed); }
    virtual bool isConsoleMode() { return m_consoleMode; }
    // Fills the parameter map from the command line and applies it (configuration file into
    // AR_CONF_FILE, console mode, assert switch).
    virtual void parseCommandLine(int argc, char** argv);
    // Closes the queue, stops the scheduler, the monitor and the pools (no APC is taken once the
    // APC pool's turn comes), stops the log service and deletes the queue; 0.
    virtual int shutdown();
    // The service root fills the memory pools; nothing here.
    virtual void createPools() {}
    // ---- periodic jobs (the monitor's thread; forceGC also the queue reader's) ----
    // The system memory load sample against the load limit: going above it sets the
    // overload flag and reports msgid::kMemoryLoadHigh once; coming back reports
    // msgid::kMemoryLoadNormal.
    virtual void loadCheck();
    // Nothing here; the service root trims its engines' threads and idle connections.
    virtual void threadPoolGC() {}
    virtual void socketGC() {}
    // The string pool's collection, while running and either overloaded or below 10 % CPU.
    virtual void stringGC();
    // Collection of each memory pool that exists, then the fiber pool's idle trim.
    virtual void memPoolGC();
    // The memory-size latch: set above the warning limit, cleared below the nominal one.
    virtual void vmSizeCheck();
    // threadPoolGC, socketGC, memPoolGC, stringGC, at once (message 107).
    virtual void forceGC();
    // Event 0 samples the load and checks it; 1 to 4 and 6 run their collection or check.
    void onMonitorEvent(int event, uint64_t lastRun, unsigned intervalMs) override;
    // The memory-size limits in bytes and the latch (kept; nothing else reads it).
    uint64_t getVMSizeWarnLimit() const { return m_vmSizeWarn; }
    uint64_t getVMSizeNominalLimit() const { return m_vmSizeNominal; }
    bool isVMSizeOver() const { return m_vmSizeLatch.load(std::memory_order_relaxed); }
    // Blocks SIGINT and SIGTERM in the calling thread (so in every thread made after it),
    // ignores SIGPIPE and starts the thread that waits for the two signals and calls onSignal.
    // Runs first in run, before any other thread exists. Tests that run in-process override it.
    virtual void installSignals();
    virtual bool queryTrue() { return true; }
    // Reports msgid::kIpcQueueFailure (pid, the exception's text, the reason) in the category
    // of the process type; the reason is the catalogue text of msgid::kIpcQueueFull for that
    // code, else "Unknown reason." (any code other than that and -1 is also a failed check).
    virtual void onIpcException(const ArIpcQException& exception);
    // The Fibers element (null: fibers on): the text "false" (any case) switches fibers off;
    // otherwise the stack sizes and the ceiling (at least 10, default 1500) are taken from its
    // attributes and the fiber pool is made and published, once.
    virtual void configureFibers(const ArConfigNodePtr& node);

    // Registers the listening endpoints of `host`:`port` with `adaptor`: the host is resolved
    // for listening, and for the address and each further one in order an endpoint is made,
    // its listener created and the endpoint adopted; a failure is reported
    // (msgid::kListenerRegistrationFailed with the error text) and the endpoint discarded. A
    // failed resolution is reported (the same id, "getHostByName") and gives false, as does a
    // port outside 0 to 65535 ("invalid port"); otherwise true when at least one listener was
    // created.
    // With a protocol adaptor each endpoint is an ArListenerInfo (a secure bridge when
    // `secure`) listening with the adaptor's buffer sizes, DiffServ byte and mask and backlog,
    // and adopting appends it to the adaptor's listeners.
    bool addListener(const ArString& host, int port, bool secure, void* context, const ArString& adaptorName,
                     ArProtocolAdaptor* adaptor);
    // The same against any listener side (the root's own tests use a fake).
    bool addListener(const ArString& host, int port, bool secure, void* context, const ArString& adaptorName,
                     IListenerSide* adaptor);

    // The signal thread's call: raises the stop counter and wakes the run loop. Not a handler.
    void onSignal(int signal);

    // ---- readings of the settings (through getConfigString, null node) ----
    // minimum := the setting or minDefault (0 gives minDefault), maximum likewise; a negative
    // count n stands for |n| per processor (64-bit). Then maximum := min(maximum, 100),
    // minimum := min(minimum, maximum), maximum := max(minimum, maximum).
    ThreadBounds readPoolBounds(int minDefault, int maxDefault, const ArString& minKey,
                                const ArString& maxKey);
    // The event scheduler's bounds and its queue count (NumSchedQueues, default 8; 0, a
    // negative value or one above 32767 give 8).
    ThreadBounds readSchedulerBounds(int& queues);
    // IPCQueues/GlobalQueue below `resourceLimits`.
    static QueueSettings readQueueSettings(const ArConfigNodePtr& resourceLimits);

    // ---- what start stored (tests and the layers that read them later) ----
    const std::map<ArString, ArString>& getParameters() const { return m_params; }
    uint64_t getReadBufferSize() const { return m_readBufferSize; }
    uint64_t getReadBufferThreshold() const { return m_readBufferThreshold; }
    bool fibersEnabled() const { return m_fibersOn; }
    // The fiber pool's maximum fiber count (0 while there is no pool).
    uint32_t fiberCeiling() const { return m_fiberCeiling; }
    bool assertDumpEnabled() const { return m_assertDumpEnabled; }
    const std::string& assertDumpPath() const { return m_assertDumpPath; }
    int32_t assertDumpLimit() const { return m_assertDumpLimit; }
    int processConditionLevel() const { return m_processConditionLevel; }
    const ArString& processConditionPath() const { return m_processConditionPath; }
    ArThreadPool* getApcPool() const { return m_apcPool; }
    ArThreadPool* getFiberResumePool() const { return m_fiberResumePool; }
    int32_t runningCount() const { return m_running.load(); }
    int32_t stopCount() const { return m_stop.load(); }

    // The version and build the banner names; main sets them.
    static void setBuildInfo(const char* version, const char* build);
    // The root's stream bridge; null after shutdown.
    ArCommBridge* getCommBridge() { return m_commBridge; }

    // ---- test seams ----
    void setProcessorCountForTest(int count) { m_processorCount = count < 1 ? 1 : count; }

protected:
    // The three figures of event 0: CPU in percent of one processor, the working set in
    // percent of physical memory, the machine's memory load in percent.
    struct LoadSample {
        int cpuUsage = 0;
        int processMemoryUsage = 0;
        int systemMemoryLoad = 0;
    };
    // Reads them from ArSysUtil; tests feed their own.
    virtual LoadSample sampleLoad();
    // Start step: the monitor with the root's jobs 0, 1, 4, 3, 2, 6 and the memory-size limits.
    void setupMonitor();
    // From now on every APC operation refuses; returns once no caller is still inside one,
    // so the APC pool can go.
    void closeApcGate();

    // Each shutdown step names itself here before it acts ("queue", "scheduler", "monitor",
    // "apcPool", "fiberResumePool", "logService", "deleteQueue"); nothing by default.
    virtual void onShutdownStep(const char* step) { (void)step; }

    // The pool's settings as start stores them; the service root's start and tests use them.
    void readServerSettings(const ArConfigNodePtr& server);
    // The banner and console echo of console mode.
    void printBanner();
    void logNetworkInfo();
    void setupAssertDump(const ArConfigNodePtr& server);
    void setupScheduler();
    // Stops `pool` (draining up to 10 s), deletes it when it stopped, and forgets it.
    static void stopPool(ArThreadPool*& pool);
    // After a failed start: the queue is closed and deleted so the process leaves the queue.
    void dropQueue();

    std::map<ArString, ArString> m_params;
    bool m_consoleMode = false;
    int m_processType = 0;
    int m_processAttribute = 0;
    ArString m_processTypeName;
    ArString m_processName;
    ArString m_executableDirectory;
    ArServerConfig m_serverConfig;
    std::atomic<bool> m_overloaded{false};
    int m_processorCount = 1;
    // Written by the monitor's thread, read anywhere.
    std::atomic<int> m_cpuUsage{0};
    std::atomic<int> m_processMemoryUsage{0};
    std::atomic<int> m_systemMemoryLoad{0};
    std::atomic<bool> m_overLimit{false};
    std::atomic<bool> m_vmSizeLatch{false};
    uint64_t m_vmSizeWarn = 25000ull * 1048576;
    uint64_t m_vmSizeNominal = 23000ull * 1048576;
    QrvMonitor* m_monitor = nullptr;
    // Callers inside an APC operation, and whether the gate has closed (closeApcGate).
    std::atomic<int32_t> m_apcUsers{0};
    std::atomic<bool> m_apcClosed{false};
    std::atomic<int> m_loadLimit{90};
    IpcQ* m_ipcQueue = nullptr;
    ArMemoryPool* m_smallPool = nullptr;
    ArMemoryPool* m_largePool = nullptr;
    ArSegmentsPool* m_segmentsPool = nullptr;
    WdxFiberPool* m_fiberPool = nullptr;
    uint64_t m_poolSizeSplit = 4096;
    ArThreadPool* m_apcPool = nullptr;
    ArThreadPool* m_fiberResumePool = nullptr;
    ArEventScheduler* m_scheduler = nullptr;
    uint8_t m_macAddress[6] = {0, 0, 0, 0, 0, 0};
    int m_exitCode = kExitFailed;
    TimeResolution m_timeResolution;
    int64_t m_reportedResolution = 0;
    QrvSecurityLimits m_securityLimits;
    // The root's stream bridge; made by the constructor, deleted by shutdown.
    ArCommBridge* m_commBridge = nullptr;

    // One per process, as there is one root.
    std::atomic<int32_t> m_running{0};
    std::atomic<int32_t> m_stop{0};
    ArThreadOnlyMutex m_runLock{true};
    ArConditionSignal m_runSignal;

    bool m_fibersOn = true;
    uint32_t m_fiberCeiling = 0;
    uint64_t m_readBufferSize = 4096;
    uint64_t m_readBufferThreshold = 70;
    bool m_assertDumpEnabled = false;
    std::string m_assertDumpPath;
    int32_t m_assertDumpLimit = 10485760;
    int m_processConditionLevel = -1;
    ArString m_processConditionPath;

private:
    // Counts a caller of an APC operation for its scope; open until closeApcGate.
    class ApcGate {
    public:
        explicit ApcGate(QrvRoot& root);
        ~ApcGate();
        ApcGate(const ApcGate&) = delete;
        ApcGate& operator=(const ApcGate&) = delete;
        bool isOpen() const { return m_open; }

    private:
        QrvRoot& m_root;
        bool m_open;
    };
    // Running, open, with an APC pool and a function.
    bool acceptsApc(const ApcGate& gate, ArApcFunction function) const;
    // -2 when the pool took the call, -1 (the call deleted) when it refused.
    int postApc(ArApcFunction function, const ArObjectPtr& object, void* argument);
    // A delayed call through `schedule` (event, worker key); deleted here when there is no
    // scheduler to take it over.
    template <class Schedule>
    int scheduleApc(ArApcFunction function, const ArObjectPtr& object, void* argument, Schedule schedule);

    static int32_t signalThread(void* argument);
};
