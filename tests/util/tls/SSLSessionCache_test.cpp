// The client session cache on bare session objects: keys, replacement, purges, contexts.
#include "util/tls/SSLSessionCache.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/tls/SSLLibrary.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Two distinct contexts to serve as cache keys. The tests declare them before the cache, so the
// cache is destroyed first, while the contexts still exist.
struct Contexts {
    Contexts() : a(SSL_CTX_new(TLS_method())), b(SSL_CTX_new(TLS_method())) {}
    ~Contexts()
    {
        SSL_CTX_free(a);
        SSL_CTX_free(b);
    }
    SSL_CTX* a;
    SSL_CTX* b;
};

bool hasTrace(const ReportCapture& capture, const std::u16string& text)
{
    for (const std::u16string& t : capture.traces())
        if (t == text)
            return true;
    return false;
}

TEST(SSLSessionCache, HostCaseFoldsAndPortsAreApart)
{
    Contexts ctx;
    SSLSessionCache cache;
    SSL_SESSION* first = SSL_SESSION_new();
    // The cache takes over the session; the tests free none that they add.
    cache.addSession(ctx.a, ArString(u"Server"), 443, first);
    cache.addSession(ctx.a, ArString(u"server"), 8443, SSL_SESSION_new());
    EXPECT_EQ(2u, cache.size());

    SSL* ssl = SSL_new(ctx.a);
    EXPECT_TRUE(cache.resumeSession(ctx.a, ArString(u"SERVER"), 443, ssl));
    // SSL_get_session adds no reference, so the comparison leaves nothing to release.
    EXPECT_EQ(first, SSL_get_session(ssl));
    // The host matches in both lookups, but the first misses on the port and the second on the
    // context.
    EXPECT_FALSE(cache.resumeSession(ctx.a, ArString(u"server"), 444, ssl));
    EXPECT_FALSE(cache.resumeSession(ctx.b, ArString(u"server"), 443, ssl));
    SSL_free(ssl);
    // Only ASCII letters fold.
    cache.addSession(ctx.a, ArString(u"\u00C9x"), 1, SSL_SESSION_new());
    ssl = SSL_new(ctx.a);
    EXPECT_FALSE(cache.resumeSession(ctx.a, ArString(u"\u00E9x"), 1, ssl));
    SSL_free(ssl);

    // One call drops all three entries of the context: ports 443 and 8443 and the non-ASCII host.
    EXPECT_TRUE(cache.removeContext(ctx.a));
    EXPECT_EQ(0u, cache.size());
}

TEST(SSLSessionCache, ReplaceTracesBothAndKeepsLastUse)
{
    tlstest::TraceLevel level(4);
    ReportCapture capture;
    Contexts ctx;
    SSLSessionCache cache;
    SSL_SESSION* oldOne = SSL_SESSION_new();
    SSL_SESSION* newOne = SSL_SESSION_new();
    cache.addSession(ctx.a, ArString(u"h"), 1, oldOne);
    EXPECT_TRUE(hasTrace(capture, u"Add new SSL session to cache : " +
                                      std::u16string(arssl::addressText(oldOne).c_str())));
    const std::u16string expected = u"Replacing session " + std::u16string(arssl::addressText(oldOne).c_str()) +
                                    u" with " + std::u16string(arssl::addressText(newOne).c_str());
    // The pause puts the purge clearly after the entry's last use. With the entry added at 0 ms
    // and the purge at 20 ms, the first purge keeps it, since it is newer than the cache's
    // construction. The second compares 0 with 20 and drops it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cache.purge(); // the entry was made before this purge...
    cache.addSession(ctx.a, ArString(u"H"), 1, newOne);
    EXPECT_TRUE(hasTrace(capture, expected));
    EXPECT_EQ(1u, cache.size());
    // ...and replacing it kept its last use, so the next purge takes it.
    cache.purge();
    EXPECT_EQ(0u, cache.size());
    EXPECT_TRUE(hasTrace(capture, u"GC'ing session " + std::u16string(arssl::addressText(newOne).c_str())));
}

TEST(SSLSessionCache, TwoPurgesWithoutUseEmptyItAndUseKeepsAnEntry)
{
    Contexts ctx;
    SSLSessionCache cache;
    cache.addSession(ctx.a, ArString(u"kept"), 1, SSL_SESSION_new());
    cache.addSession(ctx.b, ArString(u"gone"), 1, SSL_SESSION_new());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cache.purge();
    EXPECT_EQ(2u, cache.size()); // both used after the construction time
    // A use surely later than the purge.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SSL* ssl = SSL_new(ctx.a);
    EXPECT_TRUE(cache.resumeSession(ctx.a, ArString(u"kept"), 1, ssl));
    SSL_free(ssl);
    // The use at about 40 ms is later than the first purge at 20 ms, so "kept" stays; "gone" was
    // last used near 0 ms and goes.
    cache.purge();
    EXPECT_EQ(1u, cache.size());
    EXPECT_FALSE(cache.removeContext(ctx.b)); // its emptied map went with the purge
    // Nothing used "kept" since the previous purge, so this one takes it.
    cache.purge();
    EXPECT_EQ(0u, cache.size());
}

TEST(SSLSessionCache, RemoveUnknownContextAndDestructionWithEntries)
{
    Contexts ctx;
    // Declared outside the block so that it outlives the cache and sees the check its destructor
    // fails.
    ReportCapture capture;
    {
        SSLSessionCache cache;
        EXPECT_FALSE(cache.removeContext(ctx.b));
        cache.addSession(ctx.a, ArString(u"h"), 1, SSL_SESSION_new());
        // Neither removing an unknown context nor adding a session fails a check.
        EXPECT_EQ(0u, capture.checkCount());
    } // the sessions are freed (the leak checker would say otherwise) after a failed check
    EXPECT_EQ(1u, capture.checkCount());
}

TEST(SSLSessionCache, ConcurrentAddsResumesAndPurges)
{
    Contexts ctx;
    SSLSessionCache cache;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // The threads spin until all of them have been started, so their work overlaps.
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                // Two threads share each context and the ports run from 0 to 6, so adds keep
                // replacing one another's entries.
                cache.addSession(t % 2 ? ctx.a : ctx.b, ArString(u"host"), i % 7, SSL_SESSION_new());
                SSL* ssl = SSL_new(ctx.a);
                // Hit or miss depends on the timing, so the result is not checked.
                cache.resumeSession(ctx.a, ArString(u"HOST"), i % 7, ssl);
                SSL_free(ssl);
                if (i % 50 == 0)
                    cache.purge();
            }
        });
    go.store(true);
    for (std::thread& t : threads)
        t.join();
    // Two contexts times seven ports gives at most 14 keys.
    EXPECT_LE(cache.size(), 14u);
    // A purge may already have dropped the context's map, so either answer is fine.
    cache.removeContext(ctx.a);
    cache.removeContext(ctx.b);
    EXPECT_EQ(0u, cache.size());
}

} // namespace
