// SSLConnection: one TLS connection over one TCP socket.
//
// An ArConnection that owns a TLS object on a socket BIO and replaces the reads, writes, close
// and handshakes with TLS ones. Accepted connections (no host, port 0) run the server
// handshake, outgoing ones the client handshake with the host-name check and client session
// reuse. TLS sockets never join the completion port: their asynchronous reads and writes are
// driven by the readiness threads, which call the TLS steps below with the SSL lock held; the
// synchronous forms run on the caller's thread.
//
// Locks: every library call on the TLS object runs under the SSL lock (sslLock). The client
// session cache's mutex is taken inside it. Waits for readiness never hold it.
//
// Sessions: a session the library hands over during the handshake is held until the host
// check has passed and stored only when resumable; under TLS 1.2 a reused session is not
// stored again. A TLS 1.3 ticket arrives with the first read after the handshake and is stored
// then, replacing the cached one even on a resumed connection (tickets may be single-use).
//
// Want codes are the library's: 2 (wants read), 3 (wants write); 0 for none.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/net/ArConnection.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <string>

struct bio_st;
struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
class SSLAsyncIO;

class SSLConnection : public ArConnection {
public:
    // A synchronous call gives up once the library reported a want condition this many times
    // plus one.
    static constexpr int kRetryLimit = 10;

    // A server connection on `context`; a client connection to `host`:`port` on `context`.
    // Both make the TLS object (partial writes and moving write buffers allowed), no BIO yet.
    // When the library cannot make the object the connection is unusable: its handshake steps
    // fail with want code 0 and its reads and writes give 0.
    explicit SSLConnection(ssl_ctx_st* context);
    SSLConnection(ssl_ctx_st* context, const ArString& host, int port);
    // Frees the TLS object (and with it the BIO) and a session still held, then the base
    // closes the descriptor.
    ~SSLConnection() override;

    // One TLS shutdown under the SSL lock (the peer's reply is not awaited), then
    // ArConnection::close. A second call does nothing.
    void close() override;

    // ---- asynchronous requests ----
    // Raw areas are not offered for TLS: a failed check and false.
    bool readAsync(void* area, uint32_t length) override;
    bool writeAsync(const void* area, uint32_t length) override;
    // Buffered and gathered requests run through the readiness threads: a read waits for the
    // socket (or runs at once on the pool when the TLS object already holds input), a write
    // goes to the pool at once. A connection given to no companion refuses them: a failed
    // check and false, the records untouched.
    bool readAsync(ArBuffer& into) override;
    bool writeAsync(ArGatherBuffer& data) override;
    bool writeAsync(ArBuffer& data) override;
    // Every byte goes through the TLS object: no file ranges.
    bool canSendFile() const override { return false; }
    // TLS requests never go through the completion port: a failed check and false.
    bool issueRequest(ArIORequest& request) override;
    // True; nothing is attached.
    bool attachToCompletionPort(IoPort& port, uint32_t id) override;

    // ---- synchronous I/O (each library call under the SSL lock) ----
    // One TLS read of up to `length` bytes: the count; 0 at end of stream, on an error, on a
    // failed wait, or after kRetryLimit + 1 want conditions. Wants read: waits for input
    // without a time-out; wants write: trace "*** read want write ***", waits up to 1000 ms.
    int readSync(void* area, uint32_t length) override;
    // As above into the free space of `into`; a count moves its end.
    int readSync(ArBuffer& into) override;
    // Sends all `length` bytes: the length (trace "Sent %d bytes over SSL."); 0 on an error,
    // a failed wait or after kRetryLimit + 1 wants. Wants read: trace "*** write want read
    // ***" and a wait of up to 1000 ms. Wants write: waits without a time-out when
    // `blocking`, else a failed check and -1 (would block). An exception inside the library
    // call: trace "*** Unknown SSL exception (SSL_write) ***", a failed check and 0.
    int writeSync(const void* data, uint32_t length, bool blocking = true) override;
    // As above over each unsent segment in turn, each with its own want count; what was sent
    // is released from `data`. Non-blocking at wants-write: trace "Sent %d of %d bytes over
    // SSL." (sent, total) and -1. A segment whose count runs out gives 0.
    int writeSync(ArGatherBuffer& data, bool blocking = true) override;
    // As the raw form over begin..end of `data`, moving its begin by what was sent.
    int writeSync(ArBuffer& data, bool blocking = true) override;

    // ---- TLS ----
    bool isSecure() const override { return true; }
    // The handshake steps, under the SSL lock; `want` := the want code when the step must be
    // called again once the socket is ready that way (false, want 2 or 3), else 0. True when
    // the handshake is done. The forms without `want` are the same steps.
    bool doSSLAccept(int& want);
    bool doSSLConnect(int& want);
    bool doSSLAccept() override;
    bool doSSLConnect() override;
    // Not offered for TLS: a failed check and false.
    bool duplicateSocket(uint32_t processId, ArBuffer& out) override;

    // ---- TLS steps of the readiness threads; the caller holds the SSL lock ----
    // One TLS read into the free space of `into` (its end is not moved): the count; -1 when
    // the library wants read (read-wants-read set) or write (read-wants-write set, trace
    // "*** read want write ***"); 0 at end of stream and on every other error.
    int sslRead(ArBuffer& into);
    // Writes the unsent segments in order until done or the library wants read (trace
    // "*** write want read ***", write-wants-read set) or write (write-wants-write set); then
    // releases what was written from `data` and returns its count. Another error gives 0 at
    // once, nothing released. An empty buffer gives 0.
    int sslWriteGather(ArGatherBuffer& data);
    // Writes begin..end of `data`, moving its begin by each written count; stops at the want
    // conditions as above; another error gives 0; the bytes written (0 for an empty buffer).
    int sslWriteBuffer(ArBuffer& data);

    // The host check of client connections: 0 accepted, else an X.509 verification code.
    // A context that does not verify: 0. A host that names this machine
    // (ArNetUtil::isLocalHostName): the chain's result alone. An empty host or no peer
    // certificate: 50. A certificate that does not name the host (SSLHostName): 50, with the
    // trace "FQDN mismatch ( %s, %s )" (host, common name) when its common name was compared.
    // Otherwise the chain's result.
    static long postConnectionCheck(ssl_st* ssl, const std::string& host);
    // The wildcard rule of the host check (SSLHostName), ASCII case folded.
    static bool matchHostName(const char* name, const char* host);

    // Gives a client context what session reuse here needs: a client-side session cache that
    // the library itself keeps nothing in, and the new-session callback.
    static void prepareClientContext(ssl_ctx_st* context);

    // ---- state ----
    ArThreadOnlyMutex& sslLock() { return m_sslLock; }
    ssl_st* ssl() const { return m_ssl; }
    bool isServer() const { return m_host.isEmpty() && m_port == 0; }
    bool isHandshakeDone() const { return m_handshakeDone.load(std::memory_order_acquire); }
    const ArString& getHost() const { return m_host; }
    int getPort() const { return m_port; }
    // The owner's context, set by the socket engine when it takes the connection.
    const ArObjectPtr& getContext() const { return m_context; }
    void setContext(const ArObjectPtr& context) { m_context = context; }
    // The flags of the last TLS step (each cleared at the start of the step that sets it).
    bool writeWantsRead() const { return m_writeWantsRead; }
    bool writeWantsWrite() const { return m_writeWantsWrite; }
    bool readWantsWrite() const { return m_readWantsWrite; }
    bool readWantsRead() const { return m_readWantsRead; }

    // ---- the companion's records (SSLAsyncIO, SSLPollThread) ----
    // The companion the connection is attached to, its readiness thread's position (-1: none)
    // and whether it holds a slot there (under the companion's mutex).
    SSLAsyncIO* asyncIO() const { return m_asyncIO.load(std::memory_order_acquire); }
    void setAsyncIO(SSLAsyncIO* io) { m_asyncIO.store(io, std::memory_order_release); }
    int pollIndex() const { return m_pollIndex.load(std::memory_order_acquire); }
    void setPollIndex(int index) { m_pollIndex.store(index, std::memory_order_release); }
    bool slotTaken() const { return m_slotTaken; }
    void setSlotTaken(bool taken) { m_slotTaken = taken; }
    // A number no other connection of the process has had: names it in requests that may
    // outlive it.
    uint64_t uniqueId() const { return m_uniqueId; }
    // The entry in the readiness thread's table (-1: none) and the interest bits (1 read,
    // 2 write); the readiness thread's own.
    int eventIndex() const { return m_eventIndex; }
    void setEventIndex(int index) { m_eventIndex = index; }
    int interest() const { return m_interest.load(std::memory_order_acquire); }
    void addInterest(int bits) { m_interest.fetch_or(bits); }
    void removeInterest(int bits) { m_interest.fetch_and(~bits); }

private:
    // Writes `length` bytes as far as the TLS object takes them and answers how many it took;
    // a want sets its flag and ends early, any other error sets `failed`.
    uint32_t writeAsTaken(const uint8_t* base, uint32_t length, bool& failed);
    void construct(ssl_ctx_st* context);
    // Step 1 of both handshakes: the start time, the socket BIO; false when it cannot be made.
    bool attachBio();
    // Up to two handshake calls (accept or connect): 1 done, 0 failed, 2 the call gave 0 (a
    // failure that is not logged), -1 must wait (`want` set); `error` := the library's error
    // code of the last call.
    int handshakeCalls(bool accepting, int& want, int& error);
    // The client-certificate line and DER dump of a finished server handshake.
    void noteClientCertificate();
    // Step 4 of the client handshake: stores the session when it should be.
    void storeSession();
    // One SSL_write under the SSL lock; `error` := the library's error code.
    int writeOnce(const uint8_t* data, int length, int& error, int exceptionLine);
    // The raw form's loop over one area, `sent` counting what went out. `exceptionLine` is
    // the line the exception report names.
    int writeArea(const uint8_t* data, uint32_t length, bool blocking, uint32_t& sent, int exceptionLine);
    static int newSessionCallback(ssl_st* ssl, ssl_session_st* session);

    bool m_writeWantsRead = false;
    bool m_writeWantsWrite = false;
    bool m_readWantsWrite = false;
    bool m_readWantsRead = false;
    ArObjectPtr m_context;
    bio_st* m_bio = nullptr;
    ssl_st* m_ssl = nullptr;
    ArThreadOnlyMutex m_sslLock;
    const int m_retryLimit = kRetryLimit;
    std::atomic<bool> m_handshakeDone{false};
    const ArString m_host;
    const int m_port = 0;
    double m_handshakeStart = 0.0;
    // A session handed over during the client handshake, until step 4 (under the SSL lock).
    ssl_session_st* m_heldSession = nullptr;
    std::atomic<bool> m_closed{false};
    std::atomic<SSLAsyncIO*> m_asyncIO{nullptr};
    const uint64_t m_uniqueId;
    std::atomic<int> m_pollIndex{-1};
    bool m_slotTaken = false; // guarded by the companion's mutex
    int m_eventIndex = -1;
    std::atomic<int> m_interest{0};
};
