// ArHttpCacheProtocol: the listening side of the HTTP cache.
//
// Every accepted client connection gets an ArChannel holding a placeholder transport; the
// first read with data puts a caching transport in its place, and from then on every engine
// callback of the connection goes to it. The protocol also holds what those transports share:
// the adaptor configuration (Adaptor.xml), the session cookie name, the host name sent
// upstream, the two listen ports, the secure mode and the two upstream connectors, of which it
// picks one per connection.
//
// Threads: construction, start and stop on the main thread; connection callbacks on the
// engine's completion-routine threads. The listen ports, mode and connectors are written
// during start-up only, so selectConnector reads them from any thread without a lock.
#pragma once

#include "server/httpcache/IHttpCacheProtocolSide.h"
#include "util/net/ArProtocolAdaptor.h"

class ArHttpCacheConnector;

class ArHttpCacheProtocol : public ArProtocolAdaptor, public IHttpCacheProtocolSide {
public:
    // Secure modes: "false" (and any invalid text), "true", "as-host" / "as-host-nsecure".
    static constexpr int kSecureOff = 0;
    static constexpr int kSecureOn = 1;
    static constexpr int kSecureAsHost = 2;

    // Loads <configuration folder>/<adaptorName>/Adaptor.xml (the published root's server
    // configuration folder). Not loaded: the error msgid::kConfigFileUnreadable with
    // "Adaptor.xml ( <instanceName> )", a stderr line with the path and the reader's problem
    // text, and the root's exitNow (exit code 100); without a published root only the report.
    // The listener events carry the display name "HTTPCache". Connectors are not owned;
    // either may be null.
    ArHttpCacheProtocol(const ArString& instanceName, const ArString& adaptorName,
                        const ArString& sessionCookie, const ArString& hostName,
                        ArHttpCacheConnector* normalConnector, ArHttpCacheConnector* secureConnector,
                        int secureMode);
    // The same against an explicit configuration folder (tests).
    ArHttpCacheProtocol(const ArString& configFolder, const ArString& instanceName,
                        const ArString& adaptorName, const ArString& sessionCookie, const ArString& hostName,
                        ArHttpCacheConnector* normalConnector, ArHttpCacheConnector* secureConnector,
                        int secureMode);
    ~ArHttpCacheProtocol() override;

    // Written by the service root after it registered the listeners.
    void setListenPorts(int plainPort, int tlsPort);
    int getPlainListenPort() const { return m_plainPort; }
    int getTlsListenPort() const { return m_tlsPort; }
    int getSecureMode() const { return m_secureMode; }
    const ArString& getAdaptorFolder() const { return m_adaptorFolder; }
    const ArString& getAdaptorFilePath() const { return m_adaptorFilePath; }
    bool isConfigLoaded() const { return static_cast<bool>(m_adaptorRoot); }

    // The connector for the upstream half of `connectionId` (may be null): mode off gives the
    // normal one, mode as-host on the plain listen port too; every other case the secure one.
    ArHttpCacheConnector* pickConnector(unsigned connectionId);

    // ---- IHttpCacheProtocolSide ----
    IHttpCacheConnectorSide* selectConnector(unsigned connectionId) override;
    ArMemoryPool* largeMemoryPool() override { return getLargePool(); }
    ArSegmentsPool* segmentsPool() override { return getSegmentsPool(); }

    // ---- engine callbacks ----
    // Id 0: the cookie stays null. Otherwise a channel with a placeholder for the id.
    void onConnect(ArObjectPtr& cookieOut, unsigned id, ArObjectPtr& context, bool isSecure,
                   ArMessagePtr& message) override;
    // true
    bool onConnectionReady(ArObjectPtr& cookie) override;
    // The channel transport's; an empty cookie does nothing (queues answer false). After the
    // disconnect the channel takes no new transport.
    void onDisconnect(ArObjectPtr& cookie) override;
    bool queueRead(ArObjectPtr& cookie) override;
    bool queueWrite(ArObjectPtr& cookie) override;
    // While the placeholder is in place: 0 bytes end the call; data makes the caching
    // transport (once), which then gets this and every later read. Made after the disconnect
    // came, it hears only its onDisconnect.
    void onReadComplete(ArObjectPtr& cookie, ArBuffer& data, unsigned bytes) override;
    void onWriteComplete(ArObjectPtr& cookie, unsigned bytes) override;
    // A failed check; null.
    ArTransportPtr createTransport() override;
    // The channel transport's answer; true for an empty cookie.
    bool isIdle(ArObjectPtr& cookie, int64_t idleSeconds, int timeoutSeconds) override;

    // ---- adaptor ----
    // Pools of the root, thread settings of Server/ResourceLimits/Protocol/HTTPCache, then the
    // adaptor's init. False (after a failed check) when no listener runs.
    bool start() override;
    // Trace, then the adaptor's stop; true.
    bool stop() override;
    bool stopProtocol() override { return true; }
    ArConfigNodePtr getConfigNode() override { return m_adaptorRoot; }
    // The root's exitNow (exit code 100).
    void onFatalListenerError() override;
    ArDNSCache* getDNSCache() override { return nullptr; }

protected:
    // The listening port the connection came through (0 when unknown); tests override it.
    virtual int connectionPort(unsigned connectionId);
    // Makes the caching transport for a channel; tests override it.
    virtual ArTransportPtr makeTransport(bool secure);

private:
    void load(const ArString& configFolder);

    ArString m_instanceName;
    ArConfigNodePtr m_adaptorRoot;
    ArString m_adaptorFilePath;
    ArString m_adaptorName;
    ArString m_adaptorFolder;
    ArString m_sessionCookie;
    ArString m_hostName;
    int m_plainPort = 0;
    int m_tlsPort = 0;
    int m_secureMode = kSecureOff;
    ArHttpCacheConnector* m_normalConnector = nullptr;
    ArHttpCacheConnector* m_secureConnector = nullptr;
};
