#include "util/net/ArServerConnector.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArConnectRequest.h"
#include "util/net/ArConnection.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ArSecureBridgeFactory.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace {

constexpr int kConnectorCategory = 266;
// Waits of the stop handshake look at their condition at least this often.
constexpr int kWaitSliceMs = 20;

std::atomic<int> g_threadWaitMs{ArServerConnector::kStopWaitMs};
std::atomic<int> g_poolWaitMs{static_cast<int>(ArServerConnector::kPoolStopMs)};

std::atomic<arnet::MessageScope> g_defaultMessageScope{nullptr};

void report(arreport::EventKind kind, uint32_t id, int level, std::initializer_list<ArString> texts)
{
    std::vector<const char16_t*> params;
    for (const ArString& t : texts)
        params.push_back(t.c_str());
    arreport::event(kind, kConnectorCategory, id, level, params.data(), static_cast<int>(params.size()));
}

ArString decimal(int64_t value)
{
    return ArString(arFormatted, u"%lld", static_cast<long long>(value));
}

struct FailedStep {
    ArServerConnector* connector;
    ArConnectTarget* target;
};

} // namespace

// The stop handshake lives apart from the connector: the connect thread's last touch of it
// may come after the stopping thread has already returned and deleted the connector.
struct ArServerConnector::EndGate {
    ArThreadOnlyMutex mutex;
    ArConditionSignal signal;
    // True while no connect thread runs (none started yet, or it has ended).
    std::atomic<bool> ended{true};
};

struct ArServerConnector::ThreadStart {
    ArServerConnector* connector;
    std::shared_ptr<EndGate> gate;
};

ArServerConnector::ArServerConnector(const ArString& configName, bool secure)
    : ArAsyncIO(secure), m_end(std::make_shared<EndGate>()), m_startTime(arGetTickMs()), m_configName(configName)
{
}

ArServerConnector::~ArServerConnector()
{
    if (m_pool) {
        m_pool->stop(false, 0);
        delete m_pool;
    }
    if (!m_bridgesAbandoned) {
        delete m_plainBridge;
        delete m_tlsBridge;
    }
}

arnet::MessageScope ArServerConnector::setDefaultMessageScope(arnet::MessageScope scope)
{
    return g_defaultMessageScope.exchange(scope);
}

void ArServerConnector::setStopTimesForTest(int threadWaitMs, int poolWaitMs)
{
    g_threadWaitMs.store(threadWaitMs > 0 ? threadWaitMs : kStopWaitMs);
    g_poolWaitMs.store(poolWaitMs > 0 ? poolWaitMs : static_cast<int>(kPoolStopMs));
}

ArThreadPool* ArServerConnector::createPool(int minThreads, int maxThreads, int idleMs)
{
    return new ArThreadPool(minThreads, maxThreads, 0, idleMs, false, 0);
}

bool ArServerConnector::init(uint32_t ioThreads, uint32_t maxIoThreads, int minConnThreads, int maxConnThreads,
                             uint32_t queueLimit, int poolIdleMs, int socketTableSize, uint32_t overflowBuckets,
                             int pollThreads)
{
    m_queueLimit = queueLimit;
    if (!m_pool)
        m_pool = createPool(minConnThreads, maxConnThreads, poolIdleMs);
    if (!m_tlsBridge)
        m_tlsBridge = ArSecureBridgeFactory::make();
    if (!m_plainBridge)
        m_plainBridge = new ArCommBridge(ArCommBridge::kStream);
    readSocketConfig(u"Connector", m_configName);
    m_plainBridge->setConnectTimeout(m_connectTimeout);
    m_tlsBridge->setConnectTimeout(m_connectTimeout);
    setUseCompletionPort(true);
    ArAsyncIO::init(ioThreads, maxIoThreads, 0, socketTableSize, overflowBuckets, pollThreads);
    return startConnector();
}

void ArServerConnector::readConfig(ArConfigNodePtr node)
{
    ArString text;
    if (arnet::readConfigString(node, u"ConnectionTimeout", text))
        m_connectTimeout = text.toInt();
}

bool ArServerConnector::startConnector()
{
    m_end->ended.store(false);
    ThreadStart* start = new ThreadStart{this, m_end};
    if (arCreateThread(nullptr, &ArServerConnector::threadEntry, start, 0) != 0)
        return true;
    delete start;
    m_end->ended.store(true);
    report(arreport::EventKind::Error, msgid::kThreadNotCreated, arreport::kReport,
           {ArString(u"ArServerConnector::startConnector")});
    m_stop.store(true);
    return false;
}

int32_t ArServerConnector::threadEntry(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    std::shared_ptr<EndGate> gate = start->gate;
    start->connector->connectLoop();
    // From here on the connector may be gone; only the gate is ours.
    ScopedMutexLock lock(&gate->mutex);
    gate->ended.store(true);
    gate->signal.signal();
    return 0;
}

bool ArServerConnector::connect(const ArStringA& host, int port, ArObjectPtr& context,
                                const ArStringA* interfaceName, void* tlsContext)
{
    ScopedMutexLock lock(&m_listLock);
    // A target queued after the connect thread's last drain would never hear back.
    if (m_stop.load())
        return false;
    if (m_pendingCount > m_queueLimit) {
        report(arreport::EventKind::Warning, msgid::kConnectQueueFull, arreport::kReport,
               {decimal(m_queueLimit), ArString(host.c_str()), decimal(port)});
        return false;
    }
    ArConnectTarget target;
    target.host = host;
    target.port = port;
    target.context = context;
    target.tlsContext = tlsContext;
    if (interfaceName)
        target.interfaceName = *interfaceName;
    m_pending.push_back(std::move(target));
    ++m_pendingCount;
    m_wake.signal();
    return true;
}

uint32_t ArServerConnector::getPendingCount()
{
    ScopedMutexLock lock(&m_listLock);
    return m_pendingCount;
}

void ArServerConnector::connectLoop()
{
    ScopedMutexLock lock(&m_listLock);
    while (!m_stop.load()) {
        while (m_pending.empty() && !m_stop.load())
            m_wake.wait(m_listLock);
        while (m_pendingCount > 0 && !m_stop.load()) {
            ArConnectTarget target = std::move(m_pending.front());
            m_pending.pop_front();
            --m_pendingCount;
            lock.reset();
            auto* request = new ArConnectRequest(this, std::move(target));
            if (!m_pool || !m_pool->post(request)) {
                ArConnectTarget refused = request->releaseTarget();
                delete request;
                const int queued = m_pool ? m_pool->getQueueLength() : 0;
                answerFailed(refused);
                report(arreport::EventKind::Warning, msgid::kConnectQueueFull, arreport::kReport,
                       {decimal(queued), ArString(refused.host.c_str()), decimal(refused.port)});
            }
            lock.reset(&m_listLock);
        }
    }
    lock.reset();
    drainQueued();
}

void ArServerConnector::drainQueued()
{
    std::deque<ArConnectTarget> left;
    {
        ScopedMutexLock lock(&m_listLock);
        left.swap(m_pending);
        m_pendingCount = 0;
    }
    for (ArConnectTarget& target : left)
        answerFailed(target);
}

bool ArServerConnector::signalStop()
{
    if (m_stopSignalled.exchange(true))
        return true;
    {
        ScopedMutexLock lock(&m_listLock);
        m_stop.store(true);
        m_wake.signal();
    }
    std::shared_ptr<EndGate> gate = m_end;
    const int64_t begin = arGetTickMs();
    const int total = g_threadWaitMs.load();
    ScopedMutexLock lock(&gate->mutex);
    while (!gate->ended.load()) {
        const int64_t left = total - std::max<int64_t>(0, arGetTickMs() - begin);
        if (left <= 0)
            break;
        gate->signal.wait(gate->mutex, static_cast<int>(std::min<int64_t>(left, kWaitSliceMs)));
    }
    return true;
}

bool ArServerConnector::stop()
{
    signalStop();
    // Targets queued while no connect thread ran (it never started, or did not end in time
    // and cannot take them any more) still get their outcome.
    if (m_end->ended.load())
        drainQueued();
    bool abandoned = false;
    if (m_pool) {
        if (m_pool->stop(true, static_cast<unsigned>(g_poolWaitMs.load())))
            delete m_pool;
        else
            abandoned = true;
        m_pool = nullptr;
    }
    term();
    if (abandoned) {
        // A pool thread may still sit in a blocking connect on a bridge: keep both (the
        // process is on its way out). The fields stay as they are, that thread reads them.
        m_bridgesAbandoned = true;
    } else {
        delete m_plainBridge;
        delete m_tlsBridge;
        m_plainBridge = nullptr;
        m_tlsBridge = nullptr;
    }
    return true;
}

bool ArServerConnector::adoptSocket(ArBuffer& record, ArObjectPtr& context, ArBuffer& firstData,
                                    ArMessagePtr& message)
{
    if (!m_plainBridge)
        return false;
    ArConnection* connection = m_plainBridge->fromHandOffRecord(record);
    if (!connection)
        return false;
    addConnection(connection, context, firstData, message);
    return true;
}

void ArServerConnector::run(ArConnectTarget& target)
{
    if (m_stop.load()) {
        answerFailed(target);
        return;
    }
    ArCommBridge* bridge = target.isSecure() ? m_tlsBridge : m_plainBridge;
    ArString errorText;
    if (!bridge) {
        connectFailed(target, ArString(u"no bridge"));
        return;
    }
    if (target.port <= 0 || target.port > 0xFFFF) {
        connectFailed(target, ArString(arFormatted, u"invalid port %d", target.port));
        return;
    }
    const ArString interfaceName(target.interfaceName.c_str());
    ArConnection* connection =
        bridge->connect(ArString(target.host.c_str()), static_cast<uint16_t>(target.port), errorText,
                        getSendBufferSize(), getReceiveBufferSize(), getDiffServ(), getDiffServMask(),
                        interfaceName.isEmpty() ? nullptr : &interfaceName, target.tlsContext);
    if (!connection) {
        connectFailed(target, errorText);
        return;
    }
    ArObjectPtr context = target.context;
    acceptConnection(connection, context);
}

void ArServerConnector::connectFailed(ArConnectTarget& target, const ArString& errorText)
{
    // Upstreams that are down fail often: a log line, not a system-log event.
    report(arreport::EventKind::Warning, msgid::kUpstreamConnectFailed, 3,
           {ArString(target.host.c_str()), decimal(target.port), errorText});
    answerFailed(target);
}

void ArServerConnector::answerFailed(ArConnectTarget& target)
{
    FailedStep step{this, &target};
    auto call = [](void* argument, ArMessagePtr& message) {
        FailedStep* s = static_cast<FailedStep*>(argument);
        ArObjectPtr cookie;
        ArObjectPtr context = s->target->context;
        try {
            s->connector->onConnect(cookie, 0, context, s->target->isSecure(), message);
        } catch (const ArThrowable&) {
            report(arreport::EventKind::Warning, msgid::kUncaughtException, arreport::kReport,
                   {ArString(u"ArServerConnector::onConnect")});
        } catch (const std::exception&) {
            report(arreport::EventKind::Warning, msgid::kUncaughtException, arreport::kReport,
                   {ArString(u"ArServerConnector::onConnect")});
        }
    };
    if (arnet::MessageScope scope = g_defaultMessageScope.load()) {
        scope(call, &step);
        return;
    }
    if (!arnet::withEmptyMessage(call, &step))
        AR_CHECK_FAILED();
}
