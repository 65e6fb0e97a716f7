// The service root's TLS step: the support made from Server/SSL, the session job as monitor
// event 7 with its interval, the event's dispatch, and the support gone with the root.
#include "server/httpcache/QrvHttpCache.h"

#include "server/common/QrvMonitor.h"
#include "tests/server/EnvScope.h"
#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/tls/SSLSupport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <fstream>
#include <string>

namespace {

// Makes setupMonitor callable from the tests and counts the thread pool clean-ups, so that a test
// can tell which branch of onMonitorEvent ran.
class TlsCache : public QrvHttpCache {
public:
    using QrvRoot::setupMonitor;
    void threadPoolGC() override { ++threadPoolRuns; }
    int threadPoolRuns = 0;
};

// Gives each test its own Server.xml, named through AR_CONF_FILE, and a TLS fixture folder. load
// must run before startTlsSupport, because the SSL settings come from the loaded configuration.
class QrvHttpCacheTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tlstest::exeFolder().empty()) << "the openssl tool made no fixtures";
        arssl::setExecutableFolderForTests(ArString(tlstest::exeFolder().c_str()));
        ::setenv("AR_CONF_FILE", (m_conf / "Server.xml").c_str(), 1);
    }
    // The folder override outlives the fixture object, so it is cleared here to keep it from
    // reaching later tests.
    void TearDown() override { arssl::setExecutableFolderForTests(ArString()); }
    bool load(QrvHttpCache& cache, const std::string& ssl)
    {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before load reads it.
        std::ofstream(m_conf / "Server.xml") << "<Root><Server>" << ssl << "</Server></Root>";
        return cache.getServerConfig().load(ArString());
    }
    static unsigned jobInterval(QrvHttpCache& cache, int event)
    {
        for (const QrvMonitor::Job& job : cache.getMonitor()->getJobs())
            if (job.event == event)
                return job.intervalMs;
        // Zero means no such job, and since no expected interval is zero, a missing job fails the
        // comparison.
        return 0;
    }

    EnvScope m_env{"AR_CONF_FILE"};
    tlstest::IpcDirScope m_ipc;
    tlstest::TempFolder m_conf{"tlsconf"};
};

TEST_F(QrvHttpCacheTls, SessionJobIntervalTable)
{
    struct Case {
        const char* gc;
        unsigned intervalMs;
    };
    // The setting is in minutes: 2 gives 2 * 60 * 1000 = 120000 ms. A missing, zero or negative
    // value falls back to five minutes, 300000 ms.
    for (const Case& c : {Case{nullptr, 300000}, Case{"0", 300000}, Case{"-4", 300000}, Case{"2", 120000}}) {
        TlsCache cache;
        ASSERT_TRUE(load(cache, c.gc ? std::string("<SSL><SSLSessionCacheGC>") + c.gc + "</SSLSessionCacheGC></SSL>"
                                     : std::string()));
        cache.setupMonitor();
        cache.startTlsSupport();
        ASSERT_NE(nullptr, SSLSupport::instance());
        EXPECT_EQ(c.intervalMs, jobInterval(cache, 7)) << (c.gc ? c.gc : "none");
    }
    // The root's destructor took the support with it.
    EXPECT_EQ(nullptr, SSLSupport::instance());
}

TEST_F(QrvHttpCacheTls, SupportReadsServerSslAndEventSevenFlushesSessions)
{
    ReportCapture capture;
    TlsCache cache;
    ASSERT_TRUE(load(cache, "<SSL><SSLClientCtx><SSLCipherSuite>HIGH</SSLCipherSuite></SSLClientCtx></SSL>"));
    cache.setupMonitor();
    cache.startTlsSupport();
    SSLSupport* support = SSLSupport::instance();
    ASSERT_NE(nullptr, support);
    EXPECT_EQ("HIGH", support->clientCipherList());
    SSL_CTX* ctx = support->getContext(
        ArString(u"adaptor"), ArString(tlstest::folder().c_str()),
        tlstest::parseXml("<SSLServerCtx><SSLCertificateFile>server.pem</SSLCertificateFile>"
                          "<SSLCertificateKeyFile>server.key</SSLCertificateKeyFile></SSLServerCtx>"));
    ASSERT_NE(nullptr, ctx);
    SSL_SESSION* session = SSL_SESSION_new();
    const unsigned char id = 7;
    SSL_SESSION_set1_id(session, &id, 1);
    // The session began 100 seconds ago and lives 10, so it expired 90 seconds ago and a flush by
    // the current time must drop it.
    SSL_SESSION_set_time(session, static_cast<long>(std::time(nullptr)) - 100);
    SSL_SESSION_set_timeout(session, 10);
    ASSERT_EQ(1, SSL_CTX_add_session(ctx, session));
    // The context's cache holds its own reference after the add, so releasing this one leaves the
    // session cached.
    SSL_SESSION_free(session);

    // Event 1 runs only the thread pool clean-up and leaves even the expired session in place;
    // event 7 does the reverse.
    cache.onMonitorEvent(1, 0, 0);
    EXPECT_EQ(1, cache.threadPoolRuns);
    EXPECT_EQ(1, SSL_CTX_sess_number(ctx));
    cache.onMonitorEvent(7, 0, 0);
    EXPECT_EQ(0, SSL_CTX_sess_number(ctx));
    EXPECT_EQ(1, cache.threadPoolRuns);
    EXPECT_EQ(0u, capture.checkCount());
}

TEST_F(QrvHttpCacheTls, EventSevenWithoutSupportDoesNothing)
{
    TlsCache cache;
    // startTlsSupport was not called, so the event finds no support and must neither crash nor
    // fall through to the thread pool clean-up.
    cache.onMonitorEvent(7, 0, 0);
    EXPECT_EQ(0, cache.threadPoolRuns);
}

} // namespace
