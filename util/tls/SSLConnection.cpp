/*
 * Carries a TLS session over a connection's socket, with one mutex guarding the TLS object while
 * waits for readiness happen outside it. Construction makes the TLS object; the first handshake
 * step attaches the socket BIO, and later steps continue from there until the done flag is
 * published. Synchronous calls loop over want conditions on the caller's thread, whereas
 * asynchronous ones fill a request record and pass it to the companion. A client's session is held
 * aside during the handshake and can reach the cache after the host check, from the handshake's
 * end or later through the library's callback.
 */
#include "util/tls/SSLConnection.h"

#include "util/core/ArFileUtil.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/core/TypeConvertor.h"
#include "util/net/ArNetUtil.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLAsyncIO.h"
#include "util/tls/SSLHostName.h"
#include "util/tls/SSLLibrary.h"
#include "util/tls/SSLSessionCache.h"
#include "util/tls/SSLSupport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The connection behind a TLS object, for the new-session callback.
int connectionIndex()
{
    // The static reserves the slot once per process, on first use. construct stores through this
    // index and newSessionCallback reads through it, so both must get the same number.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bool isWant(int error)
{
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

double elapsedMilliseconds(double start)
{
    return (ArTime::now().seconds() - start) * 1000.0;
}

// Parameters after the fourth are dropped. The collected pointers refer to strings of the caller's
// initializer list, which live until this call returns.
void logEvent(uint32_t id, std::initializer_list<ArString> params)
{
    const char16_t* texts[4] = {};
    int count = 0;
    for (const ArString& p : params)
        if (count < 4)
            texts[count++] = p.c_str();
    arreport::event(arreport::EventKind::Error, arssl::kCategory, id, 3, texts, count);
}

// A name longer than the buffer is cut to fit its 1024 bytes, terminator included; a failed
// conversion gives an empty string.
std::string nameLine(X509_NAME* name)
{
    char text[1024];
    return X509_NAME_oneline(name, text, sizeof text) ? std::string(text) : std::string();
}

} // namespace

// ---- construction ----

namespace {
// The atomic increment gives connections built at the same moment on different threads different
// numbers.
std::atomic<uint64_t> g_nextUniqueId{1};
}

SSLConnection::SSLConnection(ssl_ctx_st* context) : ArConnection(2), m_uniqueId(g_nextUniqueId.fetch_add(1))
{
    construct(context);
}

SSLConnection::SSLConnection(ssl_ctx_st* context, const ArString& host, int port)
    : ArConnection(2), m_host(host), m_port(port), m_uniqueId(g_nextUniqueId.fetch_add(1))
{
    construct(context);
}

void SSLConnection::construct(ssl_ctx_st* context)
{
    arssl::initLibrary();
    m_ssl = context ? SSL_new(context) : nullptr;
    if (m_ssl) {
        // After a want, a write may be repeated from another address, and SSL_write may report
        // fewer bytes than asked. The write loops below rely on the second: they advance by the
        // returned count and call again.
        SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_ex_data(m_ssl, connectionIndex(), this);
    }
    ERR_clear_error();
}

SSLConnection::~SSLConnection()
{
    // A connection deleted without ever being added (a failed handshake) still holds its
    // readiness slot.
    if (SSLAsyncIO* io = asyncIO())
        io->removeConnection(this);
    ScopedMutexLock lock(&m_sslLock);
    if (m_ssl)
        SSL_free(m_ssl);
    m_ssl = nullptr;
    m_bio = nullptr;
    // A handshake that stopped part-way can leave a session that no later step took over.
    if (m_heldSession)
        SSL_SESSION_free(m_heldSession);
    m_heldSession = nullptr;
}

void SSLConnection::close()
{
    // The exchange lets exactly one caller through, even when two threads close at the same time.
    if (m_closed.exchange(true))
        return;
    // A request waiting for readiness would otherwise never end: the readiness thread drops
    // the registration and fails what waited.
    SSLAsyncIO* io = asyncIO();
    if (io && isHandshakeDone())
        io->cancelWaits(this);
    {
        ScopedMutexLock lock(&m_sslLock);
        if (m_ssl) {
            // SSL_shutdown can fail and queue errors on this thread. Clearing before and after
            // keeps stale entries out of this call and its own entries out of later SSL_get_error
            // results.
            ERR_clear_error();
            SSL_shutdown(m_ssl);
            ERR_clear_error();
        }
    }
    ArConnection::close();
}

// ---- asynchronous requests ----

bool SSLConnection::readAsync(void*, uint32_t)
{
    AR_CHECK_FAILED();
    return false;
}

bool SSLConnection::writeAsync(const void*, uint32_t)
{
    AR_CHECK_FAILED();
    return false;
}

bool SSLConnection::readAsync(ArBuffer& into)
{
    SSLAsyncIO* io = asyncIO();
    if (!io) {
        AR_CHECK_FAILED();
        return false;
    }
    ArIORequest& r = readRequest();
    r.m_buffer = into;
    // The flag is stored after the buffer is in place, with release order, so a thread that sees
    // the flag with an acquire load also sees the buffer.
    r.m_readPending.store(1, std::memory_order_release);
    bool buffered = false;
    {
        ScopedMutexLock lock(&m_sslLock);
        // SSL_has_pending also counts bytes taken from the socket but not yet decrypted, which
        // SSL_pending would leave out.
        buffered = m_ssl && SSL_has_pending(m_ssl) == 1;
    }
    // Input the TLS object already took from the socket would never make it readable again.
    return buffered ? io->kickRead(this) : io->waitReadable(this);
}

bool SSLConnection::writeAsync(ArGatherBuffer& data)
{
    SSLAsyncIO* io = asyncIO();
    if (!io) {
        AR_CHECK_FAILED();
        return false;
    }
    ArIORequest& r = writeRequest();
    // The gather list, the file range and the plain buffer share one record, so the forms not used
    // by this request are cleared. Otherwise leftovers of an earlier write could be taken for part
    // of this one.
    r.m_gather.reset();
    r.m_gather.transfer(data);
    r.m_range.clear();
    r.m_buffer.reset();
    r.m_writePending.store(1, std::memory_order_release);
    // The byte count is set before the kick, because a pool thread may start on the request before
    // kickWrite returns.
    setPendingWriteBytes(r.m_gather.total());
    return io->kickWrite(this);
}

bool SSLConnection::writeAsync(ArBuffer& data)
{
    SSLAsyncIO* io = asyncIO();
    if (!io) {
        AR_CHECK_FAILED();
        return false;
    }
    ArIORequest& r = writeRequest();
    r.m_gather.reset();
    r.m_range.clear();
    // The counterpart of the gathered form: here the gather list stays empty and the buffer holds
    // the data.
    r.m_buffer = data;
    r.m_writePending.store(1, std::memory_order_release);
    setPendingWriteBytes(r.m_buffer.length());
    return io->kickWrite(this);
}

bool SSLConnection::issueRequest(ArIORequest&)
{
    AR_CHECK_FAILED();
    return false;
}

bool SSLConnection::attachToCompletionPort(IoPort&, uint32_t)
{
    return true;
}

bool SSLConnection::duplicateSocket(uint32_t, ArBuffer&)
{
    AR_CHECK_FAILED();
    return false;
}

// ---- synchronous I/O ----

int SSLConnection::readSync(void* area, uint32_t length)
{
    const int n = typeconvertor::toInt32(static_cast<int64_t>(length));
    int wants = 0;
    for (;;) {
        int result = 0;
        // The preset error is not a want code, and SSL_get_error replaces it when the read gives
        // no bytes. That call has to follow SSL_read on the same thread, since it looks at the
        // thread's error queue, and under the same lock, since it looks at the object's state.
        int error = SSL_ERROR_SSL;
        {
            ScopedMutexLock lock(&m_sslLock);
            if (!m_ssl)
                return 0;
            ERR_clear_error();
            result = SSL_read(m_ssl, area, n);
            if (result <= 0)
                error = SSL_get_error(m_ssl, result);
        }
        if (result > 0)
            return result;
        // With a limit of 10, the first ten wants lead to a wait and the eleventh returns 0
        // without one.
        if (!isWant(error) || ++wants > m_retryLimit)
            return 0;
        if (error == SSL_ERROR_WANT_READ) {
            // The lock is already released here, so a writer on another thread can go on while
            // this one waits. A negative answer ends the read; otherwise the loop calls SSL_read
            // again.
            if (waitReadable(-1) < 0)
                return 0;
        } else {
            if (arssl::tracing())
                arssl::trace(ArString(u"*** read want write ***"));
            if (waitWritable(1000) < 0)
                return 0;
        }
    }
}

int SSLConnection::readSync(ArBuffer& into)
{
    const int n = readSync(into.endPtr(), into.freeSpace());
    // A zero result leaves the buffer's end where it was, so nothing half-read becomes visible.
    if (n > 0)
        into.addEnd(static_cast<uint32_t>(n));
    return n;
}

int SSLConnection::writeOnce(const uint8_t* data, int length, int& error, int exceptionLine)
{
    int result = 0;
    // The preset covers a connection without a TLS object: writeArea sees a result of 0 with an
    // error that is not a want, and gives up instead of waiting.
    error = SSL_ERROR_SSL;
    try {
        ScopedMutexLock lock(&m_sslLock);
        if (!m_ssl)
            return 0;
        ERR_clear_error();
        result = SSL_write(m_ssl, data, length);
        if (result <= 0)
            error = SSL_get_error(m_ssl, result);
    } catch (...) {
        // The lock guard lives inside the try block, so unwinding has released the SSL lock by the
        // time this handler runs.
        if (arssl::tracing())
            arssl::trace(ArString(u"*** Unknown SSL exception (SSL_write) ***"));
        ::arCheckFailed(__FILE__, exceptionLine);
        error = SSL_ERROR_SSL;
        return 0;
    }
    return result;
}

// Answers 1 when the whole area went out, 0 on failure and -1 when a non-blocking call would have
// to wait; `sent` is valid in all three cases. For 100 bytes of which the library takes 60 before
// wanting write, a non-blocking call leaves `sent` at 60 and returns -1. A length of 0 skips the
// loop and gives 1.
int SSLConnection::writeArea(const uint8_t* data, uint32_t length, bool blocking, uint32_t& sent, int exceptionLine)
{
    int wants = 0;
    while (sent < length) {
        int error = 0;
        const int result =
            writeOnce(data + sent, typeconvertor::toInt32(static_cast<int64_t>(length - sent)), error, exceptionLine);
        if (result > 0) {
            // Progress does not reset `wants`, so the limit covers the whole area and not a single
            // stall.
            sent += static_cast<uint32_t>(result);
            continue;
        }
        if (error == SSL_ERROR_WANT_READ) {
            if (arssl::tracing())
                arssl::trace(ArString(u"*** write want read ***"));
            // TLS may need input from the peer before it can send. This bounded wait applies to
            // non-blocking calls too; `blocking` decides the wants-write case alone.
            if (++wants > m_retryLimit || waitReadable(1000) < 0)
                return 0;
            continue;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            if (!blocking)
                return -1;
            if (++wants > m_retryLimit || waitWritable(-1) < 0)
                return 0;
            continue;
        }
        return 0;
    }
    return 1;
}

int SSLConnection::writeSync(const void* data, uint32_t length, bool blocking)
{
    uint32_t sent = 0;
    const int result = writeArea(static_cast<const uint8_t*>(data), length, blocking, sent, __LINE__);
    if (result < 0) {
        AR_CHECK_FAILED();
        return -1;
    }
    if (result == 0)
        return 0;
    if (arssl::tracing())
        arssl::trace(ArString(arFormatted, u"Sent %d bytes over SSL.", static_cast<int>(sent)));
    return static_cast<int>(sent);
}

int SSLConnection::writeSync(ArBuffer& data, bool blocking)
{
    const uint32_t length = data.length();
    uint32_t sent = 0;
    const int result = writeArea(data.beginPtr(), length, blocking, sent, __LINE__);
    // The begin moves before the result is looked at, so after a failure or a would-block the
    // buffer holds just the unsent rest.
    data.addBegin(sent);
    if (result < 0) {
        AR_CHECK_FAILED();
        return -1;
    }
    if (result == 0)
        return 0;
    AR_CHECK(sent == length);
    if (arssl::tracing())
        arssl::trace(ArString(arFormatted, u"Sent %d bytes over SSL.", static_cast<int>(sent)));
    return static_cast<int>(sent);
}

int SSLConnection::writeSync(ArGatherBuffer& data, bool blocking)
{
    const uint32_t total = data.total();
    uint32_t sent = 0;
    for (uint32_t i = data.first(); i < data.last(); ++i) {
        const iovec& segment = data.segments()[i];
        // `done` starts afresh for each segment because writeArea uses it as an offset into that
        // segment, while `sent` sums over them. With segments of 100 and 50 bytes and a block
        // after 20 of the second, `sent` is 120 and that much is consumed before -1 is returned.
        uint32_t done = 0;
        const int result = writeArea(static_cast<const uint8_t*>(segment.iov_base),
                                     static_cast<uint32_t>(segment.iov_len), blocking, done, __LINE__);
        sent += done;
        if (result < 0) {
            if (arssl::tracing())
                arssl::trace(ArString(arFormatted, u"Sent %d of %d bytes over SSL.", static_cast<int>(sent),
                                      static_cast<int>(total)));
            // Consuming happens on the ways out, not between segments, so the list is not changed
            // while the loop still walks it.
            data.consume(sent);
            return -1;
        }
        if (result == 0) {
            data.consume(sent);
            return 0;
        }
    }
    AR_CHECK(sent == total);
    data.consume(sent);
    return static_cast<int>(sent);
}

// ---- TLS steps ----

int SSLConnection::sslRead(ArBuffer& into)
{
    // Both flags are cleared first, so after the call they describe this step and not an earlier
    // one.
    m_readWantsRead = false;
    m_readWantsWrite = false;
    if (!m_ssl)
        return 0;
    ERR_clear_error();
    const int result = SSL_read(m_ssl, into.endPtr(), typeconvertor::toInt32(into.freeSpace()));
    if (result > 0)
        return result;
    const int error = SSL_get_error(m_ssl, result);
    // A want gives -1 and sets one flag, which tells the caller the direction to wait for. It must
    // stay distinct from 0, which stands for end of stream or failure.
    if (error == SSL_ERROR_WANT_READ) {
        m_readWantsRead = true;
        return -1;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
        if (arssl::tracing())
            arssl::trace(ArString(u"*** read want write ***"));
        m_readWantsWrite = true;
        return -1;
    }
    return 0;
}

// Needs a TLS object and the SSL lock, both seen to by the callers. A short count with `failed`
// false means that a want flag was set: if 30 of 80 bytes are taken before the library wants
// write, the result is 30 and write-wants-write is true. `failed` is assigned before anything
// else, so callers may pass it uninitialised.
uint32_t SSLConnection::writeAsTaken(const uint8_t* base, uint32_t length, bool& failed)
{
    failed = false;
    uint32_t done = 0;
    while (done < length) {
        ERR_clear_error();
        const int result = SSL_write(m_ssl, base + done, typeconvertor::toInt32(length - done));
        if (result > 0) {
            done += static_cast<uint32_t>(result);
            continue;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_READ) {
            if (arssl::tracing())
                arssl::trace(ArString(u"*** write want read ***"));
            m_writeWantsRead = true;
        } else if (error == SSL_ERROR_WANT_WRITE) {
            m_writeWantsWrite = true;
        } else {
            failed = true;
        }
        break;
    }
    return done;
}

int SSLConnection::sslWriteGather(ArGatherBuffer& data)
{
    m_writeWantsRead = false;
    m_writeWantsWrite = false;
    if (!m_ssl || data.total() == 0)
        return 0;
    uint32_t written = 0;
    for (uint32_t i = data.first(); i < data.last(); ++i) {
        const iovec& segment = data.segments()[i];
        const uint32_t length = static_cast<uint32_t>(segment.iov_len);
        bool failed;
        const uint32_t done = writeAsTaken(static_cast<const uint8_t*>(segment.iov_base), length, failed);
        // Leaves before the consume below, so bytes of earlier segments that did go out are not
        // released from the list on this path.
        if (failed)
            return 0;
        written += done;
        if (!AR_CHECK(written <= data.total()))
            return 0;
        // A short segment means the library has to wait. Going on to the next one would put its
        // bytes on the stream ahead of the rest of this one.
        if (done < length)
            break;
    }
    data.consume(written);
    // The result is also 0 when the library wants something before taking the first byte; the want
    // flags then tell this from a failure, which leaves both false.
    return static_cast<int>(written);
}

int SSLConnection::sslWriteBuffer(ArBuffer& data)
{
    m_writeWantsRead = false;
    m_writeWantsWrite = false;
    if (!m_ssl)
        return 0;
    bool failed;
    const uint32_t written = writeAsTaken(data.beginPtr(), data.length(), failed);
    // Unlike the gathered form, this releases the bytes already taken even when the step then
    // fails.
    data.addBegin(written);
    return failed ? 0 : static_cast<int>(written);
}

// ---- handshakes ----

bool SSLConnection::attachBio()
{
    m_handshakeStart = ArTime::now().seconds();
    // BIO_NOCLOSE leaves the descriptor to the connection, so freeing the TLS object does not
    // close the socket.
    m_bio = BIO_new_socket(getSocket(), BIO_NOCLOSE);
    if (!m_bio)
        return false;
    // One BIO serves both directions. The TLS object takes over the reference, so m_bio is
    // afterwards a plain pointer that must not be freed on its own.
    SSL_set_bio(m_ssl, m_bio, m_bio);
    return true;
}

int SSLConnection::handshakeCalls(bool accepting, int& want, int& error)
{
    // The first want is met with an immediate second call, which may find that the peer's bytes
    // have come in meanwhile. Two wants to read in a row give -1 with `want` 2, and the caller
    // then waits for the socket. `error` is left untouched when the library answers 0.
    for (int call = 0; call < 2; ++call) {
        ERR_clear_error();
        const int result = accepting ? SSL_accept(m_ssl) : SSL_connect(m_ssl);
        if (result > 0)
            return 1;
        if (result == 0)
            return 2;
        error = SSL_get_error(m_ssl, result);
        if (!isWant(error))
            return 0;
        if (call == 1) {
            want = error;
            return -1;
        }
    }
    return 0;
}

bool SSLConnection::doSSLAccept()
{
    int want = 0;
    return doSSLAccept(want);
}

bool SSLConnection::doSSLConnect()
{
    int want = 0;
    return doSSLConnect(want);
}

bool SSLConnection::doSSLAccept(int& want)
{
    want = 0;
    ScopedMutexLock lock(&m_sslLock);
    if (!m_ssl)
        return false;
    // A missing BIO marks the first step. Later steps skip this block and continue the handshake
    // already under way, keeping its original start time.
    if (!m_bio) {
        if (arssl::tracing())
            arssl::trace(ArString(arFormatted, u"SSLConnection::doSSLAccept() | m_sock=%lld",
                                  static_cast<long long>(getSocket())));
        if (!attachBio())
            return false;
        SSL_set_accept_state(m_ssl);
    }
    int error = 0;
    const int done = handshakeCalls(true, want, error);
    if (done < 0 || done == 2)
        return false;
    if (done == 0) {
        const std::string text = arssl::takeErrorText();
        // A peer that simply goes away can fail the handshake without queueing a library error;
        // the text is then empty and no event is written.
        if (!text.empty())
            logEvent(msgid::kServerHandshakeFailed,
                     {ArString(arFormatted, u"(err=%d, ip=%S) : %s", error, getPeerAddressText().c_str(),
                               text.c_str())});
        return false;
    }
    if (arssl::tracing())
        arssl::trace(ArString(arFormatted, u"SSL_accept took %.3f msec.", elapsedMilliseconds(m_handshakeStart)));
    // The release store pairs with the acquire load in isHandshakeDone, so a thread that sees true
    // also sees what the handshake wrote before it.
    m_handshakeDone.store(true, std::memory_order_release);
    noteClientCertificate();
    return true;
}

void SSLConnection::noteClientCertificate()
{
    const SSLSupport::ServerFlags* flags = SSLSupport::serverFlags(SSL_get_SSL_CTX(m_ssl));
    if (!flags || !flags->logClientCertificates)
        return;
    // This call returns a counted reference, which the X509_free at the end gives back. Null means
    // that the client sent no certificate, and there is nothing to note.
    X509* cert = SSL_get1_peer_certificate(m_ssl);
    if (!cert)
        return;
    const std::string subject = nameLine(X509_get_subject_name(cert));
    const std::string issuer = nameLine(X509_get_issuer_name(cert));
    arssl::logText(arreport::EventKind::Information, 1,
                   ArString(arFormatted, u"SSL client certificate received : subject=%s, issuer=%s", subject.c_str(),
                            issuer.c_str()));
    if (flags->writeCertificatesToFile) {
        const ArString name(arFormatted, u"client_cert_%S.der", arssl::addressText(this).c_str());
        ArString path;
        ArFileUtil::combinePath(arssl::executableFolder(), name, path);
        int failure = 0;
        FILE* file = std::fopen(path.toUTF8().c_str(), "wbe");
        if (!file) {
            failure = errno;
        } else {
            // The write can fail without errno being set; EIO then stands in, so that the failure
            // is not mistaken for success.
            if (i2d_X509_fp(file, cert) != 1)
                failure = errno ? errno : EIO;
            // Buffered bytes may reach the disk only at the close, so its result counts too, but
            // an earlier failure keeps its own code.
            if (std::fclose(file) != 0 && failure == 0)
                failure = errno;
        }
        if (failure != 0) {
            char text[1024];
            // This is the GNU form of strerror_r: it returns the message, which need not be in
            // `text`, so the returned pointer is the one to print.
            const char* message = strerror_r(failure, text, sizeof text);
            arssl::logText(arreport::EventKind::Error, 3,
                           ArString(arFormatted, u"Failed to write client certificate : err=%s", message));
        }
        ERR_clear_error();
    }
    X509_free(cert);
}

bool SSLConnection::doSSLConnect(int& want)
{
    want = 0;
    ScopedMutexLock lock(&m_sslLock);
    if (!m_ssl)
        return false;
    SSLSupport* support = SSLSupport::instance();
    SSLSessionCache* cache = support ? support->getSessionCache() : nullptr;
    if (!m_bio) {
        if (!attachBio())
            return false;
        SSL_set_connect_state(m_ssl);
        // A cached session has to be set before the first SSL_connect, because the client offers
        // it in its opening message.
        if (cache && cache->resumeSession(SSL_get_SSL_CTX(m_ssl), m_host, m_port, m_ssl) && arssl::tracing())
            arssl::trace(ArString(arFormatted, u"Retrieved session %S from cache.",
                                  arssl::addressText(SSL_get_session(m_ssl)).c_str()));
    }
    int error = 0;
    const int done = handshakeCalls(false, want, error);
    // A session already held stays in place on this return; a later step or the destructor deals
    // with it.
    if (done < 0 || done == 2)
        return false;
    const ArString portText(arFormatted, u"%d", m_port);
    if (done == 0) {
        const std::string text = arssl::takeErrorText();
        if (!text.empty())
            logEvent(msgid::kClientHandshakeFailed,
                     {m_host, portText,
                      ArString(arFormatted, u"(err=%d, ip=%S) : %s", error, getPeerAddressText().c_str(),
                               text.c_str())});
        return false;
    }
    if (arssl::tracing())
        arssl::trace(ArString(arFormatted, u"SSL_connect took %.3f msec.", elapsedMilliseconds(m_handshakeStart)));
    // The check comes before the session is stored and before the done flag is set. A connection
    // whose peer does not match the host therefore neither fills the cache nor counts as finished.
    if (postConnectionCheck(m_ssl, std::string(m_host.toUTF8().c_str())) != 0) {
        logEvent(msgid::kClientHandshakeFailed, {m_host, portText, ArString(u"Post check failed.")});
        if (m_heldSession)
            SSL_SESSION_free(m_heldSession);
        m_heldSession = nullptr;
        return false;
    }
    if (cache)
        storeSession();
    // storeSession takes the held session over on some paths and leaves it on others, such as a
    // reused TLS 1.2 session. Whatever remains, also when there is no cache, is released here.
    if (m_heldSession)
        SSL_SESSION_free(m_heldSession);
    m_heldSession = nullptr;
    m_handshakeDone.store(true, std::memory_order_release);
    return true;
}

void SSLConnection::storeSession()
{
    SSLSupport* support = SSLSupport::instance();
    SSLSessionCache* cache = support ? support->getSessionCache() : nullptr;
    if (!cache)
        return;
    if (SSL_session_reused(m_ssl)) {
        if (arssl::tracing())
            arssl::trace(ArString(arFormatted, u"Reused SSL session %S",
                                  arssl::addressText(SSL_get_session(m_ssl)).c_str()));
        // A 1.3 ticket that came with the handshake is still worth keeping.
        if (SSL_version(m_ssl) < TLS1_3_VERSION)
            return;
    }
    // The reference moves into a local variable and the member is cleared, so doSSLConnect cannot
    // free it a second time. From here it goes either to the cache or to SSL_SESSION_free.
    SSL_SESSION* session = m_heldSession;
    m_heldSession = nullptr;
    // Under 1.3 a session without a ticket never resumes; under 1.2 the handshake's own
    // session is the one to keep.
    if (!session && SSL_version(m_ssl) < TLS1_3_VERSION && !SSL_session_reused(m_ssl))
        session = SSL_get1_session(m_ssl);
    if (!session)
        return;
    if (SSL_SESSION_is_resumable(session))
        cache->addSession(SSL_get_SSL_CTX(m_ssl), m_host, m_port, session);
    else
        SSL_SESSION_free(session);
}

// The answer decides who owns `session`: 1 keeps the reference the library passed in, 0 lets the
// library release it. A path that stores the pointer must therefore return 1.
int SSLConnection::newSessionCallback(ssl_st* ssl, ssl_session_st* session)
{
    auto* self = static_cast<SSLConnection*>(SSL_get_ex_data(ssl, connectionIndex()));
    if (!self || self->isServer())
        return 0;
    // Runs inside a library call on this connection, so its SSL lock is held.
    if (!self->isHandshakeDone()) {
        // The library may hand over several sessions in one handshake, as TLS 1.3 servers often
        // send more than one ticket; the latest replaces the one held before.
        if (self->m_heldSession)
            SSL_SESSION_free(self->m_heldSession);
        self->m_heldSession = session;
        return 1;
    }
    SSLSupport* support = SSLSupport::instance();
    SSLSessionCache* cache = support ? support->getSessionCache() : nullptr;
    if (!cache || !SSL_SESSION_is_resumable(session))
        return 0;
    cache->addSession(SSL_get_SSL_CTX(ssl), self->m_host, self->m_port, session);
    return 1;
}

void SSLConnection::prepareClientContext(ssl_ctx_st* context)
{
    if (!context)
        return;
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Without this callback m_heldSession would stay null, and storeSession could fall back on the
    // connection's own session only below TLS 1.3.
    SSL_CTX_sess_set_new_cb(context, &SSLConnection::newSessionCallback);
}

// ---- host check ----

long SSLConnection::postConnectionCheck(ssl_st* ssl, const std::string& host)
{
    if (!ssl)
        return X509_V_ERR_APPLICATION_VERIFICATION;
    // With verification off the context asks for no proof of identity, so this comes ahead of the
    // host and certificate tests and even an empty host gives 0.
    if (SSL_get_verify_mode(ssl) == SSL_VERIFY_NONE)
        return X509_V_OK;
    if (ArNetUtil::isLocalHostName(ArString(host.c_str())))
        return SSL_get_verify_result(ssl);
    if (host.empty())
        return X509_V_ERR_APPLICATION_VERIFICATION;
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return X509_V_ERR_APPLICATION_VERIFICATION;
    const arssl::HostNameCheck check = arssl::checkCertificateHost(cert, host);
    X509_free(cert);
    if (!check.accepted) {
        if (check.commonNameRead && arssl::tracing())
            arssl::trace(
                ArString(arFormatted, u"FQDN mismatch ( %s, %s )", host.c_str(), check.commonName.c_str()));
        return X509_V_ERR_APPLICATION_VERIFICATION;
    }
    // A matching name does not override the chain's verdict. If the handshake was allowed to go on
    // with an expired certificate, the result is still 10, and doSSLConnect treats a nonzero code
    // as a failure.
    return SSL_get_verify_result(ssl);
}

bool SSLConnection::matchHostName(const char* name, const char* host)
{
    // A null name or host counts as no match, and the rule itself is then not called.
    return name && host && arssl::matchHostName(name, host);
}

