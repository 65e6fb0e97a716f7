#include "server/httpcache/QrvHttpCache.h"

#include "server/ArServerConfig.h"
#include "server/common/QrvConfUtils.h"
#include "server/common/QrvConstants.h"
#include "server/common/QrvMonitor.h"
#include "server/httpcache/ArHttpCacheConnector.h"
#include "server/httpcache/ArHttpCacheEntry.h"
#include "server/httpcache/ArHttpCacheProtocol.h"
#include "server/httpcache/HttpCacheKey.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArNetUtil.h"
#include "util/platform/ArThreadId.h"
#include "util/tls/SSLAsyncIO.h"
#include "util/tls/SSLSupport.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <initializer_list>

namespace {

constexpr int kConfigCategory = 263;
constexpr int kCacheCategory = 276;

// A setting that fell back to its default, on the console with where it was decided.
#define HTTPCACHE_FALLBACK(text)                                                                             \
    ArStrUtil::wprintf(u"*** %0d - Exception at %s:%d : %s ***\n", static_cast<int>(arCurrentThreadId()),    \
                       __FILE__, __LINE__, text)

// One event through the report seam (the process logger once it is installed).
void reportEvent(arreport::EventKind kind, int category, uint32_t id, std::initializer_list<ArString> params)
{
    const char16_t* texts[4] = {nullptr, nullptr, nullptr, nullptr};
    int count = 0;
    for (const ArString& p : params)
        if (count < 4)
            texts[count++] = p.c_str();
    arreport::event(kind, category, id, arreport::kReport, texts, count);
}

bool sameNoCase(const ArString& a, const char16_t* b)
{
    return a.equalsIgnoreCase(b);
}

// The text of `key` in `node` (Server/Logging), or `fallback` when missing or empty.
ArString loggingText(const ArConfigNodePtr& node, const char16_t* key, const char16_t* fallback)
{
    const ArConfigNodePtr child(node, ArString(key));
    ArString value;
    child.getValue(value);
    return value.isEmpty() ? ArString(fallback) : value;
}

int loggingInt(const ArConfigNodePtr& node, const char16_t* key, int fallback)
{
    const ArString text = loggingText(node, key, u"");
    if (text.isEmpty())
        return fallback;
    return static_cast<int>(std::strtol(text.toUTF8().c_str(), nullptr, 10));
}

} // namespace

QrvHttpCache::QrvHttpCache()
{
    m_processType = kProcessType;
    m_processTypeName = u"HttpCache";
}

QrvHttpCache::~QrvHttpCache()
{
    SSLSupport::destroyInstance();
}

QrvHttpCache* QrvHttpCache::instance()
{
    return dynamic_cast<QrvHttpCache*>(qrvRoot());
}

void QrvHttpCache::onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length)
{
    if (type == 401) {
        m_stop.fetch_add(1);
        m_runSignal.signal();
    } else if (type == 402) {
        exitNow();
    } else {
        QrvRoot::onIpcMessage(sender, type, value, data, length);
    }
}

void QrvHttpCache::applyLoggingSettings()
{
    const ArConfigNodePtr server(m_serverConfig.getRoot(ArServerConfig::kServerRoot), u"Server");
    const ArConfigNodePtr logging(server, u"Logging");
    NTEventLogger* logger = NTEventLogger::instance();
    const ArString time = loggingText(logging, u"Time", u"local");
    logger->setUseUTC(sameNoCase(time, u"utc") || sameNoCase(time, u"gmt"));
    if (sameNoCase(loggingText(logging, u"EnableSystemLogging", u"true"), u"false"))
        logger->setSystemLogging(false);
    const ArString terminators = loggingText(logging, u"TerminatingCharacters", u"CRLF");
    ArString terminator;
    if (terminators.find(u"CR") >= 0)
        terminator += ArString(u"\r");
    if (terminators.find(u"LF") >= 0)
        terminator += ArString(u"\n");
    logger->setLineTerminator(terminator);
    const ArConfigNodePtr diagnostic(logging, u"Diagnostic");
    logger->setDiagnosticLogging(sameNoCase(loggingText(diagnostic, u"Enable", u"true"), u"true"));
    logger->openDiagnosticLog(ArString(u"httpcache"), m_serverConfig.getConfigFolder());
    int32_t interval = loggingInt(logging, u"UpdateInterval", 5000);
    logger->setUpdateInterval(interval);
    logger->setRetryNumber(loggingInt(logging, u"RetryNumber", 0));
    const int retrySleep = loggingInt(logging, u"RetrySleep", 100);
    logger->setRetrySleep(retrySleep > 0 ? retrySleep : 0);
    logger->setRecordsNumber(loggingInt(logging, u"RecordsNumber", -1));
    logger->startLogService();
}

void QrvHttpCache::readParameters()
{
    const auto valueOf = [this](const char16_t* key, bool& present) {
        const auto found = m_params.find(ArString(key));
        present = found != m_params.end();
        return present ? found->second : ArString();
    };
    bool present = false;
    const ArString name = valueOf(QrvConstants::kParamName, present);
    // The inter-process queue refuses an empty process name, so without -name the root keeps
    // its own.
    if (!name.isEmpty())
        m_processName = name;
    m_adaptorName = valueOf(QrvConstants::kParamAdaptor, present);
    if (m_adaptorName.isEmpty())
        m_adaptorName = u"_defaultRoot_";
    m_instanceName = name;
    if (m_instanceName.isEmpty()) {
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
        m_instanceName = m_adaptorName + ArString(u"[") + ArString::fromInt(low) + ArString(u"]");
    }
    bool plain = false, tls = false;
    m_plainListenerText = valueOf(QrvConstants::kParamHttpnPort, plain);
    m_tlsListenerText = valueOf(QrvConstants::kParamHttpsPort, tls);
    if (!plain && !tls)
        throw ArException(ArString(u"No HttpCache listeners defined"));
}

void QrvHttpCache::readCacheSettings(const ArConfigNodePtr& root)
{
    ArString value;
    if (getConfigString(root, ArString(u"HostName"), value)) {
        m_hostName = value;
    } else {
        m_hostName = u"localhost";
        HTTPCACHE_FALLBACK("No HttpCache hostname defined: using default 'localhost'");
    }

    m_normalServerPort = ArString();
    m_secureServerPort = ArString();
    ArConfigNodePtr list(ArConfigNodePtr(root, u"HttpCache"), u"ServerPortList");
    if (!list)
        list = ArConfigNodePtr(root, u"ServerPortList");
    if (list) {
        for (ArConfigNode* port : list->getChildren(ArString(u"ServerPort"))) {
            ArString type, text;
            const ArConfigNodePtr node(port);
            node.getAttribute(ArString(u"type"), type);
            node.getValue(text);
            if (type == ArString(u"normal"))
                m_normalServerPort = text;
            else if (type == ArString(u"secure"))
                m_secureServerPort = text;
            else
                HTTPCACHE_FALLBACK("Invalid ServerPort type");
        }
    }
    if (m_normalServerPort.isEmpty() && m_secureServerPort.isEmpty())
        HTTPCACHE_FALLBACK("No HttpCache server ports defined");

    // Case-sensitive on purpose: only the exact words select a mode.
    m_securePlain = false;
    getConfigString(root, ArString(u"Secure"), value);
    if (value == ArString(u"true")) {
        m_secureMode = 1;
    } else if (value == ArString(u"false")) {
        m_secureMode = 0;
    } else if (value == ArString(u"as-host")) {
        m_secureMode = 2;
    } else if (value == ArString(u"as-host-nsecure")) {
        m_secureMode = 2;
        m_securePlain = true;
    } else {
        m_secureMode = 0;
        HTTPCACHE_FALLBACK("Invalid HttpCache secure mode: using default 'false'");
    }

    if (getConfigString(root, ArString(u"CacheDir"), value)) {
        m_cacheDir = value;
    } else {
        m_cacheDir = u"cache/http";
        HTTPCACHE_FALLBACK("No HttpCache folder defined: using default 'cache/http'");
    }

    if (!getConfigString(root, ArString(u"CacheMode"), value)) {
        HTTPCACHE_FALLBACK("No HttpCache mode defined: using default 'normal'");
        value = u"normal";
    }
    if (value == ArString(u"disabled")) {
        m_cacheMode = kModeDisabled;
    } else if (value == ArString(u"normal")) {
        m_cacheMode = kModeNormal;
    } else if (value == ArString(u"read-only")) {
        m_cacheMode = kModeReadOnly;
    } else if (value == ArString(u"kestra")) {
        m_cacheMode = kModeKestra;
    } else if (value == ArString(u"kestra-ro")) {
        m_cacheMode = kModeKestraReadOnly;
    } else {
        m_cacheMode = kModeDisabled;
        HTTPCACHE_FALLBACK("Invalid HttpCache mode. Disabling cache");
    }

    if (m_cacheMode == kModeKestra || m_cacheMode == kModeKestraReadOnly) {
        if (getConfigString(root, ArString(u"CacheSession"), value)) {
            m_sessionCookie = value;
        } else {
            m_sessionCookie = u"KESTRASESSION";
            HTTPCACHE_FALLBACK("No HttpCache session defined");
        }
    }
}

namespace {

constexpr int kMaxPort = 65535;

bool holdsBlankOrComma(const ArString& text)
{
    return text.find(u' ') >= 0 || text.find(u',') >= 0;
}

// A port part as written: an optional "-", then decimal digits and nothing else. False for
// anything else; a value beyond kMaxPort reads as kMaxPort + 1, so it stays out of range.
bool readPortPart(const ArString& part, bool& negative, int& magnitude)
{
    const char16_t* p = part.c_str();
    negative = *p == u'-';
    if (negative)
        ++p;
    if (*p == 0)
        return false;
    magnitude = 0;
    for (; *p != 0; ++p) {
        if (*p < u'0' || *p > u'9')
            return false;
        magnitude = std::min(magnitude * 10 + (*p - u'0'), kMaxPort + 1);
    }
    return true;
}

} // namespace

int QrvHttpCache::parsePortText(ArString& text, int defaultPort)
{
    if (text.isEmpty())
        return defaultPort;
    ArString host, part;
    bool negative = false;
    int magnitude = 0;
    const bool blankOrComma = holdsBlankOrComma(text);
    const bool hasPort = !blankOrComma && ArNetUtil::splitHostPort(text, host, part, 0);
    if (blankOrComma || (hasPort && (!readPortPart(part, negative, magnitude) || magnitude > kMaxPort))) {
        reportEvent(arreport::EventKind::Warning, kCacheCategory, msgid::kUpstreamPortDefaulted,
                    {text, ArString::fromInt(defaultPort)});
        return defaultPort;
    }
    if (!hasPort)
        return defaultPort;
    text = host;
    return negative ? -magnitude : magnitude;
}

ArString QrvHttpCache::portTextProblem(const ArString& text, PortUse use)
{
    if (text.isEmpty())
        return ArString();
    if (holdsBlankOrComma(text))
        return ArString(u"a blank or a comma cannot stand in it");
    ArString host, part;
    if (!ArNetUtil::splitHostPort(text, host, part, 0))
        return ArString();
    bool negative = false;
    int magnitude = 0;
    if (!readPortPart(part, negative, magnitude))
        return ArString(arFormatted, u"the port \"%S\" is not a number", part);
    const bool listener = use == PortUse::kListener;
    // A negative listener port is a TLS listener, so "-0" names no port at all.
    const bool inRange =
        magnitude <= kMaxPort && (listener ? !negative || magnitude > 0 : !negative && magnitude > 0);
    if (!inRange)
        return ArString(arFormatted, u"the port %S is out of range (%s)", part,
                        listener ? "0 to 65535, or -1 to -65535 for TLS" : "1 to 65535");
    return ArString();
}

void QrvHttpCache::checkPortTexts() const
{
    struct Text {
        const char16_t* what;
        const ArString& text;
        PortUse use;
    };
    const Text texts[] = {
        {u"-httpnport", m_plainListenerText, PortUse::kListener},
        {u"-httpsport", m_tlsListenerText, PortUse::kListener},
        {u"ServerPort type=normal", m_normalServerPort, PortUse::kUpstream},
        {u"ServerPort type=secure", m_secureServerPort, PortUse::kUpstream},
    };
    for (const Text& t : texts) {
        const ArString problem = portTextProblem(t.text, t.use);
        if (!problem.isEmpty())
            throw ArException(ArString(arFormatted, u"%S \"%S\": %S", t.what, t.text, problem));
    }
}

void QrvHttpCache::registerListener(ArHttpCacheProtocol* protocol, const ArString& text, int defaultPort,
                                    bool tlsPortSlot)
{
    ArString host(text);
    const int port = parsePortText(host, defaultPort);
    const int magnitude = port < 0 ? -port : port;
    listenOn(host, magnitude, port < 0, protocol);
    if (tlsPortSlot)
        protocol->setListenPorts(protocol->getPlainListenPort(), magnitude);
    else
        protocol->setListenPorts(magnitude, protocol->getTlsListenPort());
}

void QrvHttpCache::registerListeners(ArHttpCacheProtocol* protocol)
{
    registerListener(protocol, m_plainListenerText, kDefaultPlainPort, false);
    registerListener(protocol, m_tlsListenerText, kDefaultTlsPort, true);
}

bool QrvHttpCache::listenOn(const ArString& host, int port, bool secure, ArHttpCacheProtocol* protocol)
{
    return addListener(host, port, secure, nullptr, m_adaptorName, protocol);
}

ArHttpCacheConnector* QrvHttpCache::makeConnector(const ArString& text, bool tls)
{
    ArString host(text);
    const int port = parsePortText(host, -1);
    if (port == -1) {
        reportEvent(
            arreport::EventKind::Error, kCacheCategory, msgid::kUpstreamPortDisabled,
            {ArString(u"ServerPort type=") + ArString(tls ? u"secure" : u"normal"), ArString(u"disabled")});
        return nullptr;
    }
    return new ArHttpCacheConnector(host.toUTF8(), port, tls);
}

int QrvHttpCache::keyModeOf(int cacheMode)
{
    if (cacheMode == kModeNormal || cacheMode == kModeReadOnly)
        return 1;
    if (cacheMode == kModeKestra || cacheMode == kModeKestraReadOnly)
        return 2;
    return 0;
}

bool QrvHttpCache::start(int argc, char** argv)
{
    applyLoggingSettings();
    readParameters();

    ArString path, problem(u"no path in the configuration folder");
    ArConfigNodePtr root;
    if (ArFileUtil::combinePath(m_serverConfig.getConfigFolder(), ArString(u"HttpCache.xml"), path))
        root = ArConfig::processFile(path, true, problem);
    if (!root) {
        reportEvent(arreport::EventKind::Error, kConfigCategory, msgid::kConfigFileUnreadable,
                    {ArString(u"HttpCache.xml ( ") + m_instanceName + ArString(u" )")});
        throw ArException(ArString(arFormatted, u"Invalid configuration file: %S: %S",
                                   path.isEmpty() ? ArString(u"HttpCache.xml") : path, problem));
    }
    readCacheSettings(root);
    // A port text that cannot be used stops the start here, before anything listens.
    checkPortTexts();

    QrvRoot::start(argc, argv);
    startTlsSupport();

    m_normalConnector = makeConnector(m_normalServerPort, false);
    m_secureConnector = makeConnector(m_secureServerPort, !m_securePlain);
    m_protocol = new ArHttpCacheProtocol(m_instanceName, m_adaptorName, m_sessionCookie, m_hostName,
                                         m_normalConnector, m_secureConnector, m_secureMode);
    registerListeners(m_protocol);

    // A refused folder would have entries written beside the executable: nothing is stored.
    const bool folderReady = ArHttpCacheEntry::setupFolder(m_cacheDir);
    // Left by a killed process; swept aside so the listeners need not wait for a large folder.
    if (folderReady)
        ArHttpCacheEntry::startTempSweep();
    setKeyMode(folderReady ? keyModeOf(m_cacheMode) : 0);
    return true;
}

void QrvHttpCache::startTlsSupport()
{
    const ArConfigNodePtr server(m_serverConfig.getRoot(ArServerConfig::kServerRoot), u"Server");
    const ArConfigNodePtr ssl(server, u"SSL");
    SSLSupport::createInstance(ssl);
    // Before any connector or protocol exists: engines take their TLS companion when made.
    installTlsFactories();
    int minutes = ArConfig::getChildInt(ssl, ArString(QrvConstants::kSSLSessionCacheGC), 5, INT_MIN, INT_MAX / 60, true);
    if (minutes < 1)
        minutes = 5;
    if (QrvMonitor* monitor = getMonitor())
        monitor->addEvent(7, minutes * 60, this);
}

void QrvHttpCache::onMonitorEvent(int event, uint64_t lastRun, unsigned intervalMs)
{
    if (event != 7) {
        QrvRoot::onMonitorEvent(event, lastRun, intervalMs);
        return;
    }
    if (SSLSupport* support = SSLSupport::instance())
        support->gcSessions();
}

bool QrvHttpCache::hasEngine(int which) const
{
    switch (which) {
    case 0:
        return m_protocol != nullptr;
    case 1:
        return m_normalConnector != nullptr;
    case 2:
        return m_secureConnector != nullptr;
    default:
        return false;
    }
}

bool QrvHttpCache::startEngine(int which)
{
    switch (which) {
    case 0:
        return m_protocol->start();
    case 1:
        return m_normalConnector->start();
    default:
        return m_secureConnector->start();
    }
}

void QrvHttpCache::stopEngine(int which)
{
    switch (which) {
    case 0:
        m_protocol->stop();
        break;
    case 1:
        m_normalConnector->stop();
        break;
    default:
        m_secureConnector->stop();
        break;
    }
}

bool QrvHttpCache::startPools()
{
    QrvRoot::startPools();
    for (int which = 0; which < 3; ++which)
        if (hasEngine(which) && !startEngine(which))
            return false;
    return true;
}

int QrvHttpCache::shutdown()
{
    for (int which = 0; which < 3; ++which)
        if (hasEngine(which))
            stopEngine(which);
    return QrvRoot::shutdown();
}

void QrvHttpCache::createPools()
{
    const ArConfigNodePtr server(m_serverConfig.getRoot(ArServerConfig::kServerRoot), u"Server");
    const ArConfigNodePtr limits(server, u"ResourceLimits");
    ArMessagePool* messages = nullptr;
    QrvConfUtils::createMessagePool(limits, 0, messages);
    if (messages != nullptr)
        ArProcessMessagePool::install(messages);
    QrvConfUtils::createMemoryPool(limits, 1, m_smallPool);
    QrvConfUtils::createMemoryPool(limits, 2, m_largePool);
    QrvConfUtils::createSegmentsPool(limits, 3, m_segmentsPool);
}

void QrvHttpCache::trimEngine(int which)
{
    switch (which) {
    case 0:
        m_protocol->trimThreads();
        break;
    case 1:
        m_normalConnector->trimThreads();
        break;
    default:
        m_secureConnector->trimThreads();
        break;
    }
}

void QrvHttpCache::sweepEngine(int which, int timeoutSeconds, int forceAbove)
{
    switch (which) {
    case 0:
        m_protocol->collectIdleConnections(timeoutSeconds, forceAbove);
        break;
    case 1:
        m_normalConnector->collectIdleConnections(timeoutSeconds, forceAbove);
        break;
    default:
        m_secureConnector->collectIdleConnections(timeoutSeconds, forceAbove);
        break;
    }
}

void QrvHttpCache::threadPoolGC()
{
    if (m_running.load() == 0 || !(isOverloaded() || cpuUsageForGC() < 10))
        return;
    for (int which = 0; which < 3; ++which)
        if (hasEngine(which))
            trimEngine(which);
}

void QrvHttpCache::socketGC()
{
    // Read on every run, so a changed Server.xml value counts from the next sweep on.
    const int timeout = getConfigInt(ArConfigNodePtr(), ArString(u"SocketTimeOut"), 60);
    const int force = getConfigInt(ArConfigNodePtr(), ArString(u"ForceSocketGC"), 1024);
    for (int which = 0; which < 3; ++which)
        if (hasEngine(which))
            sweepEngine(which, timeout, force);
}
