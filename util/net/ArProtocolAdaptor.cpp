#include "util/net/ArProtocolAdaptor.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/log/LogFieldQuote.h"
#include "util/net/ArCommBridge.h"
#include "util/net/ArConnection.h"
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetSettings.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadUtils.h"

#include <cmath>
#include <memory>

namespace {

constexpr int kNetworkCategory = 263;
constexpr int kTlsCategory = 271;
// Intervals longer than this (rates below about 1 in 146 years) are kept at it, which is
// far beyond any wait the limiter takes in one go.
constexpr double kMaxIntervalMs = 4.0e18;

uint32_t startWithCommonEntry(ArThreadProc procedure, void* argument)
{
    return arCreateThread(nullptr, procedure, argument, 0);
}

std::atomic<ArProtocolAdaptor::ThreadStarter> g_starter{&startWithCommonEntry};
std::atomic<int> g_waitTotalMs{ArProtocolAdaptor::kDefaultWaitTotalMs};

ArString joinTexts(const std::vector<ArString>& texts)
{
    ArString out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += u", ";
        out += texts[i];
    }
    return out;
}

void report(arreport::EventKind kind, int category, uint32_t id, const ArString& p1, const ArString& p2,
            int count)
{
    const char16_t* params[2] = {p1.c_str(), p2.c_str()};
    arreport::event(kind, category, id, arreport::kReport, params, count);
}

} // namespace

struct ArProtocolAdaptor::StartRecord {
    ArProtocolAdaptor* adaptor;
    ArListenerInfoPtr record;
};

ArProtocolAdaptor::ArProtocolAdaptor(const ArString& configName, bool secure)
    : ArAsyncIO(secure), m_startTime(ArTime::now()), m_configName(configName)
{
    readSocketConfig(ArString(u"Protocol"), configName);
}

ArProtocolAdaptor::ArProtocolAdaptor(const ArString& displayName, const ArString& configName, bool secure)
    : ArAsyncIO(secure), m_startTime(ArTime::now()), m_displayName(displayName),
      m_quotedDisplayName(displayName), m_configName(configName),
      m_ownBridge(new ArCommBridge(ArCommBridge::kStream))
{
    LogFieldQuote::quote(m_quotedDisplayName, false, true, ArString(u" "));
    readSocketConfig(ArString(u"Protocol"), configName);
}

void ArProtocolAdaptor::setDisplayName(const ArString& name)
{
    m_displayName = name;
    m_quotedDisplayName = name;
    LogFieldQuote::quote(m_quotedDisplayName, false, true, ArString(u" "));
}

ArProtocolAdaptor::~ArProtocolAdaptor()
{
    // A thread still in its loop uses this adaptor: wake it and give it the wait total to go.
    for (const ArListenerInfoPtr& record : m_records) {
        record->closeListener();
        record->limiter().stop();
    }
    const int64_t start = arGetTickMs();
    while (m_threadsRunning.load() > 0 && !waitOver(start))
        sleepMilliseconds(kWaitStepMs);
    m_records.clear();
    delete m_ownBridge;
}

void ArProtocolAdaptor::readConfig(ArConfigNodePtr node)
{
    if (!node)
        return;
    ArString text;
    if (arnet::readConfigString(node, ArString(u"MaxConnectionRate"), text)) {
        const double rate = text.toDouble();
        if (rate > 0) {
            const double interval = std::floor(1000.0 / rate);
            m_acceptInterval = interval > kMaxIntervalMs ? static_cast<int64_t>(kMaxIntervalMs)
                                                         : static_cast<int64_t>(interval);
        }
    }
    if (arnet::readConfigString(node, ArString(u"MaxListenQueueSize"), text)) {
        const int backlog = text.toInt();
        if (backlog > 0)
            setListenBacklog(static_cast<uint32_t>(backlog));
    }
}

ArListenerInfo* ArProtocolAdaptor::makeListenerInfo(const ArString& host, int port,
                                                    const SockAddrStore& address, bool secure,
                                                    void* tlsContext)
{
    return new ArListenerInfo(host, port, address, secure, tlsContext);
}

bool ArProtocolAdaptor::createListener(ArListenerInfo& record, ArString& errorText)
{
    return record.createListener(errorText, getSendBufferSize(), getReceiveBufferSize(), getDiffServ(),
                                 getDiffServMask(), static_cast<int>(getListenBacklog()));
}

void ArProtocolAdaptor::adoptListener(ArListenerInfo* record)
{
    if (AR_CHECK(record != nullptr))
        m_records.emplace_back(record);
}

bool ArProtocolAdaptor::init(uint32_t minIoThreads, uint32_t maxIoThreads, uint32_t crThreads,
                             int socketTableSize, uint32_t overflowBuckets, int pollThreads)
{
    ArAsyncIO::init(minIoThreads, maxIoThreads, crThreads, socketTableSize, overflowBuckets, pollThreads);
    if (startListeners())
        return true;
    report(arreport::EventKind::Error, kNetworkCategory, msgid::kNoListenerListening, m_displayName,
           ArString(), 1);
    return false;
}

bool ArProtocolAdaptor::startListenerThread(const ArListenerInfoPtr& record)
{
    auto* start = new StartRecord{this, record};
    // Counted before the start, so that a thread that ends at once never counts below 0.
    ++m_threadsRunning;
    ++record->m_threads;
    if (g_starter.load()(&ArProtocolAdaptor::listenerEntry, start) != 0)
        return true;
    --record->m_threads;
    --m_threadsRunning;
    delete start;
    report(arreport::EventKind::Error, kNetworkCategory, msgid::kThreadNotCreated,
           ArString(u"ArProtocolAdaptor::startListenerThread"), ArString(), 1);
    return false;
}

bool ArProtocolAdaptor::startListeners()
{
    for (auto it = m_records.begin(); it != m_records.end();) {
        if (startListenerThread(*it))
            ++it;
        else
            it = m_records.erase(it);
    }
    const size_t n = m_records.size();
    const int64_t start = arGetTickMs();
    for (;;) {
        size_t settled = 0;
        // A record without a running thread will not change any more (it listened and its
        // restart failed), so it does not keep the wait going.
        for (const ArListenerInfoPtr& record : m_records)
            if (record->m_listening.load() || record->m_failed.load() || record->m_threads.load() == 0)
                ++settled;
        if (settled == n || waitOver(start))
            break;
        sleepMilliseconds(kWaitStepMs);
    }
    std::vector<ArString> dropped;
    bool anyListening = false;
    for (auto it = m_records.begin(); it != m_records.end();) {
        ArListenerInfo& record = **it;
        if (record.m_listening.load()) {
            anyListening = true;
            ++it;
            continue;
        }
        // A thread that comes late must not start listening on a record nobody keeps.
        record.closeListener();
        record.limiter().stop();
        dropped.push_back(record.endpointText());
        it = m_records.erase(it);
    }
    if (!dropped.empty())
        report(arreport::EventKind::Error, kNetworkCategory, msgid::kListenersNotStarted, m_displayName,
               joinTexts(dropped), 2);
    return anyListening;
}

bool ArProtocolAdaptor::stopListeners()
{
    for (const ArListenerInfoPtr& record : m_records) {
        record->closeListener();
        record->limiter().stop();
    }
    const int64_t start = arGetTickMs();
    for (;;) {
        for (auto it = m_records.begin(); it != m_records.end();) {
            if (!(*it)->m_listening.load() && (*it)->m_threads.load() == 0)
                it = m_records.erase(it);
            else
                ++it;
        }
        if (m_records.empty() || waitOver(start))
            break;
        sleepMilliseconds(kWaitStepMs);
    }
    std::vector<ArString> still;
    for (const ArListenerInfoPtr& record : m_records)
        if (record->m_listening.load())
            still.push_back(record->endpointText());
    // The threads keep their records alive; this adaptor lets go of all of them.
    m_records.clear();
    if (still.empty())
        return true;
    report(arreport::EventKind::Error, kNetworkCategory, msgid::kListenersNotStopped, joinTexts(still),
           m_displayName, 2);
    return false;
}

bool ArProtocolAdaptor::stop()
{
    if (!stopListeners())
        return false;
    if (!stopProtocol())
        return false;
    term();
    return true;
}

bool ArProtocolAdaptor::adoptSocket(ArBuffer& record, ArObjectPtr& context, ArBuffer& firstData,
                                    ArMessagePtr& message)
{
    if (!m_ownBridge)
        return false;
    ArConnection* connection = m_ownBridge->fromHandOffRecord(record);
    if (!connection)
        return false;
    addConnection(connection, context, firstData, message);
    return true;
}

int32_t ArProtocolAdaptor::listenerEntry(void* argument)
{
    std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(argument));
    start->adaptor->listenerThread(start->record);
    return 0;
}

void ArProtocolAdaptor::listenerThread(const ArListenerInfoPtr& recordPtr)
{
    ArListenerInfo& record = *recordPtr;
    void* tlsContext = record.getTlsContext() ? record.getTlsContext() : m_tlsServerContext;
    bool restart = false;
    if (record.getBridge()->isSecure() && !tlsContext) {
        report(arreport::EventKind::Error, kTlsCategory, msgid::kSecureListenerWithoutTls, m_displayName,
               ArString::fromInt(record.getPort()), 2);
    } else {
        const ArString description = describe(record);
        report(arreport::EventKind::Information, kNetworkCategory, msgid::kListenerStarted, m_displayName,
               description, 2);
        record.m_listening = true;
        record.m_hasListened = true;
        record.limiter().reset(m_acceptInterval);
        try {
            while (ArConnection* connection = acceptNext(record, tlsContext)) {
                connection->setLocalPort(static_cast<uint16_t>(record.getPort()));
                ArObjectPtr context;
                acceptConnection(connection, context);
            }
        } catch (const ArThrowable&) {
            report(arreport::EventKind::Information, kNetworkCategory, msgid::kListenerRestarting,
                   m_displayName, description, 2);
            // A record being stopped is not started again.
            restart = record.getBridge()->getListenSocket() != -1;
        }
        record.m_listening = false;
    }
    if (restart && !startListenerThread(recordPtr))
        onFatalListenerError();
    if (!record.m_hasListened.load())
        record.m_failed = true;
    --record.m_threads;
    // Last use of the adaptor: after this it may be destroyed.
    --m_threadsRunning;
}

ArConnection* ArProtocolAdaptor::acceptNext(ArListenerInfo& record, void* tlsContext)
{
    ArCommBridge& bridge = *record.getBridge();
    ArAcceptLimiter& limiter = record.limiter();
    bool retry = false;
    do {
        retry = false;
        if (bridge.isSecure() && !tlsContext)
            AR_CHECK_FAILED();
        limiter.begin();
        ArConnection* connection = bridge.accept(m_permissions, getDNSCache(), tlsContext, &retry);
        limiter.wait();
        if (connection)
            return connection;
        // Leave at once when the listening socket was closed, whatever the bridge asked.
    } while (retry && bridge.getListenSocket() != -1);
    return nullptr;
}

ArString ArProtocolAdaptor::describe(const ArListenerInfo& record) const
{
    ArString text;
    if (!record.getHost().isEmpty()) {
        text += record.getHost();
        text += u':';
    }
    text += ArString::fromInt(record.getPort());
    if (record.isSecure())
        text += u" (secure)";
    text += ArNetInfo::instance().getFamilySuffix(static_cast<short>(record.getAddress().GetFamily()));
    return text;
}

bool ArProtocolAdaptor::waitOver(int64_t startMs)
{
    const int64_t elapsed = arGetTickMs() - startMs;
    return elapsed >= g_waitTotalMs.load();
}

ArProtocolAdaptor::ThreadStarter ArProtocolAdaptor::setThreadStarterForTest(ThreadStarter starter)
{
    return g_starter.exchange(starter ? starter : &startWithCommonEntry);
}

void ArProtocolAdaptor::setWaitTotalForTest(int milliseconds)
{
    g_waitTotalMs = milliseconds > 0 ? milliseconds : kDefaultWaitTotalMs;
}
