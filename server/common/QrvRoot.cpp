/*
 * Carries a server process from its command line to its exit code. run loads the configuration,
 * start builds the queue and the scheduler from it, startPools creates the worker pools and sets
 * the services going, and waitForStop blocks until a stop is requested and then has shutdown take
 * things down. The signal thread and requestStop reach the waiting thread through m_stop,
 * m_running and m_runSignal. A failed run, shutdown and the destructor share teardown steps, so
 * released pointers are set to null and a repeated step does nothing. The remaining methods look
 * up settings, with overrides per process type, and open listening sockets.
 */
#include "server/common/QrvRoot.h"

#include "server/ArDebugLevelDecoder.h"
#include "server/common/QrvCommandLine.h"
#include "server/common/QrvConfUtils.h"
#include "server/common/QrvMonitor.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/ArSysUtil.h"
#include "util/core/MessageIds.h"
#include "util/log/ErrorMessage.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArMessageScope.h"
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ArNetUtil.h"
#include "util/net/ArProtocolAdaptor.h"
#include "util/net/ArServerConnector.h"
#include "util/net/SockAddrStore.h"
#include "util/platform/ArProcessExit.h"
#include "util/thread/ArEventScheduler.h"
#include "util/thread/ArProcessCondition.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/WdxFiberGlobals.h"
#include "util/thread/WdxFiberPool.h"

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <pthread.h>
#include <unistd.h>

namespace {

// Categories of the root's own events.
constexpr int kProcessCategory = 257;
constexpr int kGeneralCategory = 258;
constexpr int kNetworkCategory = 263;

// The cap of every pool and of the scheduler's thread counts.
constexpr uint64_t kMaxThreads = 100;

// The timer resolution the root asks for: 1 ms in 100-ns units.
constexpr uint32_t kTimerUnits = 10000;

const char* g_productVersion = "0.0.0";
const char* g_build = "dev";

// The array holds bare pointers into the strings of params, which live until the call ends. It has
// four slots; a fifth parameter would be dropped silently, so an event text can use four at most.
void reportEvent(arreport::EventKind kind, int category, uint32_t id, int level,
                 std::initializer_list<ArString> params)
{
    const char16_t* texts[4] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;
    for (const ArString& p : params) {
        if (count < 4)
            texts[count++] = p.c_str();
    }
    arreport::event(kind, category, id, level, texts, count);
}

// A text without an id of its own, logged at level 1.
void logText(const ArString& text)
{
    reportEvent(arreport::EventKind::Information, kGeneralCategory, msgid::kText, 1, {text});
}

bool tracing()
{
    return arreport::verboseLevel() == 4;
}

void traceLine(const ArString& text)
{
    arreport::trace(text.c_str());
}

// One line on stderr, written at once (stderr is unbuffered).
void stderrLine(const ArString& text)
{
    std::fprintf(stderr, "%s\n", text.toUTF8().c_str());
    std::fflush(stderr);
}

// A thread count of a setting: 0 gives the default, a negative n stands for |n| per processor.
uint64_t threadCount(int64_t value, int64_t defaultValue, int processors)
{
    // With 4 processors and a default of -2, a setting of 0 becomes -2 and then 2 * 4 = 8 threads,
    // while a setting of 3 stays 3. An explicit 0 is thus the same as a missing setting.
    if (value == 0)
        value = defaultValue;
    if (value < 0)
        return static_cast<uint64_t>(-value) * static_cast<uint64_t>(processors);
    return static_cast<uint64_t>(value);
}

// When the two limits contradict each other the minimum gives way: 50 and 20 become 20 and 20.
// Both stay within kMaxThreads, so 32 and 128 become 32 and 100, and the casts to 32 bits lose
// nothing.
QrvRoot::ThreadBounds capBounds(uint64_t minimum, uint64_t maximum)
{
    maximum = std::min(maximum, kMaxThreads);
    minimum = std::min(minimum, maximum);
    maximum = std::max(minimum, maximum);
    return QrvRoot::ThreadBounds{static_cast<uint32_t>(minimum), static_cast<uint32_t>(maximum)};
}

// The categories do not follow the order of the process types, so they are listed one by one. Type
// 5 has no case and gets the general category, like any unknown type.
int ipcCategoryOf(int processType)
{
    switch (processType) {
    case 1:
        return 278;
    case 2:
        return 280;
    case 3:
        return 279;
    case 4:
        return 267;
    case 6:
        return 275;
    default:
        return kGeneralCategory;
    }
}

// The engines' socket settings: Server/ResourceLimits/<kind>/<name> of the published root's
// Server.xml, read like every other socket option.
ArConfigNodePtr readSocketConfigOfRoot(const ArString& kind, const ArString& name, int* sendBuffer,
                                       int* receiveBuffer, uint8_t* diffServ, uint8_t* diffServMask)
{
    // With no published root the function returns before it touches the output arguments, so the
    // caller's values stay as they were.
    IRoot* root = qrvRoot();
    if (root == nullptr)
        return ArConfigNodePtr();
    const ArConfigNodePtr server(root->getServerConfig().getRoot(ArServerConfig::kServerRoot), u"Server");
    const ArConfigNodePtr node(ArConfigNodePtr(ArConfigNodePtr(server, u"ResourceLimits"), kind), name);
    QrvConfUtils::readSocketOptions(node, sendBuffer, receiveBuffer, diffServ, diffServMask);
    return node;
}

// The network layer's setting lookup: the published root's.
bool readConfigStringOfRoot(const ArConfigNodePtr& node, const ArString& key, ArString& out)
{
    // The root is looked up on each call, so the hook may be installed before a root is published.
    // Until then a lookup clears the output and reports the key as missing.
    IRoot* root = qrvRoot();
    if (root == nullptr) {
        out.clear();
        return false;
    }
    return root->getConfigString(node, key, out);
}

// The engine's own hand-off passes an empty message to its owner.
void withEmptyMessageOfRoot(arnet::MessageStep step, void* argument)
{
    ArMessagePtr none(nullptr);
    step(argument, none);
}

// A connector's id-0 onConnect passes a default (256-byte) message to its owner.
void withDefaultMessageOfRoot(arnet::MessageStep step, void* argument)
{
    ArMessagePtr message;
    step(argument, message);
}

} // namespace

QrvRoot::QrvRoot()
{
    // These hooks are process-wide and plain functions without a root argument. The two
    // configuration readers find their root through qrvRoot when they are called, not when they
    // are installed here.
    arnet::setSocketConfigReader(&readSocketConfigOfRoot);
    arnet::setConfigStringReader(&readConfigStringOfRoot);
    arnet::setMessageScope(&withEmptyMessageOfRoot);
    ArServerConnector::setDefaultMessageScope(&withDefaultMessageOfRoot);
    m_reportedResolution = m_timeResolution.set(kTimerUnits);
    m_commBridge = new ArCommBridge(ArCommBridge::kStream);
    m_processName = u"NotSet";
    ArNetUtil::getMacAddress(m_macAddress);
    ArFileUtil::getExecutableDirectory(m_executableDirectory);
    const int processors = ArSysUtil::getNumberOfProcessors();
    // At least 1, because getCpuUsage divides by this count and threadCount multiplies by it; a 0
    // would crash the one and turn every per-processor setting into no threads.
    m_processorCount = processors < 1 ? 1 : processors;
}

// Also cleans up after a run that failed halfway. After a complete shutdown the queue, the pools
// and the bridge are already null and their steps do nothing, but the scheduler and the monitor
// were only stopped there and are deleted here.
QrvRoot::~QrvRoot()
{
    dropQueue();
    delete m_monitor;
    m_monitor = nullptr;
    if (m_scheduler) {
        m_scheduler->stop();
        delete m_scheduler;
        m_scheduler = nullptr;
    }
    // The exchange clears the process-wide pointer only while it still points to this root's
    // m_running. It must not keep pointing into a destroyed object, and a pointer set by another
    // root is left alone.
    std::atomic<int32_t>* running = &m_running;
    fiberResumeSwitch.compare_exchange_strong(running, nullptr);
    closeApcGate();
    stopPool(m_apcPool);
    stopPool(m_fiberResumePool);
    if (m_fiberPool) {
        // Withdrawn before it is deleted, so that nobody picks up a dangling pool from the global.
        // Again only this root's own pool is withdrawn.
        WdxFiberPool* mine = m_fiberPool;
        fiberPool.compare_exchange_strong(mine, nullptr);
        delete m_fiberPool;
        m_fiberPool = nullptr;
    }
    delete m_commBridge;
    m_commBridge = nullptr;
    if (m_reportedResolution != 0 && m_reportedResolution != kTimerUnits)
        m_timeResolution.reset();
}

ArPool<ArMessage>* QrvRoot::getMessagePool()
{
    return ArProcessMessagePool::get();
}

// The pointers are kept and not the texts, so the caller must pass strings that live as long as
// the banner may be printed, such as literals. Null is stored as an empty string because
// printBanner hands both to printf.
void QrvRoot::setBuildInfo(const char* version, const char* build)
{
    g_productVersion = version ? version : "";
    g_build = build ? build : "";
}

// ---- lifecycle ----------------------------------------------------------------------------------

int QrvRoot::run(int argc, char** argv)
{
    // Failure is assumed until waitForStop returns, so each early way out, by a false result or an
    // exception, leaves the failed code in place without setting it.
    m_exitCode = kExitFailed;
    ArString failure;
    try {
        // Comes first because threads inherit the signal mask of the thread that creates them; the
        // queue, scheduler and pool threads of the later steps must start with the stop signals
        // blocked.
        installSignals();
        setLocale();
        parseCommandLine(argc, argv);
        if (!m_serverConfig.load(ArString())) {
            // The events say which file; the line also says where and why, for whoever started
            // the process.
            failure = ArString(arFormatted, u"configuration not loaded: %S: %S",
                               m_serverConfig.getFailedFilePath(), m_serverConfig.getFailureReason());
            stderrLine(ArString(arFormatted, u"%S: %S", m_processTypeName, failure));
        } else {
            const ArConfigNodePtr ipv6(
                ArConfigNodePtr(m_serverConfig.getRoot(ArServerConfig::kServerRoot), u"Server"),
                u"NetworkingIPv6");
            ArString enable;
            // Only the text "true", in any case, asks for IPv6; a missing attribute or any other
            // text means no.
            const bool requested = ipv6.getAttribute(u"enable", enable) && enable.equalsIgnoreCase(u"true");
            // Must precede start, whose logNetworkInfo reports the values found here and whose
            // readServerSettings takes the loopback address from the same object.
            ArNetInfo::instance().init(requested);
            if (!start(argc, argv))
                failure = u"start-up failed";
            else if (!startPools())
                failure = u"start-up failed: the services did not start";
            else
                m_exitCode = waitForStop();
            if (!failure.isEmpty())
                stderrLine(ArString(arFormatted, u"%S: %S", m_processTypeName, failure));
        }
    } catch (const ArIpcQException& e) {
        // Handlers are tried from top to bottom, so a queue failure is handled here and not by a
        // more general one. It produces two events: this one with the reason, and the
        // process-failed event after the handlers.
        onIpcException(e);
        failure = e.message().isEmpty() ? e.queueName() : e.message();
        stderrLine(ArString(arFormatted, u"%S: start-up failed: inter-process queue %S", m_processTypeName,
                            failure));
    } catch (const ArException& e) {
        failure = e.message();
        stderrLine(ArString(arFormatted, u"%S: start-up failed: %S", m_processTypeName, failure));
    } catch (const ArThrowable&) {
        failure = u"start-up failed";
        stderrLine(ArString(arFormatted, u"%S: %S", m_processTypeName, failure));
    } catch (const std::exception& e) {
        failure = ArString(e.what());
        stderrLine(ArString(arFormatted, u"%S: start-up failed: %S", m_processTypeName, failure));
    }
    if (m_exitCode != kExitStopped) {
        // A process that did not start must not stay registered for its peers.
        dropQueue();
        reportEvent(arreport::EventKind::Error, kProcessCategory, msgid::kProcessFailed, arreport::kReport,
                    {failure});
    }
    return m_exitCode;
}

// Only builds: the queue made here is not started before startPools. The settings are read first
// because the queue and the scheduler are sized from the configuration, and the assert dump is set
// up ahead of them so that it already covers their construction.
bool QrvRoot::start(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    if (m_consoleMode)
        printBanner();
    logNetworkInfo();
    if (reportsRunState())
        reportEvent(arreport::EventKind::Information, kProcessCategory, msgid::kProcessStarted,
                    arreport::kReport, {});
    const ArConfigNodePtr server(m_serverConfig.getRoot(ArServerConfig::kServerRoot), u"Server");
    setupAssertDump(server);
    readServerSettings(server);
    const QueueSettings queue = readQueueSettings(ArConfigNodePtr(server, u"ResourceLimits"));
    // The limit is applied before the cast, which would otherwise wrap. A HeapSize of 5,000,000 KB
    // is 5,120,000,000 bytes; cut to 32 bits it would become 825,032,704 instead of the largest
    // possible size.
    const uint64_t segmentBytes = std::min<uint64_t>(queue.heapBytes, std::numeric_limits<unsigned>::max());
    // Message 113 may arrive as soon as the queue exists.
    DiagnosticLogger::setDebugLevelDecoder(&arDecodeDebugLevelCommand);
    m_ipcQueue =
        new IpcQ(this, ArString(kIpcQueueName), static_cast<unsigned>(segmentBytes), queue.maxQueueSize,
                 m_processType, m_processName, queue.conditionPoolSize, nullptr, 0, m_processAttribute);
    createPools();
    setupScheduler();
    setupMonitor();
    return true;
}

bool QrvRoot::startPools()
{
    if (m_ipcQueue)
        m_ipcQueue->start();
    // From here on waitForStop takes the process as running. A requestStop that came earlier is
    // not lost by this increment, because its count in m_stop remains and is tested before the
    // first wait.
    m_running.fetch_add(1);
    const ArString minWorkers(kMinWorkerThreads), maxWorkers(kMaxWorkerThreads);
    // The negative defaults count per processor: with 4 processors they give 8 to 32 threads,
    // unless the two settings say otherwise.
    m_apcPool = createPool(-2, -8, minWorkers, maxWorkers, 600, true);
    if (tracing()) {
        // Read a second time for the trace line only; the pool has already been built from the
        // same settings.
        const ThreadBounds b = readPoolBounds(-2, -8, minWorkers, maxWorkers);
        traceLine(ArString(arFormatted, u"APCPool: MinThreads=%d, MaxThreads=%d", static_cast<int>(b.minimum),
                           static_cast<int>(b.maximum)));
    }
    if (m_fibersOn) {
        const ArString minFibers(kMinFiberThreads), maxFibers(kMaxFiberThreads);
        m_fiberResumePool = createPool(-2, -8, minFibers, maxFibers, 600, false);
        if (tracing()) {
            const ThreadBounds b = readPoolBounds(-2, -8, minFibers, maxFibers);
            traceLine(ArString(arFormatted, u"FiberResumePool: MinThreads=%d, MaxThreads=%d",
                               static_cast<int>(b.minimum), static_cast<int>(b.maximum)));
        }
        // The pool is published before the switch, so code that sees the switch set also sees the
        // pool. shutdown withdraws them in the opposite order.
        fiberResumePool.store(m_fiberResumePool);
        fiberResumeSwitch.store(&m_running);
    }
    // Started last, so that no periodic job runs before the pools have been created. setupMonitor
    // may leave the pointer null, in which case there is nothing to start.
    if (m_monitor)
        m_monitor->start();
    return true;
}

// Zeroing m_running is also visible through fiberResumeSwitch, which points to that counter once
// the fiber pool is up. The count in m_stop is what makes waitForStop go through shutdown.
bool QrvRoot::requestStop()
{
    m_running.store(0);
    m_stop.fetch_add(1);
    m_runSignal.signal();
    return true;
}

// Called on the signal thread after sigwait and not inside a signal handler, so it is not limited
// to async-signal-safe calls. Unlike requestStop it leaves m_running as it is; the stop count
// alone ends the wait.
void QrvRoot::onSignal(int signal)
{
    (void)signal;
    m_stop.fetch_add(1);
    m_runSignal.signal();
}

// Calls neither shutdown nor dropQueue first, so use it only where an orderly stop is no longer
// possible.
void QrvRoot::exitNow()
{
    arplatform::exitProcess(kExitFailed);
}

// Holds the thread that called run for the whole life of the process. Everything else happens on
// other threads, and shutdown then runs on this one.
int QrvRoot::waitForStop()
{
    if (reportsRunState())
        reportEvent(arreport::EventKind::Information, kProcessCategory, msgid::kConfigLoaded,
                    arreport::kReport, {m_serverConfig.getConfigFilePath()});
    m_runLock.lock();
    if (m_running.load() != 0) {
        for (;;) {
            // Tested before each wait, so a stop that arrived during start-up ends the loop
            // without waiting at all.
            if (m_stop.load() != 0)
                break;
            m_runSignal.wait(m_runLock);
            if (m_running.load() == 0)
                break;
        }
    }
    m_runLock.unlock();
    // Teardown runs here only if a stop was counted. If the loop ended on m_running alone, kept is
    // the failed code, no stop event is logged, and the objects are left to the destructor.
    const int kept = m_stop.load() != 0 ? shutdown() : kExitFailed;
    if (reportsRunState() && kept == 0)
        reportEvent(arreport::EventKind::Information, kProcessCategory, msgid::kProcessStopped,
                    arreport::kReport, {ArString()});
    return 0;
}

// Stops the sources of work before the threads that carry it out: first the queue, then the
// scheduler and the monitor, then the pools. Each pointer may be null, since fibers can be off and
// a set-up step can leave its object out.
int QrvRoot::shutdown()
{
    onShutdownStep("queue");
    // Closed first but deleted near the end, because work that is still finishing on the other
    // threads may use the queue object until the pools have stopped.
    if (m_ipcQueue)
        m_ipcQueue->close();
    onShutdownStep("scheduler");
    if (m_scheduler)
        m_scheduler->stop();
    onShutdownStep("monitor");
    // May block for up to a minute with the monitor's default wait if a job does not return. The
    // result is not looked at, so the remaining steps run in either case.
    if (m_monitor)
        m_monitor->stop();
    onShutdownStep("apcPool");
    closeApcGate();
    stopPool(m_apcPool);
    onShutdownStep("fiberResumePool");
    if (m_fiberResumePool) {
        // No fiber may be resumed onto a pool that is about to go.
        std::atomic<int32_t>* running = &m_running;
        fiberResumeSwitch.compare_exchange_strong(running, nullptr);
        ArThreadPool* mine = m_fiberResumePool;
        fiberResumePool.compare_exchange_strong(mine, nullptr);
    }
    stopPool(m_fiberResumePool);
    onShutdownStep("logService");
    NTEventLogger::instance()->stopLogService();
    onShutdownStep("deleteQueue");
    delete m_ipcQueue;
    m_ipcQueue = nullptr;
    delete m_commBridge;
    m_commBridge = nullptr;
    return 0;
}

// Deletes the pool only when stop reports success. Otherwise the object is left allocated, because
// threads that have not ended could still use it. The caller's pointer becomes null in both cases,
// which makes a second call harmless.
void QrvRoot::stopPool(ArThreadPool*& pool)
{
    if (!pool)
        return;
    if (pool->stop(true, 10000))
        delete pool;
    pool = nullptr;
}

// Shared by a failed run and the destructor. Closing comes before deleting, and the null pointer
// lets both call it for the same root.
void QrvRoot::dropQueue()
{
    if (!m_ipcQueue)
        return;
    m_ipcQueue->close();
    delete m_ipcQueue;
    m_ipcQueue = nullptr;
}

// Blocks the stop signals in the calling thread and leaves them to one thread that collects them
// with sigwait, which requires them to be blocked. In a thread without the mask their default
// action would end the process with no shutdown.
void QrvRoot::installSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Without this, writing to a socket that the peer has closed would kill the process; now the
    // write fails with EPIPE and the caller can handle it.
    std::signal(SIGPIPE, SIG_IGN);
    if (arCreateThread(nullptr, &QrvRoot::signalThread, this, 0) == 0)
        AR_CHECK_FAILED();
}

int32_t QrvRoot::signalThread(void* argument)
{
    QrvRoot* root = static_cast<QrvRoot*>(argument);
    // Must name the same signals as installSignals: one that is blocked there but absent here
    // would stay pending and never be acted on.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
        int signal = 0;
        // Keeps listening after the first signal, so a further one only raises the stop count
        // again. A failed sigwait is ignored and tried anew.
        if (sigwait(&set, &signal) == 0)
            root->onSignal(signal);
    }
    return 0;
}

void QrvRoot::setLocale()
{
    // Sets the character type only. Number formatting and the other categories keep the "C"
    // locale, so a decimal point stays a point whatever the environment says.
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

void QrvRoot::parseCommandLine(int argc, char** argv)
{
    const QrvCommandLine::Switches switches = QrvCommandLine::parseCommandLine(argc, argv, m_params);
    // The switch can only turn console mode on; a mode set before run is kept when the switch is
    // absent.
    if (switches.console)
        m_consoleMode = true;
}

// ---- start-up steps -----------------------------------------------------------------------------

void QrvRoot::printBanner()
{
    NTEventLogger::setConsoleEcho(true);
    ArStrUtil::wprintf(u"%S %S (%S)\n", u"Norvex", u"Norvex Media Server", m_processTypeName);
    std::printf(" [%s.%s.%s]\n", g_productVersion, g_build, "x64");
    ArStrUtil::wprintf(u"%S\n", u"Norvex Media Server is a product of Norvex. All rights reserved.");
    std::printf("Console mode.\n");
    // stdout is fully buffered when it is not a terminal, so without the flush a redirected banner
    // could show up long after the process has started.
    std::fflush(stdout);
}

// Needs ArNetInfo to be initialised, which run does before start. Requested and enabled are logged
// separately, so the log shows when IPv6 was asked for but is not in use.
void QrvRoot::logNetworkInfo()
{
    ArNetInfo& net = ArNetInfo::instance();
    if (net.ipv6Available()) {
        logText(ArString(u"PYL detected IPv6 protocol stack!"));
        logText(ArString(arFormatted, u"PYL config <%S enable=%S>", u"NetworkingIPv6",
                         net.ipv6Requested() ? u"true" : u"false"));
        logText(ArString(arFormatted, u"PYL running in %S protocol stack mode!",
                         net.ipv6Enabled() ? u"IPv6" : u"IPv4"));
    }
    ArString line(u"Host: ");
    line += net.getHostName();
    const ArString& v4 = net.getLocalAddress(AF_INET);
    if (!v4.isEmpty()) {
        line += u" IPv4: ";
        line += v4;
    }
    const ArString& v6 = net.getLocalAddress(AF_INET6);
    if (!v6.isEmpty()) {
        line += u" IPv6: ";
        line += v6;
    }
    logText(line);
}

void QrvRoot::setupAssertDump(const ArConfigNodePtr& server)
{
    const ArConfigNodePtr dump(ArConfigNodePtr(server, u"Asserts"), u"DumpStack");
    ArString value;
    m_assertDumpEnabled = dump.getAttribute(u"enable", value) && value.equalsIgnoreCase(u"true");
    if (!m_assertDumpEnabled)
        return;
    ArString path;
    // A missing or empty logfile falls back to pyl_asserts.log in the logs directory next to the
    // executable.
    if (!dump.getAttribute(u"logfile", path) || path.isEmpty()) {
        ArString logs;
        ArFileUtil::combinePath(m_executableDirectory, ArString(u"logs"), logs);
        ArFileUtil::combinePath(logs, ArString(u"pyl_asserts.log"), path);
    }
    // If the directory cannot be created the feature is switched off again, and neither the path
    // nor the limit is set.
    if (!ArFileUtil::createParentDirectories(path)) {
        m_assertDumpEnabled = false;
        return;
    }
    m_assertDumpPath = path.toUTF8().c_str();
    ArString size;
    if (dump.getAttribute(u"maxsize", size) && !size.isEmpty()) {
        // The size is given in units of 1,048,576 bytes. 2047 is the largest that fits a signed
        // 32-bit value (2,146,435,072); 2048 would overflow. -1 is passed on as it is, and any
        // other value leaves the limit at its initial setting.
        const int n = size.toInt();
        if (n == -1)
            m_assertDumpLimit = -1;
        else if (n >= 1 && n <= 2047)
            m_assertDumpLimit = n * 1048576;
    }
    logText(ArString(arFormatted, u"Asserts will dump call stack to %s (maxsize=%d)",
                     m_assertDumpPath.c_str(), m_assertDumpLimit));
}

void QrvRoot::readServerSettings(const ArConfigNodePtr& server)
{
    m_securityLimits.maxUrlLength =
        ArConfig::getChildValue(ArConfigNodePtr(server, u"Security"), ArString(u"MaxUrlLength"), 32767, 0,
                                std::numeric_limits<int32_t>::max(), true);

    // The present member value serves as the default, so the initial size stays in force when the
    // setting is absent.
    m_readBufferSize = ArConfig::getChildValue(server, ArString(u"ReadBufferSize"), m_readBufferSize,
                                               uint64_t{128}, uint64_t{65536}, true);
    m_readBufferThreshold = ArConfig::getChildValue(server, ArString(u"ReadBufferThreshold"), uint64_t{70},
                                                    uint64_t{0}, uint64_t{100}, true);
    // The engines read these on every completed read.
    arnet::setReadBufferSize(static_cast<uint32_t>(m_readBufferSize));
    arnet::setReadBufferThreshold(static_cast<uint32_t>(m_readBufferThreshold));

    // Has to run before startPools, which creates the fiber resume pool only if m_fibersOn was set
    // here.
    configureFibers(ArConfigNodePtr(server, u"Fibers"));

    ArNetInfo& net = ArNetInfo::instance();
    ArString localhost;
    ArConfigNodePtr(server, u"Localhost").getValue(localhost);
    if (localhost.isEmpty())
        localhost = net.getLoopback(0);
    net.setLocalhost(localhost);
    const ArConfigNodePtr publicIp(server, u"PublicIP");
    if (publicIp.hasText()) {
        ArString text;
        publicIp.getValue(text);
        net.setPublicIP(text);
    }

    const ArConfigNodePtr condition(ArConfigNodePtr(server, u"Utilities"), u"ProcessCondition");
    ArString verbose;
    if (condition.getAttribute(u"verbose", verbose) && !verbose.isEmpty()) {
        // Values outside the range are moved to its nearest end: 7 becomes 4 and -1 becomes 0.
        // Without a verbose attribute the logging is not configured at all.
        m_processConditionLevel = std::clamp(verbose.toInt(), 0, 4);
        ArString logs;
        ArFileUtil::combinePath(m_executableDirectory, ArString(u"logs"), logs);
        m_processConditionPath = ArString(arFormatted, u"%S/%S", logs, u"processcondition.log");
        ArProcessCondition::setLogging(m_processConditionLevel, m_processConditionPath);
    }
}

QrvRoot::QueueSettings QrvRoot::readQueueSettings(const ArConfigNodePtr& resourceLimits)
{
    const ArConfigNodePtr global(ArConfigNodePtr(resourceLimits, u"IPCQueues"), u"GlobalQueue");
    QueueSettings s;
    uint32_t heapKb = 100;
    ArConfigNodePtr(global, u"HeapSize").getValue(heapKb);
    // An explicit 0 counts as not set and gives 100 KB, that is 102,400 bytes. The multiplication
    // below is done in 64 bits, as a large 32-bit count of KB would overflow; start applies the
    // upper limit.
    if (heapKb == 0)
        heapKb = 100;
    s.heapBytes = static_cast<uint64_t>(heapKb) * 1024;
    int maxQueue = 100;
    ArConfigNodePtr(global, u"MaxQueueSize").getValue(maxQueue);
    // -1 and -2 are passed on unchanged; 0 and anything below -2 are replaced by 100.
    s.maxQueueSize = (maxQueue == 0 || maxQueue < -2) ? 100 : maxQueue;
    int conditions = -1;
    ArConfigNodePtr(global, u"ConditionPoolSize").getValue(conditions);
    s.conditionPoolSize = conditions < 1 ? -1 : conditions;
    return s;
}

void QrvRoot::configureFibers(const ArConfigNodePtr& node)
{
    ArString text;
    node.getValue(text);
    // Fibers are on unless the text is exactly "false" in some mix of case, so a missing or empty
    // node turns them on.
    m_fibersOn = !text.equalsIgnoreCase(u"false");
    ::fibersEnabled.store(m_fibersOn);
    // On a repeated call an existing pool is kept and the sizes are not read again. With fibers
    // off no pool is made, and fiberPool is not touched.
    if (m_fiberPool || !m_fibersOn)
        return;
    uint32_t ceiling = 1500;
    ArString value;
    // Sizes that are not positive would make every fiber start fail; they keep the defaults.
    if (node.getAttribute(u"commit_size", value) && value.toInt() > 0)
        fiberStackCommitSize = value.toInt();
    if (node.getAttribute(u"stack_size", value) && value.toInt() > 0)
        fiberStackReserveSize = value.toInt();
    // A ceiling from 0 to 9 is raised to 10.
    if (node.getAttribute(u"ceiling", value))
        ceiling = std::max<uint32_t>(static_cast<uint32_t>(value.toInt()), 10);
    if (tracing())
        traceLine(ArString(arFormatted, u"Fibers enabled; ceiling=%d, stackSize=%d, commitSize=%d",
                           static_cast<int>(ceiling), fiberStackReserveSize, fiberStackCommitSize));
    m_fiberCeiling = ceiling;
    // Created only after the stack sizes are set, so that fibers of this pool start with the
    // configured values. The global is stored last and is withdrawn by the destructor.
    m_fiberPool = new WdxFiberPool(static_cast<int>(ceiling));
    fiberPool.store(m_fiberPool);
}

void QrvRoot::setupScheduler()
{
    int queues = 8;
    const ThreadBounds b = readSchedulerBounds(queues);
    // On this way out m_scheduler stays null, which the teardown code allows for.
    if (b.minimum == 0 || queues == 0) {
        AR_CHECK_FAILED();
        return;
    }
    if (tracing())
        traceLine(ArString(arFormatted, u"%S scheduler: minThreads=%u, maxThreads=%u, numQueues=%u",
                           m_processTypeName, b.minimum, b.maximum, static_cast<unsigned>(queues)));
    // The cast cannot cut the value, because readSchedulerBounds replaces anything above 32767.
    // Note that start takes the maximum before the minimum.
    m_scheduler = new ArEventScheduler(static_cast<short>(queues));
    m_scheduler->start(static_cast<int>(b.maximum), static_cast<int>(b.minimum), 0);
}

// ---- settings -------------------------------------------------------------------------------------

QrvRoot::ThreadBounds QrvRoot::readPoolBounds(int minDefault, int maxDefault, const ArString& minKey,
                                              const ArString& maxKey)
{
    // The default is used twice: getConfigInt returns it for a missing key, and threadCount puts
    // it in place of an explicit 0. The empty node makes the lookup start at
    // Server/ResourceLimits. With 16 processors, defaults of -2 and -8 give 32 and 128, and the
    // cap makes that 32 and 100.
    const uint64_t minimum =
        threadCount(getConfigInt(ArConfigNodePtr(), minKey, minDefault), minDefault, m_processorCount);
    const uint64_t maximum =
        threadCount(getConfigInt(ArConfigNodePtr(), maxKey, maxDefault), maxDefault, m_processorCount);
    return capBounds(minimum, maximum);
}

QrvRoot::ThreadBounds QrvRoot::readSchedulerBounds(int& queues)
{
    const uint64_t minimum =
        threadCount(getConfigInt(ArConfigNodePtr(), ArString(kMinEventQueueThreads), 1), 1, m_processorCount);
    const int64_t maxSetting = getConfigInt(ArConfigNodePtr(), ArString(kMaxEventQueueThreads), -1);
    uint64_t maximum = threadCount(maxSetting, -1, m_processorCount);
    // A maximum that is not an explicit positive number may not undercut the minimum. With 4
    // processors, a minimum of 12 and no maximum set, 4 is raised to 12. An explicit maximum of 4
    // is kept instead, and capBounds lowers the minimum to 4.
    if (maxSetting <= 0)
        maximum = std::max(minimum, maximum);
    queues = getConfigInt(ArConfigNodePtr(), ArString(kNumSchedQueues), 8);
    if (queues <= 0 || queues > 32767)
        queues = 8;
    return capBounds(minimum, maximum);
}

// Looks first in the child named after the process type and then directly under the base, so one
// process type can override a value meant for all. An empty value counts as missing and falls
// through to the next place.
bool QrvRoot::getConfigString(const ArConfigNodePtr& node, const ArString& key, ArString& out)
{
    out.clear();
    ArConfigNodePtr base = node;
    // An empty node stands for Server/ResourceLimits. The published root's configuration is
    // preferred; this object's own is used while no root is published.
    if (!base) {
        IRoot* root = qrvRoot();
        ArServerConfig& config = root ? root->getServerConfig() : m_serverConfig;
        base = ArConfigNodePtr(ArConfigNodePtr(config.getRoot(ArServerConfig::kServerRoot), u"Server"),
                               u"ResourceLimits");
    }
    if (!base)
        return false;
    if (!m_processTypeName.isEmpty())
        ArConfigNodePtr(ArConfigNodePtr(base, m_processTypeName), key).getValue(out);
    if (out.isEmpty())
        ArConfigNodePtr(base, key).getValue(out);
    return !out.isEmpty();
}

// The default applies only when the key is missing or empty. Any text other than "true" gives
// false even if the default is true, so "yes" or "1" switches a setting off.
bool QrvRoot::getConfigBool(const ArConfigNodePtr& node, const ArString& key, bool defaultValue)
{
    ArString text;
    if (!getConfigString(node, key, text))
        return defaultValue;
    text.trim();
    return text.equalsIgnoreCase(u"true");
}

int QrvRoot::getConfigInt(const ArConfigNodePtr& node, const ArString& key, int defaultValue)
{
    ArString text;
    return getConfigString(node, key, text) ? text.toInt() : defaultValue;
}

// A value below the minimum is replaced by the default and not raised to the minimum. The default
// itself is not checked.
int QrvRoot::getConfigIntMin(const ArConfigNodePtr& node, const ArString& key, int defaultValue, int min)
{
    const int value = getConfigInt(node, key, defaultValue);
    return value < min ? defaultValue : value;
}

int QrvRoot::getConfigIntRange(const ArConfigNodePtr& node, const ArString& key, int defaultValue, int min,
                               int max)
{
    // With default 20 and range 10 to 50, both 5 and 60 give 20, while 50 is kept. The first call
    // handles the lower end.
    const int value = getConfigIntMin(node, key, defaultValue, min);
    return value > max ? defaultValue : value;
}

ArThreadPool* QrvRoot::createPool(int minDefault, int maxDefault, const ArString& minKey,
                                  const ArString& maxKey, int idleSeconds, bool flag)
{
    const ThreadBounds b = readPoolBounds(minDefault, maxDefault, minKey, maxKey);
    // Zero threads can only come from a default of 0, since threadCount replaces a configured 0.
    // The caller then gets null, which stopPool accepts.
    if (b.minimum == 0) {
        AR_CHECK_FAILED();
        return nullptr;
    }
    return new ArThreadPool(static_cast<int>(b.minimum), static_cast<int>(b.maximum), -1, idleSeconds * 1000,
                            false, flag ? 1 : 0);
}

// ---- services -------------------------------------------------------------------------------------

ArMemoryPool* QrvRoot::getMemoryPoolFor(uint64_t size)
{
    // A size equal to the split already goes to the large pool.
    return size < m_poolSizeSplit ? m_smallPool : m_largePool;
}

int QrvRoot::getCpuUsage(bool perProcessor)
{
    const int cpu = m_cpuUsage.load(std::memory_order_relaxed);
    // Integer division drops the fraction: 50 on 8 processors gives 6.
    return perProcessor ? cpu / m_processorCount : cpu;
}

void QrvRoot::onIpcException(const ArIpcQException& exception)
{
    ArString reason(u"Unknown reason.");
    // A full queue gets its message template as the reason, if there is one. Code -1 keeps the
    // general text quietly; other codes also fail a check, but the event is still logged below.
    if (exception.code() == static_cast<int>(msgid::kIpcQueueFull)) {
        const ArString text = ErrorMessage(kGeneralCategory, msgid::kIpcQueueFull).getTemplate();
        if (!text.isEmpty())
            reason = text;
    } else if (exception.code() != -1) {
        AR_CHECK_FAILED();
    }
    const ArString& message = exception.message().isEmpty() ? exception.queueName() : exception.message();
    reportEvent(arreport::EventKind::Error, ipcCategoryOf(m_processType), msgid::kIpcQueueFailure,
                arreport::kReport, {ArString::fromInt(static_cast<int>(getpid())), message, reason});
}

namespace {

// An adaptor's listener record while the root makes its listening socket.
class AdaptorEndpoint : public IListenerEndpoint {
public:
    explicit AdaptorEndpoint(ArListenerInfo* record) : m_record(record) {}
    // Owns the record until release, so an endpoint whose socket could not be opened takes its
    // record with it.
    ~AdaptorEndpoint() override { delete m_record; }
    bool createListener(const SockAddrStore&, ArString& errorText, const ArListenerSocketSettings& s) override
    {
        // The record listens on its own copy of the address.
        return m_record->createListener(errorText, s.sendBufferSize, s.receiveBufferSize, s.diffServ,
                                        s.diffServMask, s.listenBacklog);
    }
    // Hands the record to the caller. The member must become null, or the destructor would delete
    // a record that now has another owner.
    ArListenerInfo* release()
    {
        ArListenerInfo* record = m_record;
        m_record = nullptr;
        return record;
    }

private:
    ArListenerInfo* m_record;
};

// A protocol adaptor seen as the listener side addListener works with.
class AdaptorListenerSide : public IListenerSide {
public:
    explicit AdaptorListenerSide(ArProtocolAdaptor& adaptor) : m_adaptor(adaptor) {}
    // The caller owns the result and must either pass it to adoptEndpoint or delete it, as
    // addListener does.
    IListenerEndpoint* makeEndpoint(const ArString& host, int port, const SockAddrStore& address, bool secure,
                                    void* context) override
    {
        return new AdaptorEndpoint(m_adaptor.makeListenerInfo(host, port, address, secure, context));
    }
    ArListenerSocketSettings listenerSocketSettings() override
    {
        ArListenerSocketSettings s;
        s.sendBufferSize = m_adaptor.getSendBufferSize();
        s.receiveBufferSize = m_adaptor.getReceiveBufferSize();
        s.diffServ = m_adaptor.getDiffServ();
        s.diffServMask = m_adaptor.getDiffServMask();
        s.listenBacklog = static_cast<int>(m_adaptor.getListenBacklog());
        return s;
    }
    void adoptEndpoint(IListenerEndpoint* endpoint) override
    {
        // The cast holds because endpoints given back here were made by makeEndpoint. The record
        // is released before the wrapper is deleted, so the adaptor receives a live one.
        auto* e = static_cast<AdaptorEndpoint*>(endpoint);
        m_adaptor.adoptListener(e->release());
        delete e;
    }

private:
    ArProtocolAdaptor& m_adaptor;
};

} // namespace

bool QrvRoot::addListener(const ArString& host, int port, bool secure, void* context,
                          const ArString& adaptorName, ArProtocolAdaptor* adaptor)
{
    if (!AR_CHECK(adaptor != nullptr))
        return false;
    // The wrapper lives only for this call. Records that were adopted belong to the adaptor by
    // then, so nothing depends on it afterwards.
    AdaptorListenerSide side(*adaptor);
    return addListener(host, port, secure, context, adaptorName, static_cast<IListenerSide*>(&side));
}

// Opens a listener on each address the host resolves to and returns true if at least one
// succeeded. A true result can therefore come with error events for the addresses that failed.
bool QrvRoot::addListener(const ArString& host, int port, bool secure, void* context,
                          const ArString& adaptorName, IListenerSide* adaptor)
{
    if (!AR_CHECK(adaptor != nullptr))
        return false;
    // Port 65616, for example, would be cut to 80. Port 0 passes this test.
    if (port < 0 || port > 65535) {
        // Cut to 16 bits it would listen on some other port.
        reportEvent(arreport::EventKind::Error, kNetworkCategory, msgid::kListenerRegistrationFailed,
                    arreport::kReport,
                    {adaptorName, host, ArString::fromInt(port), ArString(u"invalid port")});
        return false;
    }
    const SockAddrStore resolved(host, SockAddrStore::kByNamePassive, static_cast<uint16_t>(port), 0, 0);
    if (resolved.GetError() != 0) {
        reportEvent(arreport::EventKind::Error, kNetworkCategory, msgid::kListenerRegistrationFailed,
                    arreport::kReport,
                    {adaptorName, host, ArString::fromInt(port), ArString(u"getHostByName")});
        return false;
    }
    // Read once, so that all addresses of the host get the same socket options.
    const ArListenerSocketSettings settings = adaptor->listenerSocketSettings();
    bool created = false;
    const auto listenOn = [&](const SockAddrStore& address) {
        IListenerEndpoint* endpoint = adaptor->makeEndpoint(host, port, address, secure, context);
        ArString error;
        if (endpoint && endpoint->createListener(address, error, settings)) {
            // Ownership moves to the adaptor side here, which is why this branch returns before
            // the delete below. On failure the endpoint is deleted here, and a null one is
            // reported with an empty error text.
            adaptor->adoptEndpoint(endpoint);
            created = true;
            return;
        }
        reportEvent(arreport::EventKind::Error, kNetworkCategory, msgid::kListenerRegistrationFailed,
                    arreport::kReport, {adaptorName, host, ArString::fromInt(port), error});
        delete endpoint;
    };
    // The main address and the aliases are tried independently; a failure on one does not keep the
    // others from listening.
    listenOn(resolved);
    for (const SockAddrStore& alias : resolved.GetAliases())
        listenOn(alias);
    return created;
}
