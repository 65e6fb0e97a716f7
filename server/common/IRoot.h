// IRoot: what the rest of the process asks of its root.
//
// A server process has exactly one root object. Configuration readers, listeners,
// connectors and transports reach it only through this interface and the process-wide root
// pointer below, never through the concrete class. Operations are called on any thread once
// start-up is over; the root's members are written during start-up on the main thread only.
#pragma once

#include "server/common/QrvConstants.h"
#include "util/core/ArConfigNode.h"
#include "util/core/ArMemory.h"
#include "util/core/ArPool.h"
#include "util/core/ArPtr.h"
#include "util/core/ArSegments.h"
#include "util/core/ArString.h"
#include "util/core/ArTimeValue.h"

#include <cstdint>

class ArIpcQueue;
class ArMessage;
class ArScheduleEvent;
class ArServerConfig;
class QrvMonitor;

// A function the root runs later on one of its threads, with an object it keeps referenced
// until then and an opaque argument.
using ArApcFunction = void (*)(ArObjectPtr& object, void* argument);

// Limits that guard the process against hostile requests.
struct QrvSecurityLimits {
    int32_t maxUrlLength = 32767;
};

// The server constants are its base, so every root reads them unqualified.
class IRoot : public QrvConstants {
public:
    // Exit codes of a server process.
    static constexpr int kExitStopped = 0;              // an orderly stop
    static constexpr int kExitFailed = 100;             // a failed start, exitNow, a fatal failure
    static constexpr int kExitNetworkStartFailed = 111; // network start-up failed; cannot occur on Linux

    virtual ~IRoot() = default;

    // ---- identity ----
    virtual int getProcessType() = 0;
    virtual int getProcessAttribute() = 0;
    virtual const ArString& getProcessTypeName() = 0;
    // The name under which the inter-process queue registers the process.
    virtual const ArString& getName() = 0;

    // ---- lifecycle (main thread) ----
    // The whole process: returns the exit code (0 after an orderly stop, 100 otherwise).
    virtual int run(int argc, char** argv) = 0;
    // Start-up from the loaded server configuration; false (or an exception) fails the start.
    virtual bool start(int argc, char** argv) = 0;
    // Starts the queue reader and the worker pools; false fails the start.
    virtual bool startPools() = 0;
    // Any thread: ends the run loop (running counter 0, stop counter raised); true.
    virtual bool requestStop() = 0;
    // Any thread: ends the process at once with exit code 100.
    [[noreturn]] virtual void exitNow() = 0;
    // Blocks until a stop is requested, then shuts down; 0.
    virtual int waitForStop() = 0;

    // ---- services ----
    // Null before start and after shutdown.
    virtual ArIpcQueue* getIpcQueue() = 0;
    // Inter-process message dispatch; runs on the queue's reader thread.
    virtual void onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length) = 0;
    virtual const ArString& getExecutableDirectory() = 0;
    // True makes the root post its started, running and stopped events.
    virtual bool reportsRunState() = 0;
    virtual ArServerConfig& getServerConfig() = 0;

    // ---- settings ----
    // The setting `key` below `node` (null: Server/ResourceLimits of Server.xml): the child
    // named after the process type wins over the node's own child; empty texts count as
    // absent. `out` is cleared first; true when it is not empty.
    virtual bool getConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out) = 0;
    // Found: the trimmed text equals "true" ignoring case. Not found: the default.
    virtual bool getConfigBool(const ArConfigNodePtr& node, const ArString& key, bool defaultValue) = 0;
    // getConfigIntMin; a value above max gives the default (no clamping).
    virtual int getConfigIntRange(const ArConfigNodePtr& node, const ArString& key, int defaultValue, int min,
                                  int max) = 0;
    // getConfigInt; a value below min gives the default (no clamping).
    virtual int getConfigIntMin(const ArConfigNodePtr& node, const ArString& key, int defaultValue,
                                int min) = 0;
    // Found: the text's integer value (ArString::toInt). Not found: the default.
    virtual int getConfigInt(const ArConfigNodePtr& node, const ArString& key, int defaultValue) = 0;

    // ---- pools (null when not made) ----
    virtual ArMemoryPool* getSmallMemoryPool() = 0;
    virtual ArMemoryPool* getLargeMemoryPool() = 0;
    // The small-block pool below the size split (4096 bytes), else the large-block pool.
    virtual ArMemoryPool* getMemoryPoolFor(uint64_t size) = 0;
    virtual ArSegmentsPool* getSegmentsPool() = 0;
    virtual ArPool<ArMessage>* getMessagePool() = 0;
    virtual QrvMonitor* getMonitor() = 0;

    // ---- deferred calls: an id, -2 for a call handed to the pool at once, -1 refused ----
    virtual int queueAPCAt(ArApcFunction function, ArObjectPtr object, void* argument,
                           const wdx::util::ArTimeValue& when) = 0;
    virtual int queueAPCAtSeconds(ArApcFunction function, ArObjectPtr object, void* argument,
                                  const double& when) = 0;
    virtual int queueAPCAfter(ArApcFunction function, ArObjectPtr object, void* argument,
                              const wdx::util::ArTimeValue& delay) = 0;
    virtual int queueAPC(ArApcFunction function, ArObjectPtr object, void* argument, uint64_t delayMs) = 0;
    virtual bool cancelAPC(int id) = 0;

    // ---- scheduled events: the event id, 0 or less when refused, -1 without a scheduler.
    // Without a scheduler the event stays the caller's; otherwise it is taken over, and
    // deleted when the scheduler refuses it. ----
    virtual int scheduleAt(const wdx::util::ArTimeValue& when, ArScheduleEvent* event, int key) = 0;
    virtual int scheduleAtSeconds(const double& when, ArScheduleEvent* event, int key) = 0;
    virtual int scheduleAfter(const wdx::util::ArTimeValue& delay, bool repeat, ArScheduleEvent* event,
                              int key) = 0;
    virtual int scheduleAfterMs(int64_t delayMs, bool repeat, ArScheduleEvent* event, int key) = 0;
    virtual int scheduleCron(const ArString& text, ArScheduleEvent* event, int key) = 0;
    virtual bool cancelEvent(int id) = 0;

    // ---- machine and load ----
    // The 6-byte hardware address read at construction (all zero when there is none).
    virtual const uint8_t* getMacAddress() = 0;
    // At least 1.
    virtual int getProcessorCount() = 0;
    // Percent of one processor; with `perProcessor` divided by the processor count (integer
    // division).
    virtual int getCpuUsage(bool perProcessor) = 0;
    virtual int getProcessMemoryUsage() = 0;
    virtual int getSystemMemoryLoad() = 0;
    virtual bool isOverloaded() = 0;
    virtual void setOverloaded(bool on) = 0;
    virtual QrvSecurityLimits* getSecurityLimits() = 0;
};

// The process-wide root pointer: set by main right after the root is made (and by tests),
// before run; null before. Any thread may read it.
IRoot* qrvRoot();
// Publishes `root` (null withdraws it) and returns the previous one.
IRoot* qrvSetRoot(IRoot* root);
