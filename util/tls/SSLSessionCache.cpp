/*
 * Keeps client sessions in a two-level map, context first and then host and port, and hands them
 * to new connections. addSession fills it, resumeSession reads it and refreshes the last use, and
 * purge drops what has gone unused. Contexts serve only as map keys here and are never
 * dereferenced.
 */
#include "util/tls/SSLSessionCache.h"

#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/thread/ScopedMutexLock.h"

#include <openssl/ssl.h>

// With the cache made at 100 and an entry added at 110, a purge at 200 keeps it (110 is not below
// 100); without a use in between, the next purge frees it (110 < 200).
SSLSessionCache::SSLSessionCache() : m_lastPurge(ArTime::now().seconds()) {}

SSLSessionCache::~SSLSessionCache()
{
    // No lock is taken, so no other thread may still use the cache.
    AR_CHECK(m_contexts.empty());
    for (auto& [context, hosts] : m_contexts)
        freeEntries(hosts);
}

ArString SSLSessionCache::keyOf(const ArString& host, int port)
{
    return host + ArString(u":") + ArString::fromInt(port);
}

void SSLSessionCache::freeEntries(HostMap& hosts)
{
    for (auto& [key, entry] : hosts)
        SSL_SESSION_free(entry.session);
    hosts.clear();
}

bool SSLSessionCache::resumeSession(ssl_ctx_st* context, const ArString& host, int port, ssl_st* connection)
{
    const ArString key = keyOf(host, port);
    ScopedMutexLock lock(&m_mutex);
    const auto c = m_contexts.find(context);
    if (c == m_contexts.end())
        return false;
    const auto e = c->second.find(key);
    if (e == c->second.end() || !e->second.session)
        return false;
    e->second.lastUse = ArTime::now().seconds();
    // SSL_set_session takes its own reference, so a later purge or replacement does not pull the
    // session from under the connection.
    SSL_set_session(connection, e->second.session);
    return true;
}

void SSLSessionCache::addSession(ssl_ctx_st* context, const ArString& host, int port, ssl_session_st* session)
{
    const ArString key = keyOf(host, port);
    ScopedMutexLock lock(&m_mutex);
    HostMap& hosts = m_contexts[context];
    const auto e = hosts.find(key);
    if (e == hosts.end()) {
        if (arssl::tracing())
            arssl::trace(ArString(u"Add new SSL session to cache : ") + arssl::addressText(session));
        hosts.emplace(key, Entry{session, ArTime::now().seconds()});
        return;
    }
    if (arssl::tracing())
        arssl::trace(ArString(u"Replacing session ") + arssl::addressText(e->second.session) + ArString(u" with ") +
                     arssl::addressText(session));
    if (e->second.session != session)
        SSL_SESSION_free(e->second.session);
    e->second.session = session;
}

bool SSLSessionCache::removeContext(ssl_ctx_st* context)
{
    ScopedMutexLock lock(&m_mutex);
    // An entry left behind could be found by a new context that gets the same address.
    const auto c = m_contexts.find(context);
    if (c == m_contexts.end())
        return false;
    freeEntries(c->second);
    m_contexts.erase(c);
    return true;
}

void SSLSessionCache::purge()
{
    ScopedMutexLock lock(&m_mutex);
    // No increment in the loop head: erase already returns the next element.
    for (auto c = m_contexts.begin(); c != m_contexts.end();) {
        HostMap& hosts = c->second;
        for (auto e = hosts.begin(); e != hosts.end();) {
            if (e->second.lastUse < m_lastPurge) {
                if (arssl::tracing())
                    arssl::trace(ArString(u"GC'ing session ") + arssl::addressText(e->second.session));
                SSL_SESSION_free(e->second.session);
                e = hosts.erase(e);
            } else {
                ++e;
            }
        }
        c = hosts.empty() ? m_contexts.erase(c) : std::next(c);
    }
    m_lastPurge = ArTime::now().seconds();
}

size_t SSLSessionCache::size() const
{
    ScopedMutexLock lock(&m_mutex);
    size_t n = 0;
    for (const auto& [context, hosts] : m_contexts)
        n += hosts.size();
    return n;
}
