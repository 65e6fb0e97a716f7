/*
 * Turns the TLS configuration into OpenSSL contexts and supplies the callbacks they run. The
 * constructor builds the one client context; server contexts are built by getContext on the first
 * request for a name and kept until destruction. What a server context needs at handshake time
 * travels with it as a ServerFlags record, which the static verifyClientCallback finds through the
 * connection. m_mutex guards the server map and, because building happens under it, also the pass
 * phrase member, which is filled only while a private key loads. A context that cannot be set up
 * comes back as null.
 */
#include "util/tls/SSLSupport.h"

#include "util/core/ArConfig.h"
#include "util/core/ArFileUtil.h"
#include "util/core/ArUtf8.h"
#include "util/core/Base64.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLConnection.h"
#include "util/tls/SSLEngine.h"
#include "util/tls/SSLSessionCache.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Guards the pointer only, not the object behind it: instance() returns a plain pointer after
// unlocking, so callers must be done with it before the instance is destroyed or replaced.
std::mutex g_instanceMutex;
SSLSupport* g_instance = nullptr;

// The names the options mean; the numbers the older library took here now switch off
// protections (extended master secret among them).
constexpr uint64_t kClientOptions = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3;
constexpr uint64_t kServerOptions = kClientOptions | SSL_OP_SINGLE_DH_USE;

// The error text of a relative file name that would leave its folder.
constexpr const char16_t* kOutsideFolder = u"the file name leaves its folder";

// OpenSSL calls this for each freed context once the slot is registered, also with a null pointer
// for contexts that never stored flags, which delete accepts.
void freeFlags(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*)
{
    delete static_cast<SSLSupport::ServerFlags*>(ptr);
}

// The slot of a server context that holds its ServerFlags (freed with the context).
int flagsIndex()
{
    // A static local registers the slot once even when several threads arrive together, so all
    // contexts share one index.
    static const int index = [] {
        arssl::initLibrary();
        return SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeFlags);
    }();
    return index;
}

std::string narrow(const ArString& text)
{
    return ArUtf8::toStd(text.c_str());
}

ArString wide(const std::string& text)
{
    return ArString(text.c_str());
}

// A configured file: "\" becomes "/", one that starts with "/" is used as it is, any other is
// taken inside `base` (no "..", no absolute parts). False when it may not be joined.
bool resolvePath(const ArString& base, const ArString& text, ArString& out)
{
    // Separators are normalised before the test, so "\ssl\a.pem" counts as the absolute
    // "/ssl/a.pem", while "keys\a.pem" is joined to the base folder.
    ArString path = text;
    ArFileUtil::normalizeSeparators(path);
    if (ArFileUtil::isAbsolutePath(path)) {
        out = path;
        return true;
    }
    return ArFileUtil::combinePath(base, path, out);
}

// The one-line name of a certificate part, empty without a certificate.
std::string nameLine(X509* cert, bool subject)
{
    if (!cert)
        return std::string();
    // X509_NAME_oneline cuts longer names to fit the buffer, terminating zero included, and
    // allocates nothing when given one.
    char text[256];
    X509_NAME_oneline(subject ? X509_get_subject_name(cert) : X509_get_issuer_name(cert), text, sizeof text);
    return std::string(text);
}

} // namespace

// ---- the instance ----

bool SSLSupport::createInstance(const ArConfigNodePtr& ssl)
{
    // Built before the lock is taken, so the file and engine work of the constructor does not hold
    // up instance(). The old instance is likewise deleted after the lock is released.
    SSLSupport* made = new SSLSupport(ssl);
    SSLSupport* previous = nullptr;
    {
        std::lock_guard<std::mutex> g(g_instanceMutex);
        previous = g_instance;
        g_instance = made;
    }
    // Made once per process; a second one replaces the first, which goes.
    if (!AR_CHECK(previous == nullptr))
        delete previous;
    ArThreadPool::setWorkerExitHook(&arssl::threadStop);
    // True even when the client context could not be built; that shows only as a null
    // m_clientContext.
    return true;
}

SSLSupport* SSLSupport::instance()
{
    std::lock_guard<std::mutex> g(g_instanceMutex);
    return g_instance;
}

bool SSLSupport::destroyInstance()
{
    // The destructor runs under this non-recursive mutex, so nothing it calls may use instance().
    // A repeated call deletes null and still returns true.
    std::lock_guard<std::mutex> g(g_instanceMutex);
    delete g_instance;
    g_instance = nullptr;
    return true;
}

// ---- construction ----

SSLSupport::SSLSupport(const ArConfigNodePtr& ssl)
    : m_sessionCache(nullptr), m_engine(nullptr), m_clientContext(nullptr), m_verifyServer(true),
      m_verifyDepth(kDefaultVerifyDepth), m_clientCipherList(kDefaultCipherList)
{
    arssl::initLibrary();
    // Only reported: construction goes on without a seeded generator.
    if (arssl::randStatus() == 0)
        arssl::reportError(msgid::kRandomNotSeeded, {});
    m_sessionCache = new SSLSessionCache();
    m_engine = arssl::loadEngine(ssl);
    // Must come before createClientContext, which works from the members set here.
    readClientSettings(ArConfigNodePtr(ssl, ArString(u"SSLClientCtx")));
    m_clientContext = createClientContext();
    m_dhParams.start(false);
}

SSLSupport::~SSLSupport()
{
    // freeContext also drops the context's cached sessions, so this has to happen while
    // m_sessionCache still exists; otherwise the cache would be destroyed with entries left in it.
    if (m_clientContext)
        freeContext(m_clientContext);
    m_clientContext = nullptr;
    delete m_sessionCache;
    m_sessionCache = nullptr;
    // Freed directly, since the session cache holds sessions of client contexts only.
    for (auto& [name, context] : m_serverContexts)
        SSL_CTX_free(context);
    m_serverContexts.clear();
    arssl::releaseEngine(m_engine);
    m_engine = nullptr;
    wipePassPhrase();
}

void SSLSupport::readClientSettings(const ArConfigNodePtr& client)
{
    const ArString verify = ArConfig::getChildText(client, ArString(u"SSLVerifyCertificate"));
    // Verification is switched off only by the word "false"; a missing or misspelt value leaves it
    // on.
    m_verifyServer = !ArConfig::isWord(verify, u"false");

    m_caFolder = ArConfig::getChildText(client, ArString(u"SSLCACertificatePath"));
    ArFileUtil::normalizeSeparators(m_caFolder);
    // The "certs" folder beside the executable stands in only if it exists. m_caFile is not
    // consulted, so with a CA file and no configured folder both places are used.
    if (m_caFolder.isEmpty()) {
        ArString certs;
        if (ArFileUtil::combinePath(arssl::executableFolder(), ArString(u"certs"), certs) &&
            ArFileUtil::isDirectory(certs))
            m_caFolder = certs;
    }
    m_caFile = ArConfig::getChildText(client, ArString(u"SSLCACertificateFile"));
    ArFileUtil::normalizeSeparators(m_caFile);
    m_verifyDepth = ArConfig::getChildInt(client, ArString(u"SSLVerifyDepth"), kDefaultVerifyDepth, 0, INT_MAX, true);
    const ArString ciphers = ArConfig::getChildText(client, ArString(u"SSLCipherSuite"));
    m_clientCipherList = ciphers.isEmpty() ? std::string(kDefaultCipherList) : narrow(ciphers);
}

ssl_ctx_st* SSLSupport::createClientContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_options(ctx, kClientOptions);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

    if (m_verifyServer) {
        // Without any source of CAs no server could be verified, so there is no client context at
        // all rather than one that does not check.
        if (m_caFolder.isEmpty() && m_caFile.isEmpty()) {
            if (arssl::tracing())
                arssl::trace(ArString(u"How can I verify a cert if you don't tell me which CA's you trust???"));
            SSL_CTX_free(ctx);
            return nullptr;
        }
        const std::string file = narrow(m_caFile);
        const std::string folder = narrow(m_caFolder);
        // An unset location is passed as null because OpenSSL would take an empty string for a
        // path. Both null would be an error, which the test above rules out.
        if (SSL_CTX_load_verify_locations(ctx, file.empty() ? nullptr : file.c_str(),
                                          folder.empty() ? nullptr : folder.c_str()) != 1) {
            arssl::reportError(msgid::kCaLocationsFailed, {wide(arssl::takeErrorText())});
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &SSLSupport::verifyServerCallback);
        SSL_CTX_set_verify_depth(ctx, m_verifyDepth);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }

    // This list governs TLS 1.2 and below; the TLS 1.3 suites are a separate setting and keep the
    // library's defaults.
    if (SSL_CTX_set_cipher_list(ctx, m_clientCipherList.c_str()) != 1) {
        arssl::reportError(msgid::kCipherListRejected, {wide(m_clientCipherList), wide(arssl::takeErrorText())});
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSLConnection::prepareClientContext(ctx);
    // Errors left in this thread's queue could make SSL_get_error misjudge a later, unrelated
    // call.
    ERR_clear_error();
    return ctx;
}

// ---- server contexts ----

ssl_ctx_st* SSLSupport::getContext(const ArString& name, const ArString& baseFolder, const ArConfigNodePtr& element)
{
    const std::string key = narrow(name);
    // Held during the build too, so two threads asking for the same name get one context, and only
    // one build at a time uses m_passPhrase. The price is that lookups of other names wait while
    // the files are read.
    ScopedMutexLock lock(&m_mutex);
    const auto found = m_serverContexts.find(key);
    // A known name wins over the arguments: a different folder or element is not looked at once
    // the context exists.
    if (found != m_serverContexts.end())
        return found->second;
    // A null element makes this a pure lookup.
    if (!element)
        return nullptr;
    SSL_CTX* ctx = buildServerContext(key, baseFolder, element);
    ERR_clear_error();
    // Failures are not remembered, so the next call with an element tries again. The map owns the
    // context; callers must not free it.
    if (ctx)
        m_serverContexts.emplace(key, ctx);
    return ctx;
}

// Runs with m_mutex held by getContext. After the basic set-up each step is tried only while ok
// holds, and a failure leads to the single release of the context further down; the settings after
// that point no longer fail the build.
ssl_ctx_st* SSLSupport::buildServerContext(const std::string& name, const ArString& baseFolder,
                                           const ArConfigNodePtr& element)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx)
        return nullptr;
    ServerFlags* flags = new ServerFlags();
    // From a successful call on, the context owns the flags and freeFlags deletes them; only on
    // failure are they deleted by hand.
    if (SSL_CTX_set_ex_data(ctx, flagsIndex(), flags) != 1) {
        delete flags;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_options(ctx, kServerOptions);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    arssl::setTmpDHCallback(ctx);
    // The callback answers every read that wants a phrase, so the library never asks the
    // terminal; it has a phrase only while the key loads.
    SSL_CTX_set_default_passwd_cb(ctx, &SSLSupport::passPhraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    bool ok = true;
    // The chain file is PEM, with the server's own certificate first and its issuers after it.
    const ArString certText = ArConfig::getChildText(element, ArString(u"SSLCertificateFile"));
    ArString certPath;
    if (certText.isEmpty()) {
        ok = false;
    } else if (!resolvePath(baseFolder, certText, certPath)) {
        arssl::reportError(msgid::kCertificateChainNotLoaded, {certText, ArString(kOutsideFolder)});
        ok = false;
    } else if (SSL_CTX_use_certificate_chain_file(ctx, narrow(certPath).c_str()) != 1) {
        arssl::reportError(msgid::kCertificateChainNotLoaded, {certPath, wide(arssl::takeErrorText())});
        ok = false;
    }

    // The certificate has to be loaded before the key: OpenSSL then compares the two and refuses a
    // key that does not belong to it.
    const ArString keyText = ok ? ArConfig::getChildText(element, ArString(u"SSLCertificateKeyFile")) : ArString();
    if (ok && keyText.isEmpty())
        ok = false;
    if (ok) {
        ArString keyPath;
        ArString type;
        element.getAttribute(ArString(u"type"), type);
        // Any type other than exactly "ASN1", a missing one included, is read as PEM.
        const int fileType = type == ArString(u"ASN1") ? SSL_FILETYPE_ASN1 : SSL_FILETYPE_PEM;
        readPassPhrase(ArConfigNodePtr(element, ArString(u"SSLPassPhrase")));
        // The context now points into m_passPhrase, so the string must not change until the
        // pointer is withdrawn after the load.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, m_passPhrase.data());
        const bool resolved = resolvePath(baseFolder, keyText, keyPath);
        const bool loaded = resolved && SSL_CTX_use_PrivateKey_file(ctx, narrow(keyPath).c_str(), fileType) == 1;
        // Withdrawn before the wipe and on failure as well, so the context, which outlives this
        // call, keeps no pointer into the string.
        SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
        wipePassPhrase();
        if (!loaded) {
            arssl::reportError(msgid::kPrivateKeyNotLoaded,
                               {resolved ? wide(arssl::takeErrorText()) : ArString(kOutsideFolder)});
            ok = false;
        }
    }

    if (ok) {
        ArString ciphers = ArConfig::getChildText(element, ArString(u"SSLCipherSuite"));
        const std::string list = ciphers.isEmpty() ? std::string(kDefaultCipherList) : narrow(ciphers);
        if (SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1) {
            arssl::reportError(msgid::kCipherListRejected, {wide(list), wide(arssl::takeErrorText())});
            ok = false;
        }
    }
    // The name ties sessions to this context, so one made under another name is not resumed here.
    // OpenSSL allows at most 32 bytes; a longer name fails the whole build.
    if (ok && SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(name.data()),
                                             static_cast<unsigned>(name.size())) != 1) {
        arssl::reportError(msgid::kSessionIdContextRejected, {wide(arssl::takeErrorText())});
        ok = false;
    }
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }

    // Minutes in the configuration, seconds for OpenSSL: 10 gives 600, while 0 or -3 falls back to
    // 5 and gives 300.
    int minutes = ArConfig::getChildInt(element, ArString(u"SSLSessionTimeout"), 5, INT_MIN, INT_MAX, true);
    if (minutes < 1) {
        minutes = 5;
        if (arssl::tracing())
            arssl::trace(ArString(arFormatted, u"Invalid session timeout; resetting to %d", minutes));
    }
    SSL_CTX_set_timeout(ctx, static_cast<long>(minutes) * 60);

    const ArConfigNodePtr verify(element, ArString(u"SSLVerifyClient"));
    ArString verifyText;
    ArConfig::getNodeText(verify.get(), verifyText);
    // Stays -1 when none of the three words matches; the block below is then skipped and clients
    // are not asked for a certificate.
    int mode = -1;
    if (ArConfig::isWord(verifyText, u"optional")) {
        // The client may send no certificate, but one that fails verification still ends the
        // handshake.
        mode = SSL_VERIFY_PEER;
    } else if (ArConfig::isWord(verifyText, u"required")) {
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    } else if (ArConfig::isWord(verifyText, u"optional_no_ca")) {
        mode = SSL_VERIFY_PEER;
        // The mode is the same as for "optional"; the difference is made in verifyClientCallback,
        // which reads this flag and lets a failed certificate pass.
        flags->acceptFailedOptional = true;
    }
    if (mode >= 0) {
        bool value = false;
        if (ArConfig::getAttributeBool(verify, ArString(u"log"), value) && value)
            flags->logClientCertificates = true;
        if (ArConfig::getAttributeBool(verify, ArString(u"writeCertToFile"), value) && value)
            flags->writeCertificatesToFile = true;
        SSL_CTX_set_verify(ctx, mode, &SSLSupport::verifyClientCallback);

        ArString certs;
        ArFileUtil::combinePath(arssl::executableFolder(), ArString(u"certs"), certs);
        // A failure here is logged and the context is still returned.
        if (SSL_CTX_load_verify_locations(ctx, nullptr, narrow(certs).c_str()) != 1) {
            ERR_clear_error();
            arssl::logText(arreport::EventKind::Error, 3, ArString(u"SSL_CTX_load_verify_locations() failed."));
        }
        const int depth =
            ArConfig::getChildInt(element, ArString(u"SSLVerifyDepth"), kDefaultVerifyDepth, INT_MIN, INT_MAX, true);
        // A negative value, such as -1, leaves the library's own depth limit in place.
        if (depth >= 0)
            SSL_CTX_set_verify_depth(ctx, depth);
    }
    return ctx;
}

void SSLSupport::readPassPhrase(const ArConfigNodePtr& phrase)
{
    // Wiped first because the decoding branch assigns only on success: an undecodable text leaves
    // the phrase empty instead of keeping an earlier one.
    wipePassPhrase();
    ArString text;
    ArConfig::getNodeText(phrase.get(), text);
    bool encrypted = false;
    ArConfig::getAttributeBool(phrase, ArString(u"encrypt"), encrypted);
    std::string bytes = narrow(text);
    if (!encrypted) {
        m_passPhrase.swap(bytes);
        return;
    }
    // With the attribute set, the text is Base64. If 8 bytes come out and the fourth is zero, n is
    // 3 and the phrase has three characters.
    int length = 0;
    std::unique_ptr<unsigned char[]> decoded = Base64(true).decode(bytes.c_str(), &length);
    if (decoded && length > 0) {
        // Up to the first zero byte, as a C text would be read.
        const size_t n = strnlen(reinterpret_cast<const char*>(decoded.get()), static_cast<size_t>(length));
        m_passPhrase.assign(reinterpret_cast<const char*>(decoded.get()), n);
        OPENSSL_cleanse(decoded.get(), static_cast<size_t>(length));
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

void SSLSupport::wipePassPhrase()
{
    // Overwriting has to precede clear(), which resets the length but need not touch the bytes.
    // OPENSSL_cleanse is used because a plain memset could be optimised away.
    OPENSSL_cleanse(m_passPhrase.data(), m_passPhrase.size());
    m_passPhrase.clear();
}

void SSLSupport::gcSessions()
{
    // Sessions go once their timeout has passed: with 300 seconds, one made at 1000 is dropped by
    // a run after 1300. This covers the library's caches of the server contexts; m_sessionCache is
    // not purged here.
    const long now = static_cast<long>(std::time(nullptr));
    ScopedMutexLock lock(&m_mutex);
    for (auto& [name, context] : m_serverContexts)
        if (AR_CHECK(context != nullptr))
            SSL_CTX_flush_sessions(context, now);
}

void SSLSupport::freeContext(ssl_ctx_st* context)
{
    if (!AR_CHECK(context != nullptr))
        return;
    // Before SSL_CTX_free, as the cache is keyed by the context's address, which may be handed out
    // again. Contexts in m_serverContexts do not come this way; the destructor frees them itself.
    if (m_sessionCache)
        m_sessionCache->removeContext(context);
    SSL_CTX_free(context);
}

const SSLSupport::ServerFlags* SSLSupport::serverFlags(const ssl_ctx_st* context)
{
    // The result belongs to the context and lives as long as it does; a context without flags,
    // such as the client one, gives null.
    if (!context)
        return nullptr;
    return static_cast<const ServerFlags*>(SSL_CTX_get_ex_data(context, flagsIndex()));
}

// ---- callbacks ----

int SSLSupport::verifyServerCallback(int preverified, x509_store_ctx_st* store)
{
    // OpenSSL calls this for the certificates of the chain, not once per handshake. An accepted
    // one passes through; for a rejected one the details are only traced and the 0 below ends the
    // handshake.
    if (preverified)
        return preverified;
    if (arssl::tracing()) {
        X509* cert = X509_STORE_CTX_get_current_cert(store);
        const int error = X509_STORE_CTX_get_error(store);
        arssl::trace(ArString(arFormatted, u"Certificate error at depth : %d", X509_STORE_CTX_get_error_depth(store)));
        arssl::trace(ArString(arFormatted, u"Issuer : %s", nameLine(cert, false).c_str()));
        arssl::trace(ArString(arFormatted, u"Subject : %s", nameLine(cert, true).c_str()));
        arssl::trace(ArString(arFormatted, u"Error (%d) : %s", error, X509_verify_cert_error_string(error)));
    }
    return 0;
}

int SSLSupport::verifyClientCallback(int preverified, x509_store_ctx_st* store)
{
    if (preverified) {
        if (arssl::tracing())
            arssl::trace(ArString(u"Client certificate verification succeeded."));
        return 1;
    }
    // The callback gets no user argument, so the way to the flags leads from the store to the
    // connection and on to its context.
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const ServerFlags* flags = ssl ? serverFlags(SSL_get_SSL_CTX(ssl)) : nullptr;
    // Default flags stand in when none are found, so the code below needs no null checks.
    const ServerFlags none;
    if (!flags)
        flags = &none;

    X509* cert = X509_STORE_CTX_get_current_cert(store);
    const int error = X509_STORE_CTX_get_error(store);
    const ArString text(arFormatted, u"SSL client authentication failed : err=%d (%s), subject=%s, issuer=%s, depth=%d",
                        error, X509_verify_cert_error_string(error), nameLine(cert, true).c_str(),
                        nameLine(cert, false).c_str(), X509_STORE_CTX_get_error_depth(store));
    if (flags->logClientCertificates)
        arssl::logText(arreport::EventKind::Information, 1, text);
    else if (arssl::tracing())
        arssl::trace(text);
    // Returning 0 stops verification and with it the handshake.
    if (!flags->acceptFailedOptional)
        return 0;
    arssl::logText(arreport::EventKind::Warning, 2, ArString(u"Client certificate verification failed but was optional."));
    // Verification goes on with the rest of the chain, so this may run again for the same client.
    // The error code in the store is not cleared.
    return 1;
}

int SSLSupport::passPhraseCallback(char* buffer, int size, int, void* data)
{
    const char* phrase = static_cast<const char*>(data);
    // The data pointer is null except while buildServerContext loads a key, so a request at
    // another time is answered as an empty phrase.
    const size_t length = phrase ? std::strlen(phrase) : 0;
    if (length == 0) {
        arssl::reportError(msgid::kEmptyPassPhrase, {});
        return 0;
    }
    // The terminating zero must fit too: with size 8 a phrase of 7 characters is copied and one of
    // 8 is refused, because a shortened phrase would be a wrong one.
    if (!buffer || size <= 0 || length >= static_cast<size_t>(size))
        return 0;
    std::memcpy(buffer, phrase, length + 1);
    // The length returned leaves out the terminating zero.
    return static_cast<int>(length);
}
