// SSLSessionCache: the TLS sessions of outgoing connections, so that the next connection to the
// same server resumes instead of running a full handshake.
//
// Per client context, one entry per "host:port" key (host letters compared with ASCII case
// folded). The cache owns every session it holds. One mutex guards everything; every
// operation holds it for its whole run. Server-side sessions stay in the library's own
// per-context caches.
#pragma once

#include "util/core/ArString.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/tls/SSLLibrary.h"

#include <map>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

class SSLSessionCache {
public:
    // Empty; the last purge time is now.
    SSLSessionCache();
    // A cache that still holds entries is a failed check; they are freed all the same.
    virtual ~SSLSessionCache();
    SSLSessionCache(const SSLSessionCache&) = delete;
    SSLSessionCache& operator=(const SSLSessionCache&) = delete;

    // The session cached for (context, host:port) is set on `connection` and its last use
    // becomes now: true. None: false, nothing changes. The caller holds the connection's lock.
    bool resumeSession(ssl_ctx_st* context, const ArString& host, int port, ssl_st* connection);

    // Takes ownership of `session` (from SSL_get1_session). A new key gets an entry used now
    // (trace "Add new SSL session to cache : %p"); an existing one frees its old session and
    // keeps its last use (trace "Replacing session %p with %p").
    void addSession(ssl_ctx_st* context, const ArString& host, int port, ssl_session_st* session);

    // Frees every entry of `context`: true; false when it has none. Called before the context
    // is freed.
    bool removeContext(ssl_ctx_st* context);

    // Frees every entry not used since the previous purge (trace "GC'ing session %p"), drops
    // emptied contexts, and makes now the last purge time.
    void purge();

    // Entries of every context.
    size_t size() const;

private:
    struct Entry {
        ssl_session_st* session;
        double lastUse;
    };
    using HostMap = std::map<ArString, Entry, arssl::AsciiFoldLessWide>;

    static ArString keyOf(const ArString& host, int port);
    static void freeEntries(HostMap& hosts);

    std::map<ssl_ctx_st*, HostMap> m_contexts;
    mutable ArThreadOnlyMutex m_mutex;
    double m_lastPurge;
};
