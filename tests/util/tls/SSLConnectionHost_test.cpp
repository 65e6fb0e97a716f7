// The host check of the client step, over real handshakes against a TLS 1.2 server of the
// test's own whose certificate (signed by the test CA) carries chosen names.
#include "util/tls/SSLConnection.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/HostNameCases.h"
#include "tests/util/tls/SSLPeers.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/core/MessageIds.h"
#include "util/tls/SSLLibrary.h"
#include "util/tls/SSLSessionCache.h"
#include "util/tls/SSLSupport.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

using tlspeers::wide;

// The test CA's certificate and key.
struct TestCa {
    // A file that cannot be opened or parsed leaves its member null. The fixture builds this
    // object before SetUp() runs, so it cannot assume the files exist; SetUp() asserts on both
    // members afterwards.
    TestCa()
    {
        if (FILE* f = std::fopen(tlstest::file("ca.pem").c_str(), "r")) {
            cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        if (FILE* f = std::fopen(tlstest::file("ca.key").c_str(), "r")) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }
    // Both frees accept null, so a half-loaded CA is fine here. The object owns its two pointers,
    // so it must not be copied.
    ~TestCa()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // `x` re-issued by the CA.
    bool sign(X509* x) const
    {
        // The issuer is set before signing because the signature covers it. The new signature
        // replaces the self-signed one while the certificate's public key stays that of
        // namesKey(), so a server can still present it with that key.
        return X509_set_issuer_name(x, X509_get_subject_name(cert)) == 1 && X509_sign(x, key, EVP_sha256()) > 0;
    }
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
};

// A TLS 1.2 server context presenting `cert` (made on tlstest::namesKey()).
SSL_CTX* serverWith(X509* cert)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // In TLS 1.2 the session is complete when the handshake ends, while TLS 1.3 delivers tickets
    // afterwards. The test counts cached sessions right after the handshake, so it depends on this
    // cap.
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // The context takes its own references to the certificate and the key, so the caller still
    // frees `cert`, and the shared key is left alone. The caller also frees the returned context.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, tlstest::namesKey());
    return ctx;
}

// Compares whole texts, so a trace that merely contains `text` does not count.
bool hasTrace(const ReportCapture& capture, const std::u16string& text)
{
    for (const std::u16string& t : capture.traces())
        if (t == text)
            return true;
    return false;
}

// The SSLSupport instance is made and destroyed around each test, so the client context and
// session cache do not carry over from one test to the next.
class HostCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a socket the peer has closed raises SIGPIPE, which by default ends the
        // process; refused handshakes can lead to such writes.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(tlstest::exeFolder().empty()) << "the openssl tool made no fixtures";
        // The folder override is set before the instance is created and cleared after it is
        // destroyed, so it holds for the instance's whole life.
        arssl::setExecutableFolderForTests(ArString(tlstest::exeFolder().c_str()));
        ASSERT_TRUE(SSLSupport::createInstance(ArConfigNodePtr()));
        ASSERT_TRUE(m_ca.cert && m_ca.key);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown() even when an assertion in SetUp() failed, so this can be
        // reached before an instance was created.
        SSLSupport::destroyInstance();
        arssl::setExecutableFolderForTests(ArString());
    }
    tlstest::IpcDirScope m_ipc;
    TestCa m_ca;
};

// For each row a server presents the certificate, a client connects under the row's host, and four
// things must agree with the row: the handshake result, the growth of the session cache, the
// failure event and the mismatch trace.
TEST_F(HostCheckTest, HostTableOverHandshakes)
{
    using namespace std::string_literals;
    tlstest::TraceLevel level(4);
    SSLSupport* support = SSLSupport::instance();
    SSLSessionCache* cache = support->getSessionCache();
    // Names are chosen so that one cause explains the verdict: "SAN match" carries a CN for
    // another host, so only the SAN can match. The "untrusted chain" row has the right name but
    // keeps its self-signature, so it must fail in the handshake, before the name matters.
    struct Case {
        const char* what;
        tlstest::CertNames names;
        const char* host;
        bool signedByCa;
        bool accepted;
        bool postCheckFailure; // refused after the handshake (not by the chain)
    } const cases[] = {
        {"SAN match", {{"www.example.com"}, {}, "other.example"}, "WWW.Example.com", true, true, false},
        {"IP-only SAN falls back to the CN", {{}, {"10.1.2.3"}, "host.example"}, "host.example", true, true, false},
        {"IP host against an IP SAN", {{}, {"10.1.2.3"}, {}}, "10.1.2.3", true, true, false},
        {"no SAN and no CN", {{}, {}, {}}, "host.example", true, false, true},
        {"embedded NUL", {{"host.example\0.evil"s}, {}, {}}, "host.example", true, false, true},
        {"CN mismatch", {{}, {}, "www.example.com"}, "www.example.org", true, false, true},
        {"untrusted chain", {{"host.example"}, {}, {}}, "host.example", false, false, false},
        {"localhost skips the name check", {{}, {}, "other.example"}, "localhost", true, true, false},
    };
    SSLCommBridge bridge;
    for (const Case& c : cases) {
        X509* cert = tlstest::makeNamedCertificate(c.names);
        ASSERT_NE(nullptr, cert) << c.what;
        // Re-signing must come before serverWith(), so that the server presents the CA's
        // signature.
        if (c.signedByCa) {
            ASSERT_TRUE(m_ca.sign(cert)) << c.what;
        }
        SSL_CTX* ctx = serverWith(cert);
        tlspeers::TlsServer server(ctx, nullptr);
        auto connection = tlspeers::outgoing(bridge, support->getClientContext(), c.host, server.port());
        ASSERT_NE(nullptr, connection) << c.what;

        // The cache lives across the rows, so its growth is checked and not its size: an accepted
        // row adds one session, a refused row none.
        const size_t cached = cache->size();
        ReportCapture capture;
        EXPECT_EQ(c.accepted, tlspeers::drive(*connection, false)) << c.what;
        // Only a connection that passed its host check leaves its TLS 1.2 session behind.
        EXPECT_EQ(cached + (c.accepted ? 1 : 0), cache->size()) << c.what;
        const auto events = capture.eventsWithId(msgid::kClientHandshakeFailed);
        // This must be an ASSERT, because events[0] is read below for a refused row.
        ASSERT_EQ(c.accepted ? 0u : 1u, events.size()) << c.what;
        if (!c.accepted) {
            EXPECT_EQ(3, events[0].level);
            ASSERT_EQ(3u, events[0].params.size());
            EXPECT_EQ(wide(c.host), events[0].params[0]) << c.what;
            EXPECT_EQ(wide(std::to_string(server.port())), events[0].params[1]) << c.what;
            if (c.postCheckFailure) {
                EXPECT_EQ(u"Post check failed.", events[0].params[2]) << c.what;
            } else {
                // rfind with position 0 can match only at the start, so this is a prefix test; the
                // error text after the prefix is left open.
                EXPECT_EQ(0u, events[0].params[2].rfind(u"(err=1, ip=127.0.0.1) : error:", 0)) << c.what;
            }
        }
        // The equality works both ways: the trace must appear in the "CN mismatch" row and must be
        // absent in the others. It gives the requested host first, then the certificate's name.
        EXPECT_EQ(std::string(c.what) == "CN mismatch",
                  hasTrace(capture, u"FQDN mismatch ( www.example.org, www.example.com )"))
            << c.what;
        // Teardown goes from user to used: the client closes, the server is joined, and only then
        // are its context and certificate freed.
        connection.reset();
        server.join();
        SSL_CTX_free(ctx);
        X509_free(cert);
    }
}

// Calls the static checks directly, with no handshake and no server.
TEST_F(HostCheckTest, DirectChecks)
{
    // A context that does not verify accepts any host; a null TLS object never is.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL* ssl = SSL_new(ctx);
    EXPECT_EQ(X509_V_OK, SSLConnection::postConnectionCheck(ssl, "anything.example"));
    // SSL_new copied the verify mode from the context, so it must be changed on `ssl` itself. The
    // host accepted a moment ago is now refused, since no peer certificate exists.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // No peer certificate, and an empty host.
    EXPECT_EQ(X509_V_ERR_APPLICATION_VERIFICATION, SSLConnection::postConnectionCheck(ssl, "anything.example"));
    EXPECT_EQ(X509_V_ERR_APPLICATION_VERIFICATION, SSLConnection::postConnectionCheck(ssl, ""));
    EXPECT_EQ(X509_V_ERR_APPLICATION_VERIFICATION, SSLConnection::postConnectionCheck(nullptr, "host"));
    SSL_free(ssl);
    SSL_CTX_free(ctx);

    // Case is ignored and the star takes "bbb". In the next check it would have to take "b.c" to
    // reach the last "c", but a star does not cross a dot.
    EXPECT_TRUE(SSLConnection::matchHostName("A*C.x", "abbbc.X"));
    EXPECT_FALSE(SSLConnection::matchHostName("a*c.x", "ab.cc.x"));
    EXPECT_FALSE(SSLConnection::matchHostName(nullptr, "x"));
}

} // namespace
