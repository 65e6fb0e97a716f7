// Handshakes on built contexts: in-process pairs for the verify callbacks and their
// per-context flags, and a blocking loopback server against the openssl tool's client.
#include "util/tls/SSLSupport.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/core/MessageIds.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

// A client context of the test's own: with a certificate of the fixtures, or none.
SSL_CTX* testClient(const char* cert, const char* key)
{
    // The caller frees the context. The key name is read only when a certificate is given.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    // The client accepts whatever the server shows, so a handshake with it turns on the server's
    // check of the client.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (cert) {
        SSL_CTX_use_certificate_file(ctx, tlstest::file(cert).c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, tlstest::file(key).c_str(), SSL_FILETYPE_PEM);
    }
    return ctx;
}

// Runs a handshake between the two contexts over a memory pair; true when the server side
// (which checks the client's certificate last) completed it.
bool handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx, bool* clientOk = nullptr)
{
    SSL* client = SSL_new(clientCtx);
    SSL* server = SSL_new(serverCtx);
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    // Size 0 picks the library's default buffer size. What one end writes, the other reads, with
    // no socket involved.
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    // With the same BIO for reading and writing, SSL_set_bio takes one reference, and SSL_free
    // releases it.
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_bio(server, serverBio, serverBio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    int rc = 0;
    int rs = 0;
    // Each side runs until it needs bytes from the other, so the two take turns. The limit of 50
    // rounds ends an exchange that makes no progress.
    for (int round = 0; round < 50 && !(rc == 1 && rs == 1); ++round) {
        // A side that has finished is not driven again; its result stays 1 while the other catches
        // up.
        if (rc != 1)
            rc = SSL_do_handshake(client);
        if (rs != 1)
            rs = SSL_do_handshake(server);
        const int ec = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(client, rc);
        const int es = rs == 1 ? SSL_ERROR_NONE : SSL_get_error(server, rs);
        // Wanting to read or write is normal here: the pair is empty or full until the other side
        // has run.
        const auto failed = [](int e) { return e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE; };
        if (failed(ec) || failed(es))
            break;
    }
    // The two results can differ. In TLS 1.3 the client finishes before the server has judged its
    // certificate, so a refused client may still report success here.
    if (clientOk)
        *clientOk = rc == 1;
    SSL_free(client);
    SSL_free(server);
    // The error queue belongs to the thread, and SSL_get_error looks at it. Entries left by an
    // expected failure would disturb the next handshake.
    ERR_clear_error();
    return rs == 1;
}

bool hasTracePrefix(const ReportCapture& capture, const std::u16string& prefix)
{
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The callers use it for lines that go on with details such as a subject.
    for (const std::u16string& t : capture.traces())
        if (t.rfind(prefix, 0) == 0)
            return true;
    return false;
}

class HandshakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on the
        // fixture files.
        ASSERT_FALSE(tlstest::exeFolder().empty()) << "the openssl tool made no fixtures";
        // This comes before the support is built, because the client context takes its CA folder
        // from below the executable folder.
        arssl::setExecutableFolderForTests(ArString(tlstest::exeFolder().c_str()));
        m_support = std::make_unique<SSLSupport>(ArConfigNodePtr());
    }
    void TearDown() override
    {
        // The support goes first, while the folder it was built with is still set.
        m_support.reset();
        arssl::setExecutableFolderForTests(ArString());
    }
    // The support owns the result, so the tests do not free it. File names are relative to the
    // fixture folder; verifyClient is pasted in as XML, and an empty string asks for no client
    // certificate.
    SSL_CTX* context(const char16_t* name, const std::string& verifyClient, const char* cert = "server.pem",
                     const char* key = "server.key")
    {
        return m_support->getContext(
            ArString(name), ArString(tlstest::folder().c_str()),
            tlstest::parseXml(std::string("<SSLServerCtx><SSLCertificateFile>") + cert +
                              "</SSLCertificateFile><SSLCertificateKeyFile>" + key + "</SSLCertificateKeyFile>" +
                              verifyClient + "</SSLServerCtx>"));
    }

    tlstest::IpcDirScope m_ipc;
    std::unique_ptr<SSLSupport> m_support;
};

TEST_F(HandshakeTest, ClientVerifyFlagsStayWithTheirContext)
{
    tlstest::TraceLevel level(4);
    // Both contexts exist before the first handshake. If the flags were shared, those of the
    // lenient one, built last, would govern the strict one as well.
    SSL_CTX* strict = context(u"strict", "<SSLVerifyClient>required</SSLVerifyClient>");
    SSL_CTX* lenient = context(u"lenient", "<SSLVerifyClient log=\"true\">optional_no_ca</SSLVerifyClient>");
    ASSERT_NE(nullptr, strict);
    ASSERT_NE(nullptr, lenient);
    // Three kinds of client: one with a certificate the server's CA vouches for, one with a
    // self-signed certificate, and one with none.
    SSL_CTX* trusted = testClient("client.pem", "client.key");
    SSL_CTX* stranger = testClient("stranger.pem", "stranger.key");
    SSL_CTX* anonymous = testClient(nullptr, nullptr);

    {
        ReportCapture capture;
        EXPECT_TRUE(handshake(trusted, strict));
        EXPECT_TRUE(hasTracePrefix(capture, u"Client certificate verification succeeded."));
    }
    {
        ReportCapture capture;
        EXPECT_FALSE(handshake(stranger, strict));
        // Without the log flag the failure is a trace line.
        EXPECT_TRUE(hasTracePrefix(capture, u"SSL client authentication failed : err=18 ("));
        // The strict element has no log attribute, so the refusal must not become an event.
        EXPECT_TRUE(capture.eventsWithId(msgid::kText).empty());
    }
    // "required" also refuses a client that sends no certificate at all.
    EXPECT_FALSE(handshake(anonymous, strict));
    {
        // The lenient context lets the stranger in after its two messages; the strict one
        // still refused it above, built before, and refuses it after.
        ReportCapture capture;
        EXPECT_TRUE(handshake(stranger, lenient));
        // With log="true" the failure is an event rather than a trace. The second event comes from
        // optional_no_ca, which lets the handshake go on.
        const auto events = capture.eventsWithId(msgid::kText);
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(arreport::EventKind::Information, events[0].kind);
        EXPECT_EQ(1, events[0].level);
        EXPECT_EQ(0u, events[0].params[0].rfind(u"SSL client authentication failed : err=18 (", 0));
        EXPECT_NE(std::u16string::npos, events[0].params[0].find(u"subject=/CN=stranger, issuer=/CN=stranger, depth=0"));
        EXPECT_EQ(arreport::EventKind::Warning, events[1].kind);
        EXPECT_EQ(2, events[1].level);
        EXPECT_EQ(u"Client certificate verification failed but was optional.", events[1].params[0]);
    }
    // Repeated after the lenient handshake to show that its acceptance left nothing behind.
    EXPECT_FALSE(handshake(stranger, strict));
    // An optional certificate may be missing altogether.
    EXPECT_TRUE(handshake(anonymous, lenient));
    // Only the test's own client contexts are freed here; the two server contexts belong to the
    // support.
    SSL_CTX_free(trusted);
    SSL_CTX_free(stranger);
    SSL_CTX_free(anonymous);
}

TEST_F(HandshakeTest, ServerVerifyCallbackOfTheClientContext)
{
    tlstest::TraceLevel level(4);
    SSL_CTX* client = m_support->getClientContext();
    ASSERT_NE(nullptr, client);
    SSL_CTX* good = context(u"good", "");
    SSL_CTX* untrusted = context(u"untrusted", "", "stranger.pem", "stranger.key");
    ASSERT_NE(nullptr, good);
    ASSERT_NE(nullptr, untrusted);
    // Starts as false so that the expectation below shows the handshake set it.
    bool clientOk = false;
    EXPECT_TRUE(handshake(client, good, &clientOk));
    EXPECT_TRUE(clientOk);

    // Created after the good handshake, so the lines found below come from the refused one.
    ReportCapture capture;
    // The server's verdict is not the point here, so the return value is dropped; clientOk, still
    // true from before, is overwritten.
    handshake(client, untrusted, &clientOk);
    EXPECT_FALSE(clientOk);
    EXPECT_TRUE(hasTracePrefix(capture, u"Certificate error at depth : 0"));
    EXPECT_TRUE(hasTracePrefix(capture, u"Issuer : /CN=stranger"));
    EXPECT_TRUE(hasTracePrefix(capture, u"Subject : /CN=stranger"));
    EXPECT_TRUE(hasTracePrefix(capture, u"Error (18) : self-signed certificate"));
}

// One blocking TLS server on a loopback port: each serve() accepts one connection in a
// thread; wait() gives whether SSL_accept succeeded.
class LoopbackServer {
public:
    LoopbackServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves the port at 0, which asks the kernel for a free one;
        // getsockname then reads back the choice. If a step fails, m_port stays 0, and the test
        // asserts that it is not.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_listener, 4) == 0 &&
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~LoopbackServer()
    {
        // Destroying a thread that is still joinable would terminate the process. The listener is
        // closed only after the thread has stopped using it.
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    int port() const { return m_port; }
    // Call wait() before the next serve(): assigning to a thread that is still joinable terminates
    // the process. The context must live until then.
    void serve(SSL_CTX* ctx)
    {
        m_thread = std::thread([this, ctx] {
            // Clears the result of the previous connection, so an early return counts as not
            // accepted.
            m_accepted = false;
            pollfd p{m_listener, POLLIN, 0};
            // Waits at most 20 seconds for a client, so a tool that does not start fails the case
            // instead of hanging it.
            if (::poll(&p, 1, 20000) != 1)
                return;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            // A client that connects and then stays silent ends SSL_accept after 20 seconds
            // without data.
            timeval limit{20, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                // Set before the greeting is sent, so a failing write does not change the verdict
                // on the handshake.
                m_accepted = true;
                SSL_write(ssl, "hello\n", 6);
                SSL_shutdown(ssl);
            }
            // SSL_set_fd leaves the descriptor to the caller, which is why it is closed
            // separately.
            SSL_free(ssl);
            ERR_clear_error();
            ::close(fd);
        });
    }
    bool wait()
    {
        // After the join the result is final, so reading it cannot overtake the handshake.
        m_thread.join();
        return m_accepted;
    }

private:
    int m_listener = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_accepted{false};
};

// The openssl tool's client against the port; its whole output.
std::string sClient(int port, const std::string& options)
{
    // The empty input ends the tool after the handshake instead of leaving it waiting for typing.
    // Errors are merged into the output, so a failed case can show them.
    const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" +
                                tlstest::file("ca.pem") + "' " + options + " </dev/null 2>&1";
    std::string out;
    // If the tool cannot be started the result is an empty string.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        // Reading to the end before pclose keeps the tool from blocking on a full pipe.
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

TEST_F(HandshakeTest, OpensslClientAgainstBuiltContexts)
{
    SSL_CTX* plain = context(u"plain", "");
    SSL_CTX* strict = context(u"strict", "<SSLVerifyClient>required</SSLVerifyClient>");
    SSL_CTX* lenient = context(u"lenient", "<SSLVerifyClient>optional_no_ca</SSLVerifyClient>");
    ASSERT_TRUE(plain && strict && lenient);
    LoopbackServer server;
    ASSERT_NE(0, server.port());

    // The leading space lets this be appended directly to the protocol option in the table.
    const std::string clientCert = " -cert '" + tlstest::file("client.pem") + "' -key '" + tlstest::file("client.key") + "'";
    const std::string strangerCert =
        " -cert '" + tlstest::file("stranger.pem") + "' -key '" + tlstest::file("stranger.key") + "'";
    // A null expectedOutput means that no particular text is looked for.
    struct Case {
        const char* what;
        SSL_CTX* ctx;
        std::string options;
        bool accepted;
        const char* expectedOutput;
    };
    // In the TLS 1.1 row security level 0 lets the tool offer that version, so the refusal is left
    // to the server. Refused rows expect no text, since a TLS 1.3 client can report a finished
    // handshake before the server turns it down.
    const Case cases[] = {
        {"TLS 1.2", plain, "-tls1_2", true, "Extended master secret: yes"},
        {"TLS 1.3", plain, "-tls1_3", true, "New, TLSv1.3"},
        {"TLS 1.1", plain, "-tls1_1 -cipher DEFAULT@SECLEVEL=0", false, nullptr},
        {"required without a certificate", strict, "-tls1_3", false, nullptr},
        {"required with a CA certificate", strict, "-tls1_3" + clientCert, true, nullptr},
        {"required over TLS 1.2", strict, "-tls1_2" + clientCert, true, "Extended master secret: yes"},
        {"optional_no_ca with a stranger", lenient, "-tls1_3" + strangerCert, true, nullptr},
        {"required with a stranger", strict, "-tls1_3" + strangerCert, false, nullptr},
    };
    for (const Case& c : cases) {
        // The socket has been listening since construction, so the tool may connect even before
        // the thread reaches poll.
        server.serve(c.ctx);
        const std::string out = sClient(server.port(), c.options);
        // The verdict is the server's; the tool's output is added only to explain a failure.
        EXPECT_EQ(c.accepted, server.wait()) << c.what << "\n" << out;
        if (c.expectedOutput) {
            EXPECT_NE(std::string::npos, out.find(c.expectedOutput)) << c.what << "\n" << out;
        }
        if (c.accepted) {
            // This is the tool's own check of the server certificate against the fixture CA,
            // separate from the server's check of the client.
            EXPECT_NE(std::string::npos, out.find("Verify return code: 0 (ok)")) << c.what << "\n" << out;
        }
    }
}

} // namespace
