// QrvHttpCache: the service root of the HTTP cache process.
//
// The process root (process type 6, type name "HttpCache", under which Server.xml settings may
// be given per process type) with the HTTP cache's own start-up: the logging settings, the
// listener options and HttpCache.xml are read, then the root's start-up runs, and the upstream
// connectors, the listener protocol and its listeners, the cache folder and the key mode are
// set up. startPools starts the protocol and the connectors, shutdown stops them before the
// root's own shutdown. The objects made by start live as long as the process.
//
// Threads: start, startPools and shutdown on the main thread; the jobs on the monitor's
// thread; onIpcMessage on the queue reader's.
#pragma once

#include "server/common/QrvRoot.h"

class ArHttpCacheConnector;
class ArHttpCacheProtocol;

class QrvHttpCache : public QrvRoot {
public:
    static constexpr int kProcessType = 6;
    static constexpr int kDefaultPlainPort = 8080;
    static constexpr int kDefaultTlsPort = 8443;
    // Cache modes.
    static constexpr int kModeDisabled = 0;
    static constexpr int kModeNormal = 1;
    static constexpr int kModeReadOnly = 2;
    static constexpr int kModeKestra = 3;
    static constexpr int kModeKestraReadOnly = 4;

    QrvHttpCache();
    // Destroys the TLS support (main never deletes the root, so only tests get here).
    ~QrvHttpCache() override;

    // The process-wide root (qrvRoot) as the HTTP cache's root; null before main publishes
    // it, and null when the published root is not an HTTP cache.
    static QrvHttpCache* instance();

    // The HTTP cache posts no started, running and stopped events.
    bool reportsRunState() override { return false; }

    // 401 raises the stop counter and wakes the run loop (the running counter stays, so APCs
    // are still taken until shutdown); 402 ends the process at once (exitNow, exit code
    // 100) on the reader thread; any other type is the root's.
    void onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length) override;

    // Logging settings, parameters, HttpCache.xml, the root's start, connectors, protocol,
    // listeners, cache folder and key mode. Throws ArException "No HttpCache listeners
    // defined" when neither listener option was given (before HttpCache.xml is read), and
    // "Invalid configuration file: <path>: <problem>" when HttpCache.xml does not load, and
    // the checkPortTexts text for a bad port text (both before the root's start). Missing or
    // invalid settings print their console line and take their default.
    bool start(int argc, char** argv) override;
    // The root's pools, then start of the protocol, the normal and the secure connector (those
    // that exist); false at the first that fails.
    bool startPools() override;
    // Stops the protocol, then the connectors, then the root's shutdown.
    int shutdown() override;
    // The message pool (also installed as the process's), the small and large block pools and
    // the segments pool from Server/ResourceLimits.
    void createPools() override;
    // Trims the engines' threads while running, when overloaded or below 10 % CPU.
    void threadPoolGC() override;
    // Sweeps idle connections of every engine with SocketTimeOut (default 60 s) and
    // ForceSocketGC (default 1024), both read afresh on every run.
    void socketGC() override;
    // Event 7 drops the expired sessions of the TLS server contexts; every other event is
    // the root's.
    void onMonitorEvent(int event, uint64_t lastRun, unsigned intervalMs) override;

    // ---- the steps of start, on their own for tests ----
    // The Server/Logging settings handed to the log service, and the service started.
    void applyLoggingSettings();
    // Process name, adaptor name, instance name and the listener texts from the parameters;
    // throws "No HttpCache listeners defined" without either listener option.
    void readParameters();
    // The HttpCache.xml settings below `root` (its fallbacks printed on the console).
    void readCacheSettings(const ArConfigNodePtr& root);
    // The TLS support from Server/SSL, and its session job (event 7) every SSLSessionCacheGC
    // minutes (default 5, below 1 gives 5) when the monitor exists.
    void startTlsSupport();
    // The port of `text` (default `defaultPort`); a text with a port part is cut to its host.
    // A blank or a comma, or a port part that is not a decimal number up to 65535 (a "-" in
    // front allowed): the warning msgid::kUpstreamPortDefaulted and the default.
    static int parsePortText(ArString& text, int defaultPort);
    // Where a port text is used: a listener takes 0 to 65535, or -1 to -65535 for TLS; an
    // upstream 1 to 65535.
    enum class PortUse { kListener, kUpstream };
    // Why `text` cannot serve as a port text of that use, or empty when it can: an empty text
    // and a text without a port part can (they take the default, or disable an upstream).
    static ArString portTextProblem(const ArString& text, PortUse use);
    // Both listener options and both ServerPort texts through portTextProblem; throws
    // ArException naming the first refused option or setting, its text and the problem.
    void checkPortTexts() const;
    // Registers the listeners of `text` with the protocol; the port goes to its TLS or plain
    // listen port after `tlsPortSlot`, whatever the registration gave. A negative port is a
    // TLS listener.
    void registerListener(ArHttpCacheProtocol* protocol, const ArString& text, int defaultPort,
                          bool tlsPortSlot);
    // Both listeners, whichever options were given: the plain text with default port 8080,
    // the TLS text with 8443 (so without -httpsport a plain listener runs on 8443).
    void registerListeners(ArHttpCacheProtocol* protocol);
    // A connector for `text`, or null (msgid::kUpstreamPortDisabled) without a port part.
    static ArHttpCacheConnector* makeConnector(const ArString& text, bool tls);
    // The key mode of a cache mode: 1 for normal and read-only, 2 for the kestra modes, else 0.
    static int keyModeOf(int cacheMode);

    const ArString& getInstanceName() const { return m_instanceName; }
    const ArString& getAdaptorName() const { return m_adaptorName; }
    const ArString& getPlainListenerText() const { return m_plainListenerText; }
    const ArString& getTlsListenerText() const { return m_tlsListenerText; }
    const ArString& getNormalServerPort() const { return m_normalServerPort; }
    const ArString& getSecureServerPort() const { return m_secureServerPort; }
    const ArString& getHostName() const { return m_hostName; }
    const ArString& getCacheDir() const { return m_cacheDir; }
    const ArString& getSessionCookie() const { return m_sessionCookie; }
    int getCacheMode() const { return m_cacheMode; }
    int getSecureMode() const { return m_secureMode; }
    bool isSecurePlain() const { return m_securePlain; }
    ArHttpCacheProtocol* getProtocol() const { return m_protocol; }
    ArHttpCacheConnector* getNormalConnector() const { return m_normalConnector; }
    ArHttpCacheConnector* getSecureConnector() const { return m_secureConnector; }

protected:
    // The engines the jobs and the stops act on; tests put their own in.
    ArHttpCacheProtocol* m_protocol = nullptr;
    ArHttpCacheConnector* m_normalConnector = nullptr;
    ArHttpCacheConnector* m_secureConnector = nullptr;
    // Test seams of startPools and shutdown: each engine's start and stop.
    virtual bool startEngine(int which);
    virtual void stopEngine(int which);
    // CPU usage as threadPoolGC sees it.
    virtual int cpuUsageForGC() { return getCpuUsage(false); }
    // One engine's trim and sweep.
    virtual void trimEngine(int which);
    virtual void sweepEngine(int which, int timeoutSeconds, int forceAbove);
    // Whether engine `which` (0 protocol, 1 normal, 2 secure connector) exists.
    bool hasEngine(int which) const;
    // One listening address registered with the root (addListener with the protocol as the
    // listener side); tests record it instead.
    virtual bool listenOn(const ArString& host, int port, bool secure, ArHttpCacheProtocol* protocol);

private:
    ArString m_instanceName;
    ArString m_adaptorName;
    ArString m_plainListenerText;
    ArString m_tlsListenerText;
    ArString m_normalServerPort;
    ArString m_secureServerPort;
    ArString m_hostName;
    ArString m_cacheDir;
    ArString m_sessionCookie;
    int m_cacheMode = kModeDisabled;
    int m_secureMode = 0;
    bool m_securePlain = false;
};
