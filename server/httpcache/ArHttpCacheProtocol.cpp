/*
 * Turns engine callbacks for an accepted client connection into calls on the transport held by
 * that connection's channel, which travels as the opaque cookie. Construction loads the adaptor
 * configuration and then, from it, the TLS context; start reads the thread settings and runs the
 * adaptor's init. On a connection, onConnect stores a channel with a placeholder that remembers
 * the connection id, and onReadComplete swaps in the real transport when the first bytes arrive.
 * The swap can race with onDisconnect, and the channel decides which came first. The other
 * callbacks fetch the current transport from the channel on each call instead of keeping one.
 */
#include "server/httpcache/ArHttpCacheProtocol.h"

#include "server/ArNullTransport.h"
#include "server/ArServerConfig.h"
#include "server/common/IRoot.h"
#include "server/common/QrvConfUtils.h"
#include "server/httpcache/ArChannel.h"
#include "server/httpcache/ArHttpCacheConnector.h"
#include "server/httpcache/ArHttpCacheTransport.h"
#include "server/httpcache/ArHttpCacheTransportUpstream.h"
#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArStrUtil.h"
#include "util/core/MessageIds.h"
#include "util/log/ErrorMessage.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArConnection.h"
#include "util/tls/SSLSupport.h"

#include <cstdio>

namespace {

constexpr int kConfigCategory = 263;

// Cuts a pointer to the eight hex digits that "%08x" prints: 0x00007f12a0b0c0d0 is traced as
// a0b0c0d0. On a 64-bit system two live channels can therefore show the same value, so it serves
// as a trace label and not as an identity.
uint32_t low32(const void* p)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// A dynamic_cast of a null pointer gives null, so an empty cookie and an object of another type
// look the same to the callers, which treat both as a connection without a channel.
ArChannel* channelOf(const ArObjectPtr& cookie)
{
    return dynamic_cast<ArChannel*>(cookie.get());
}

// An empty result makes load skip the path and file steps and go straight to its failure report.
ArString rootConfigFolder()
{
    IRoot* root = qrvRoot();
    return root != nullptr ? root->getServerConfig().getConfigFolder() : ArString();
}

// Zero counts as unset too: positive(-4, 1) and positive(0, 1) give 1, positive(32, 1) gives 32.
// The test comes before the cast, as -4 cast to unsigned would become 4294967292.
uint32_t positive(int value, uint32_t fallback)
{
    return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

} // namespace

ArHttpCacheProtocol::ArHttpCacheProtocol(const ArString& instanceName, const ArString& adaptorName,
                                         const ArString& sessionCookie, const ArString& hostName,
                                         ArHttpCacheConnector* normalConnector,
                                         ArHttpCacheConnector* secureConnector, int secureMode)
    : ArHttpCacheProtocol(rootConfigFolder(), instanceName, adaptorName, sessionCookie, hostName,
                          normalConnector, secureConnector, secureMode)
{
}

ArHttpCacheProtocol::ArHttpCacheProtocol(const ArString& configFolder, const ArString& instanceName,
                                         const ArString& adaptorName, const ArString& sessionCookie,
                                         const ArString& hostName, ArHttpCacheConnector* normalConnector,
                                         ArHttpCacheConnector* secureConnector, int secureMode)
    : ArProtocolAdaptor(ArString(u"HTTPCache"), true), m_instanceName(instanceName),
      m_adaptorName(adaptorName), m_sessionCookie(sessionCookie), m_hostName(hostName),
      m_secureMode(secureMode), m_normalConnector(normalConnector), m_secureConnector(secureConnector)
{
    // The listener events name the protocol instead of leaving the name out.
    setDisplayName(ArString(u"HTTPCache"));
    // Every callback of a client connection then arrives on the completion-routine threads.
    setUseCompletionPort(false);
    // Must come before the TLS block, which uses the m_adaptorRoot and m_adaptorFolder set here.
    load(configFolder);
    // No context (no TLS support, no SSL/SSLServerCtx, or one that does not build) leaves the
    // TLS listener refusing to run.
    if (m_adaptorRoot) {
        if (SSLSupport* tls = SSLSupport::instance()) {
            const ArConfigNodePtr ssl(m_adaptorRoot, ArString(u"SSL"));
            const ArConfigNodePtr serverContext(ssl, ArString(u"SSLServerCtx"));
            setTlsServerContext(tls->getContext(m_adaptorName, m_adaptorFolder, serverContext));
        }
    }
}

ArHttpCacheProtocol::~ArHttpCacheProtocol() = default;

void ArHttpCacheProtocol::load(const ArString& configFolder)
{
    // Neither an absolute adaptor name nor ".." may lead out of the configuration folder.
    ArString problem(u"no path in the configuration folder");
    // The && chain stops at the first step that fails, so the file is read only after both paths
    // were built. When a path step fails, the reader never runs and `problem` keeps its preset
    // text for the stderr line below.
    if (!configFolder.isEmpty() && ArFileUtil::combinePath(configFolder, m_adaptorName, m_adaptorFolder) &&
        ArFileUtil::combinePath(m_adaptorFolder, ArString(u"Adaptor.xml"), m_adaptorFilePath))
        m_adaptorRoot = ArConfig::processFile(m_adaptorFilePath, false, problem);
    if (m_adaptorRoot)
        return;
    // Reported before the root is asked to exit. Without a root the constructor simply goes on
    // with a null m_adaptorRoot, which isConfigLoaded shows as false.
    ErrorMessage message(kConfigCategory, msgid::kConfigFileUnreadable,
                         ArString(u"Adaptor.xml ( ") + m_instanceName + ArString(u" )"));
    NTEventLogger::instance()->report(message, nullptr);
    if (IRoot* root = qrvRoot()) {
        // The process ends here, so whoever started it learns which file and why from this line.
        const ArString line(arFormatted, u"%S: configuration not loaded: %S: %S", root->getProcessTypeName(),
                            m_adaptorFilePath.isEmpty() ? ArString(u"Adaptor.xml") : m_adaptorFilePath,
                            problem);
        std::fprintf(stderr, "%s\n", line.toUTF8().c_str());
        std::fflush(stderr);
        root->exitNow();
    }
}

void ArHttpCacheProtocol::setListenPorts(int plainPort, int tlsPort)
{
    m_plainPort = plainPort;
    m_tlsPort = tlsPort;
}

// Asks the engine by id on each call, so the answer is 0 once the connection can no longer be
// found.
int ArHttpCacheProtocol::connectionPort(unsigned connectionId)
{
    ArConnection* connection = getConnection(connectionId);
    return connection != nullptr ? connection->getLocalPort() : 0;
}

ArHttpCacheConnector* ArHttpCacheProtocol::pickConnector(unsigned connectionId)
{
    if (m_secureMode == kSecureOff)
        return m_normalConnector;
    // The port is looked up in this mode only. With a plain port of 80 and a TLS port of 443, a
    // connection on 80 gets the normal connector; one on 443, or one whose port is unknown (0),
    // falls through to the secure one.
    if (m_secureMode == kSecureAsHost && connectionPort(connectionId) == m_plainPort)
        return m_normalConnector;
    return m_secureConnector;
}

IHttpCacheConnectorSide* ArHttpCacheProtocol::selectConnector(unsigned connectionId)
{
    return pickConnector(connectionId);
}

ArTransportPtr ArHttpCacheProtocol::makeTransport(bool secure)
{
    return ArTransportPtr(new ArHttpCacheTransport(this, this, secure, m_hostName, m_sessionCookie));
}

void ArHttpCacheProtocol::onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr&, bool isSecure,
                                    ArMessagePtr&)
{
    // This trace shows the connection id, while the later ones show the low bits of the channel's
    // address, so the two numbers do not match up.
    ArStrUtil::wprintf(u"HttpCacheProtocol onConnect %08x\n", id);
    if (id == 0) {
        cookieOut.reset();
        return;
    }
    // Later callbacks carry only the cookie, so the placeholder is where the id is kept until
    // onReadComplete needs it. The secure flag is kept in the channel for the same reason.
    ArTransportPtr placeholder(new ArNullTransport(id, this));
    cookieOut.reset(new ArChannel(placeholder, isSecure));
}

bool ArHttpCacheProtocol::onConnectionReady(ArObjectPtr&)
{
    return true;
}

void ArHttpCacheProtocol::onDisconnect(ArObjectPtr& cookie)
{
    ArChannelPtr channel(channelOf(cookie));
    if (!channel)
        return;
    ArStrUtil::wprintf(u"HttpCacheProtocol %08x onDisconnect\n", low32(channel.get()));
    // The transport to notify is the one disconnect hands back, not one fetched separately, so a
    // swap on another thread cannot slip in between.
    if (ArTransportPtr transport = channel->disconnect())
        transport->onDisconnect();
}

bool ArHttpCacheProtocol::queueRead(ArObjectPtr& cookie)
{
    ArChannelPtr channel(channelOf(cookie));
    if (!channel)
        return false;
    ArStrUtil::wprintf(u"HttpCacheProtocol %08x queueRead\n", low32(channel.get()));
    // The local pointer holds its own reference, so the transport outlives this call even if the
    // channel is given another one meanwhile.
    ArTransportPtr transport = channel->transport();
    return transport && transport->queueRead();
}

bool ArHttpCacheProtocol::queueWrite(ArObjectPtr& cookie)
{
    ArChannelPtr channel(channelOf(cookie));
    if (!channel)
        return false;
    ArStrUtil::wprintf(u"HttpCacheProtocol %08x queueWrite\n", low32(channel.get()));
    ArTransportPtr transport = channel->transport();
    return transport && transport->queueWrite();
}

void ArHttpCacheProtocol::onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes)
{
    ArChannelPtr channel(channelOf(cookie));
    if (!channel)
        return;
    ArStrUtil::wprintf(u"HttpCacheProtocol %08x onReadComplete  nBytes=%ld\n", low32(channel.get()),
                       static_cast<long>(bytes));
    ArTransportPtr transport = channel->transport();
    if (!transport)
        return;
    if (transport->isNull()) {
        if (bytes == 0) {
            // The engine closes the connection on the empty read; nothing to build.
            transport->close();
            return;
        }
        // The cast is unchecked and relies on isNull being true for ArNullTransport only. An
        // override of makeTransport must not return another transport that answers true.
        auto* placeholder = static_cast<ArNullTransport*>(transport.get());
        const unsigned id = placeholder->getConnectionId();
        ArTransportPtr real = makeTransport(channel->isSecure());
        if (!real)
            return;
        // The id and the ready call come before replaceTransport, because once the channel holds
        // the transport, callbacks on other threads can reach it. The engine's own
        // onConnectionReady passes nothing on, so the transport hears of it here.
        real->setConnectionId(id);
        real->onConnectionReady();
        // A disconnect that came first went to the placeholder; the new transport would never
        // hear of it, so it goes unused.
        if (!channel->replaceTransport(transport, real)) {
            real->onDisconnect();
            return;
        }
        // Falls through to the delivery below, so the bytes that caused the swap reach the new
        // transport as its first read.
        transport = real;
    }
    transport->onReadComplete(data, bytes);
}

void ArHttpCacheProtocol::onWriteComplete(ArObjectPtr& cookie, unsigned bytes)
{
    ArChannelPtr channel(channelOf(cookie));
    if (!channel)
        return;
    ArStrUtil::wprintf(u"HttpCacheProtocol %08x onWriteComplete  nBytes=%ld\n", low32(channel.get()),
                       static_cast<long>(bytes));
    if (ArTransportPtr transport = channel->transport())
        transport->onWriteComplete(bytes);
}

// Transports are made in onReadComplete through makeTransport, once there is data and a channel to
// put them in, so a call here is treated as an error.
ArTransportPtr ArHttpCacheProtocol::createTransport()
{
    AR_CHECK_FAILED();
    return ArTransportPtr();
}

bool ArHttpCacheProtocol::isIdle(ArObjectPtr& cookie, int64_t idleSeconds, int timeoutSeconds)
{
    ArChannelPtr channel(channelOf(cookie));
    if (!channel)
        return true;
    ArTransportPtr transport = channel->transport();
    return !transport || transport->isIdle(idleSeconds, timeoutSeconds);
}

bool ArHttpCacheProtocol::start()
{
    ArStrUtil::wprintf(u"HttpCacheProtocol start\n");
    IRoot* root = qrvRoot();
    ArConfigNodePtr block;
    if (root != nullptr) {
        setPools(root->getLargeMemoryPool(), root->getSmallMemoryPool(), root->getSegmentsPool());
        const ArConfigNodePtr server(root->getServerConfig().getRoot(ArServerConfig::kServerRoot), u"Server");
        const ArConfigNodePtr limits(server, u"ResourceLimits");
        block = ArConfigNodePtr(ArConfigNodePtr(limits, u"Protocol"), u"HTTPCache");
    }
    // These values stand where the settings give no other. Negative counts are raised to 1 by
    // positive below, so an untouched minIo of -4 reaches init as 1 and maxIo as 32, while
    // tableSize and pollThreads are passed unchanged, -1 included.
    int minIo = -4, maxIo = 32, crThreads = -4, minConn = 0, maxConn = 0, queue = 0, gc = 0;
    int tableSize = 5000, buckets = 256, pollThreads = -1;
    QrvConfUtils::readThreadSettings(block, &minIo, &maxIo, &crThreads, &minConn, &maxConn, &queue, &gc,
                                     &tableSize, &buckets, &pollThreads);
    if (!init(positive(minIo, 1), positive(maxIo, 1), positive(crThreads, 1), tableSize, positive(buckets, 1),
              pollThreads)) {
        AR_CHECK_FAILED();
        return false;
    }
    return true;
}

bool ArHttpCacheProtocol::stop()
{
    ArStrUtil::wprintf(u"HttpCacheProtocol stop\n");
    // The qualified name calls the base version; an unqualified stop() would call this override
    // again without end.
    ArProtocolAdaptor::stop();
    return true;
}

void ArHttpCacheProtocol::onFatalListenerError()
{
    if (IRoot* root = qrvRoot())
        root->exitNow();
}
