// SSLSupport: the process's TLS support: the library started once, an optional crypto engine,
// the one client context of every outgoing TLS connection, the named server contexts, the
// client session cache, the Diffie-Hellman sets and the callbacks the contexts use.
//
// Every context negotiates TLS 1.2 or newer at the library's default security level (so keys
// and signatures too weak for it fail to load). A server context is built from its element
// the first time its name is asked for (names compared with ASCII case folded) and kept until
// the object goes; its client-certificate flags travel with the context itself, so one
// context's settings never change another's checks. A pass phrase is handed to the library
// only while its key loads, then wiped.
//
// Only administrators may write Server.xml (its engine commands may load any shared object);
// only the service account may read Adaptor.xml (an "encrypt"ed pass phrase is only Base64).
//
// Threads: createInstance and destroyInstance on the main thread while no TLS I/O runs;
// getContext and gcSessions under the object's mutex, on any thread.
#pragma once

#include "util/core/ArConfigNode.h"
#include "util/core/ArString.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/tls/SSLDHParams.h"
#include "util/tls/SSLLibrary.h"

#include <map>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct dh_st;
struct engine_st;
struct x509_store_ctx_st;

class SSLSessionCache;

class SSLSupport {
public:
    // The client-certificate settings of one server context.
    struct ServerFlags {
        bool logClientCertificates = false;     // SSLVerifyClient log="true"
        bool writeCertificatesToFile = false;   // SSLVerifyClient writeCertToFile="true"
        bool acceptFailedOptional = false;      // SSLVerifyClient "optional_no_ca"
    };

    static constexpr int kDefaultVerifyDepth = 9;
    static constexpr const char* kDefaultCipherList = "ALL:!aNULL:!eNULL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";

    // Builds the object from the SSL element (null: every default), makes it the instance and
    // installs the library's thread clean-up as the thread pools' worker-exit hook; true.
    static bool createInstance(const ArConfigNodePtr& ssl);
    // The instance, null before createInstance and after destroyInstance.
    static SSLSupport* instance();
    // Deletes the instance (if any); true.
    static bool destroyInstance();

    // Construction, in order: library start, the random generator's state (not seeded: the
    // error msgid::kRandomNotSeeded), the session cache, the engine, the client settings of
    // SSLClientCtx and the client context, then the Diffie-Hellman sets in the background.
    explicit SSLSupport(const ArConfigNodePtr& ssl);
    // Frees the client context (its cached sessions first), the session cache, the server
    // contexts and the engine; the Diffie-Hellman sets stop and go last.
    virtual ~SSLSupport();
    SSLSupport(const SSLSupport&) = delete;
    SSLSupport& operator=(const SSLSupport&) = delete;

    // The server context `name`, built from `element` on its first request, with relative file
    // names taken in `baseFolder`; the first build of a name wins. Null without element,
    // with an empty certificate or key file name (silently), or when a step fails (reported:
    // kCertificateChainNotLoaded, kPrivateKeyNotLoaded, kCipherListRejected,
    // kSessionIdContextRejected; a failed build is tried again on the next request).
    ssl_ctx_st* getContext(const ArString& name, const ArString& baseFolder, const ArConfigNodePtr& element);
    // The client context; null when verification is on without any CA, or it failed.
    ssl_ctx_st* getClientContext() const { return m_clientContext; }
    SSLSessionCache* getSessionCache() const { return m_sessionCache; }
    // The Diffie-Hellman set for `bits` (waits while they are being produced).
    dh_st* getDHParams(int bits) { return m_dhParams.get(bits); }
    // Drops the expired sessions of every server context (not the client session cache).
    void gcSessions();
    // Removes the context's cached client sessions, then frees it; null is a failed check.
    void freeContext(ssl_ctx_st* context);

    // The client-certificate flags of a server context this object built; null for others.
    static const ServerFlags* serverFlags(const ssl_ctx_st* context);

    // ---- callbacks the contexts are given ----
    // Client context: a failed check traces the certificate and its error and fails (0).
    static int verifyServerCallback(int preverified, x509_store_ctx_st* store);
    // Server contexts: a failed check is logged at level 1 (log flag) or traced, and passes
    // only with the context's accept-failed-optional flag (warning at level 2).
    static int verifyClientCallback(int preverified, x509_store_ctx_st* store);
    // `data` is the pass phrase (NUL-terminated). Empty: msgid::kEmptyPassPhrase and 0; one
    // that fits `size` with its NUL is copied and its length returned; else 0. Never prompts.
    static int passPhraseCallback(char* buffer, int size, int rwflag, void* data);
    // The 2048-bit set of the instance, whatever size is asked for (smaller ones fail at the
    // default security level).
    static dh_st* tmpDHCallback(ssl_st* connection, int isExport, int keyLength);

    // ---- settings as read, for tests ----
    bool verifiesServer() const { return m_verifyServer; }
    const ArString& caFolder() const { return m_caFolder; }
    const ArString& caFile() const { return m_caFile; }
    int verifyDepth() const { return m_verifyDepth; }
    const std::string& clientCipherList() const { return m_clientCipherList; }
    engine_st* engine() const { return m_engine; }
    SSLDHParams& dhParams() { return m_dhParams; }
    // The pass phrase as kept between key loads (empty once wiped).
    const std::string& passPhraseForTests() const { return m_passPhrase; }

private:
    void readClientSettings(const ArConfigNodePtr& client);
    ssl_ctx_st* createClientContext();
    ssl_ctx_st* buildServerContext(const std::string& name, const ArString& baseFolder, const ArConfigNodePtr& element);
    // m_passPhrase := the SSLPassPhrase text, Base64-decoded when its "encrypt" is "true"
    // (empty when it does not decode).
    void readPassPhrase(const ArConfigNodePtr& phrase);
    void wipePassPhrase();

    SSLSessionCache* m_sessionCache;
    engine_st* m_engine;
    ssl_ctx_st* m_clientContext;
    bool m_verifyServer;
    ArString m_caFolder;
    ArString m_caFile;
    int m_verifyDepth;
    std::string m_clientCipherList;
    std::map<std::string, ssl_ctx_st*, arssl::AsciiFoldLess> m_serverContexts;
    ArThreadOnlyMutex m_mutex;
    SSLDHParams m_dhParams;
    std::string m_passPhrase; // only while a key loads, under m_mutex
};

namespace arssl {
// Gives `context` SSLSupport::tmpDHCallback.
void setTmpDHCallback(ssl_ctx_st* context);
} // namespace arssl
