// TLS connections made by the bridge against the openssl tool over loopback: the server step
// against a late ClientHello, client certificates, the client step and session reuse under
// TLS 1.2 and 1.3, and the bridge's factories.
#include "util/tls/SSLConnection.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/SSLPeers.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/core/MessageIds.h"
#include "util/net/ArPermissionSet.h"
#include "util/net/ArSecureBridgeFactory.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLCommBridge.h"
#include "util/tls/SSLLibrary.h"
#include "util/tls/SSLSessionCache.h"
#include "util/tls/SSLSupport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <csignal>
#include <memory>
#include <string>

namespace {

using tlspeers::wide;

// Timings, ports and session details differ between runs, so the tests compare only the fixed
// start of a trace and count how often it occurs.
size_t countPrefix(const ReportCapture& capture, const std::u16string& prefix)
{
    size_t n = 0;
    // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
    // test that doesn't search the rest of the string.
    for (const std::u16string& t : capture.traces())
        if (t.rfind(prefix, 0) == 0)
            ++n;
    return n;
}

// Gives each test its own SSLSupport instance, created after the executable folder has been
// pointed at the fixtures and destroyed before that folder is reset. The helpers build server
// contexts, a bridge on loopback and the arguments for the tool acting as client.
class SSLConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Writing to a socket whose peer has closed raises SIGPIPE, which would end the whole test
        // program; ignored, the write fails with an error instead.
        std::signal(SIGPIPE, SIG_IGN);
        ASSERT_FALSE(tlstest::exeFolder().empty()) << "the openssl tool made no fixtures";
        // Has to come before createInstance, so that lookups beside the executable during creation
        // already see the fixture folder.
        arssl::setExecutableFolderForTests(ArString(tlstest::exeFolder().c_str()));
        // An empty node pointer means no configuration, yet a client context must exist
        // afterwards.
        ASSERT_TRUE(SSLSupport::createInstance(ArConfigNodePtr()));
        m_support = SSLSupport::instance();
        ASSERT_NE(nullptr, m_support->getClientContext());
    }
    void TearDown() override
    {
        // Runs in the reverse order of SetUp, so the instance goes while the folder is still
        // replaced. TearDown also runs when an ASSERT ended SetUp early.
        SSLSupport::destroyInstance();
        arssl::setExecutableFolderForTests(ArString());
    }
    // The context is described by a small XML text with file names relative to the fixture folder,
    // which goes along as the second argument. `verifyClient` is a complete XML element placed
    // inside SSLServerCtx; left out, the context says nothing about client certificates. The tests
    // don't free the result.
    SSL_CTX* serverContext(const char16_t* name, const std::string& verifyClient = "")
    {
        return m_support->getContext(
            ArString(name), ArString(tlstest::folder().c_str()),
            tlstest::parseXml("<SSLServerCtx><SSLCertificateFile>server.pem</SSLCertificateFile>"
                              "<SSLCertificateKeyFile>server.key</SSLCertificateKeyFile>" +
                              verifyClient + "</SSLServerCtx>"));
    }
    // A bridge listening on 127.0.0.1; m_listenPort is its port.
    std::unique_ptr<SSLCommBridge> listeningBridge()
    {
        auto bridge = std::make_unique<SSLCommBridge>();
        ArString error;
        // An EXPECT, because the ASSERT macros return without a value and can't be used in a
        // function that returns one.
        EXPECT_TRUE(bridge->createListener(SockAddrStore(ArString(u"127.0.0.1"), SockAddrStore::kNumeric, 0, 0, 0),
                                           error, 0, 0, 0, 0, 5));
        // The port is read back from the bound socket instead of being fixed here. Each call
        // overwrites it, so a client must be given the port after the bridge it is meant for has
        // been made.
        m_listenPort = tlspeers::localPort(bridge->getListenSocket());
        return bridge;
    }
    // The bridge's next client, once one is waiting.
    std::unique_ptr<SSLConnection> acceptOn(SSLCommBridge& bridge, SSL_CTX* context)
    {
        // Waits at most ten seconds, so a client that never connects gives a null result and a
        // failed ASSERT in the caller, not a test that hangs.
        pollfd p{bridge.getListenSocket(), POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return nullptr;
        bool retry = false;
        // The caller owns the connection. The cast is unchecked and relies on the bridge making
        // SSLConnection objects; the first test below confirms that for the bridge's factory
        // methods with dynamic_cast.
        return std::unique_ptr<SSLConnection>(
            static_cast<SSLConnection*>(bridge.accept(m_everybody, nullptr, context, &retry)));
    }
    std::vector<std::string> sClient(int port, std::vector<std::string> extra)
    {
        // With -ign_eof the tool keeps the connection open when its standard input ends; otherwise
        // it could leave before the test has written to it. `extra` is appended at the end.
        std::vector<std::string> args{"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-ign_eof",
                                      "-CAfile", tlstest::file("ca.pem")};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Declared first, so it is constructed before the other members and destroyed after them, and
    // it encloses SetUp and TearDown.
    tlstest::IpcDirScope m_ipc;
    SSLSupport* m_support = nullptr;
    ArPermissionSet m_everybody;
    // Set by listeningBridge(); 0 until then.
    int m_listenPort = 0;
};

TEST_F(SSLConnectionTest, BridgeMakesTlsConnectionsOnlyWithAContext)
{
    SSLCommBridge bridge;
    EXPECT_TRUE(bridge.isSecure());
    EXPECT_EQ(ArCommBridge::kStream, bridge.getKind());
    {
        // Each of the three calls below lacks a context and must give null plus one failed check,
        // hence the count of 3.
        ReportCapture capture;
        EXPECT_EQ(nullptr, bridge.newAcceptedConnection(nullptr));
        EXPECT_EQ(nullptr, bridge.newOutgoingConnection(nullptr, ArString(u"localhost"), 443));
        ArString error;
        EXPECT_EQ(nullptr, bridge.connect(ArString(u"localhost"), 443, error, 0, 0, 0, 0, nullptr, nullptr));
        EXPECT_EQ(3u, capture.checkCount());
    }
    std::unique_ptr<ArConnection> server(bridge.newAcceptedConnection(serverContext(u"plain")));
    std::unique_ptr<ArConnection> client(
        bridge.newOutgoingConnection(m_support->getClientContext(), ArString(u"example.com"), 8443));
    // The casts prove the concrete type and give access to SSLConnection's own methods; the
    // unique_ptrs above keep ownership.
    auto* s = dynamic_cast<SSLConnection*>(server.get());
    auto* c = dynamic_cast<SSLConnection*>(client.get());
    ASSERT_TRUE(s && c);
    EXPECT_TRUE(s->isServer());
    EXPECT_FALSE(c->isServer());
    EXPECT_EQ(u"example.com", std::u16string(c->getHost().c_str()));
    EXPECT_EQ(8443, c->getPort());
    EXPECT_TRUE(s->isSecure());
    {
        // Raw areas, buffered requests and the hand-off record are not offered for TLS.
        ReportCapture capture;
        char area[4];
        // The buffer starts with its end at 4, so the unchanged end after the refused read and
        // write shows that neither touched it.
        ArBuffer buffer(new ArMemory(16, nullptr), 0, 4);
        ArBuffer record(new ArMemory(1024, nullptr), 0, 0);
        EXPECT_FALSE(s->readAsync(area, sizeof area));
        EXPECT_FALSE(s->writeAsync(area, sizeof area));
        EXPECT_FALSE(s->readAsync(buffer));
        EXPECT_FALSE(s->writeAsync(buffer));
        EXPECT_FALSE(s->issueRequest(s->readRequest()));
        EXPECT_FALSE(s->duplicateSocket(1, record));
        EXPECT_EQ(6u, capture.checkCount());
        EXPECT_EQ(4u, buffer.end());
    }

    // The seam hands out TLS bridges once their factory is installed.
    const ArSecureBridgeFactory::Factory previous = ArSecureBridgeFactory::install(&SSLCommBridge::create);
    // Checked with EXPECT, so that the previous factory is put back below even when the check
    // fails; other tests share this setting.
    std::unique_ptr<ArCommBridge> made(ArSecureBridgeFactory::makeFor(true));
    EXPECT_NE(nullptr, dynamic_cast<SSLCommBridge*>(made.get()));
    ArSecureBridgeFactory::install(previous);
}

// Without a TLS object (the library could not make one) the connection fails every step
// plainly and nothing touches the missing object.
TEST_F(SSLConnectionTest, ConnectionWithoutTlsObjectFailsCleanly)
{
    // Nobody accepts on this listener. The kernel completes the connections from its backlog,
    // which gives each SSLConnection a live socket, so the failures below come from the missing
    // TLS object and not from a dead descriptor.
    const int listener = tlspeers::listenLoopback();
    ASSERT_GE(listener, 0);
    for (bool accepting : {true, false}) {
        // The constructor chooses the role: a TLS object alone makes the server side, a host and
        // port as well make the client side.
        std::unique_ptr<SSLConnection> c(accepting ? new SSLConnection(nullptr)
                                                   : new SSLConnection(nullptr, ArString(u"localhost"), 443));
        EXPECT_EQ(nullptr, c->ssl());
        c->setSocket(tlspeers::connectLoopback(tlspeers::localPort(listener)));
        // Starts at -1, so the 0 expected afterwards proves that the step wrote it. 0 asks for
        // neither input nor output, so a caller has no reason to wait and try again.
        int want = -1;
        EXPECT_FALSE(accepting ? c->doSSLAccept(want) : c->doSSLConnect(want));
        EXPECT_EQ(0, want);
        char area[8] = {};
        EXPECT_EQ(0, c->readSync(area, sizeof area));
        EXPECT_EQ(0, c->writeSync(area, sizeof area, true));
        ArBuffer buffer(new ArMemory(16, nullptr), 0, 8);
        {
            // The single steps are called with sslLock held by the caller, while the synchronous
            // forms above are called without it.
            ScopedMutexLock lock(&c->sslLock());
            EXPECT_EQ(0, c->sslRead(buffer));
            EXPECT_EQ(0, c->sslWriteBuffer(buffer));
        }
        // The failed write consumed none of the 8 bytes.
        EXPECT_EQ(0u, buffer.begin());
        // Closing twice must be harmless, since the second call finds the connection already
        // closed.
        c->close();
        c->close();
    }
    ::close(listener);
}

TEST_F(SSLConnectionTest, AcceptWithoutContextTurnsTheClientAway)
{
    auto bridge = listeningBridge();
    // The connection completes in the listener's backlog, before the bridge accepts it.
    const int fd = tlspeers::connectLoopback(m_listenPort);
    ASSERT_GE(fd, 0);
    ReportCapture capture;
    pollfd p{bridge->getListenSocket(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000));
    // Starts false, so the true expected below shows that accept set it along with the null
    // result.
    bool retry = false;
    EXPECT_EQ(nullptr, bridge->accept(m_everybody, nullptr, nullptr, &retry));
    EXPECT_TRUE(retry);
    EXPECT_EQ(1u, capture.checkCount());
    char byte = 0;
    // This read blocks: 0 is an orderly end of the stream, while a reset would give -1.
    EXPECT_EQ(0, ::recv(fd, &byte, 1, 0)); // closed by the bridge
    ::close(fd);
}

// The server step runs before the client's hello is there: two calls that want input give
// false with want code 2; later steps go on with the same BIO.
TEST_F(SSLConnectionTest, ServerStepAgainstALateClientHello)
{
    // Set before the handshake, whose traces are counted further down.
    tlstest::TraceLevel level(4);
    SSL_CTX* context = serverContext(u"plain");
    ASSERT_NE(nullptr, context);
    auto bridge = listeningBridge();
    const int relayListener = tlspeers::listenLoopback();
    ASSERT_GE(relayListener, 0);
    // The tool connects to the relay's listener, not to the bridge. Its hello stays unread in
    // `fromClient` while the bridge accepts the separate, still silent connection `toBridge`.
    tlspeers::OpensslProcess client(sClient(tlspeers::localPort(relayListener), {"-tls1_3"}));
    const int fromClient = tlspeers::acceptWithin(relayListener);
    ASSERT_GE(fromClient, 0) << client.output();
    const int toBridge = tlspeers::connectLoopback(m_listenPort);
    ASSERT_GE(toBridge, 0);

    ReportCapture capture;
    auto connection = acceptOn(*bridge, context);
    ASSERT_NE(nullptr, connection);
    int want = -1;
    // No byte has arrived yet, so false here means unfinished rather than failed; the want code
    // tells the two apart.
    EXPECT_FALSE(connection->doSSLAccept(want));
    EXPECT_EQ(SSL_ERROR_WANT_READ, want);
    EXPECT_FALSE(connection->isHandshakeDone());

    // From here the bytes flow between the two sockets, the held-back hello first, and drive()
    // continues the handshake that the step above began.
    tlspeers::Relay relay(fromClient, toBridge);
    ASSERT_TRUE(tlspeers::drive(*connection, true)) << client.output();
    EXPECT_TRUE(connection->isHandshakeDone());
    // The step has run more than once by now, yet each trace is expected once: they belong to the
    // handshake, not to the single step.
    EXPECT_EQ(1u, countPrefix(capture, u"SSLConnection::doSSLAccept() | m_sock="));
    EXPECT_EQ(1u, countPrefix(capture, u"SSL_accept took "));
    EXPECT_TRUE(capture.eventsWithId(msgid::kServerHandshakeFailed).empty());

    // 17 bytes with the line feed, which is the number in the trace below.
    const std::string line = "written over TLS\n";
    EXPECT_EQ(static_cast<int>(line.size()), connection->writeSync(line.data(), static_cast<uint32_t>(line.size())));
    EXPECT_EQ(1u, countPrefix(capture, u"Sent 17 bytes over SSL."));
    EXPECT_TRUE(client.waitFor(line)) << client.output();
    connection->close();
    connection->close();
    // Stopped before its sockets are closed, so that it can't go on copying through closed or
    // reused descriptors.
    relay.stop();
    client.stop();
    ::close(fromClient);
    ::close(toBridge);
    ::close(relayListener);
}

TEST_F(SSLConnectionTest, ServerHandshakeFailureIsLogged)
{
    SSL_CTX* context = serverContext(u"plain");
    ASSERT_NE(nullptr, context);
    auto bridge = listeningBridge();
    const int fd = tlspeers::connectLoopback(m_listenPort);
    ASSERT_GE(fd, 0);
    // Plain HTTP is no TLS record, so the handshake fails outright instead of asking for more
    // input. It is sent before the accept, so the server side has it to read.
    const std::string garbage = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(garbage.size()), ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL));
    auto connection = acceptOn(*bridge, context);
    ASSERT_NE(nullptr, connection);
    ReportCapture capture;
    EXPECT_FALSE(tlspeers::drive(*connection, true));
    const auto events = capture.eventsWithId(msgid::kServerHandshakeFailed);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(3, events[0].level);
    // err=1 is SSL_ERROR_SSL. Only the start is compared, because the error text after it comes
    // from OpenSSL and depends on its version.
    EXPECT_EQ(0u, events[0].params[0].rfind(u"(err=1, ip=127.0.0.1) : error:", 0)) << ArString(events[0].params[0].c_str()).toUTF8().c_str();
    ::close(fd);
}

TEST_F(SSLConnectionTest, ClientCertificateIsLoggedAndDumped)
{
    SSL_CTX* context =
        serverContext(u"logging", "<SSLVerifyClient log=\"true\" writeCertToFile=\"true\">required</SSLVerifyClient>");
    ASSERT_NE(nullptr, context);
    tlstest::TempFolder dumps;
    struct Case {
        const char* what;
        std::string folder;
        // Whether the dump is expected to succeed. The handshake itself must succeed in both
        // cases.
        bool written;
    } const cases[] = {
        {"into the folder", dumps.path(), true},
        {"into a missing folder", dumps / "missing", false},
    };
    for (const Case& c : cases) {
        // Client certificates are dumped into the executable's folder.
        arssl::setExecutableFolderForTests(ArString(c.folder.c_str()));
        // Made anew for each case and before the client, because it sets the m_listenPort that
        // sClient is given.
        auto bridge = listeningBridge();
        tlspeers::OpensslProcess client(
            sClient(m_listenPort, {"-cert", tlstest::file("client.pem"), "-key", tlstest::file("client.key")}));
        auto connection = acceptOn(*bridge, context);
        ASSERT_NE(nullptr, connection) << c.what;
        ReportCapture capture;
        ASSERT_TRUE(tlspeers::drive(*connection, true)) << c.what << "\n" << client.output();
        const auto events = capture.eventsWithId(msgid::kText);
        // The received certificate is reported in both cases; a dump that fails adds a second
        // event, the error.
        ASSERT_EQ(c.written ? 1u : 2u, events.size()) << c.what;
        EXPECT_EQ(arreport::EventKind::Information, events[0].kind);
        EXPECT_EQ(1, events[0].level);
        EXPECT_EQ(u"SSL client certificate received : subject=/CN=client, issuer=/CN=Test CA", events[0].params[0]);
        // The name is built from the connection's address text, taken while the connection is
        // still open.
        const std::string file = c.folder + "/client_cert_" +
                                 std::string(arssl::addressText(connection.get()).toUTF8().c_str()) + ".der";
        if (c.written) {
            // Reading the file back with the tool shows that it is a complete DER certificate. The
            // tool prints the name with spaces, unlike the logged "/CN=client".
            tlspeers::OpensslProcess reader({"x509", "-inform", "DER", "-in", file, "-noout", "-subject"});
            EXPECT_TRUE(reader.waitFor("subject=CN = client")) << reader.output();
        } else {
            EXPECT_EQ(arreport::EventKind::Error, events[1].kind);
            EXPECT_EQ(3, events[1].level);
            EXPECT_EQ(u"Failed to write client certificate : err=No such file or directory", events[1].params[0]);
        }
        connection->close();
    }
}

// The client step against s_server, then a second connection that resumes the session: under
// TLS 1.2 the session is cached at the end of the handshake, under TLS 1.3 the ticket comes
// with the first read.
class ClientStepTest : public SSLConnectionTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ClientStepTest, HandshakeAndSessionReuseAgainstSServer)
{
    // The parameter is both the option handed to the tool and the switch between the two sets of
    // expectations.
    const bool tls13 = std::string(GetParam()) == "-tls1_3";
    tlstest::TraceLevel level(4);
    // With port 0 the system picks a free port, which acceptPort() then reports. -www makes the
    // tool answer a GET with a status page.
    tlspeers::OpensslProcess server({"s_server", "-accept", "127.0.0.1:0", "-cert", tlstest::file("server.pem"), "-key",
                                     tlstest::file("server.key"), "-www", GetParam()});
    const int port = server.acceptPort();
    ASSERT_NE(0, port) << server.output();
    SSLSessionCache* cache = m_support->getSessionCache();
    SSLCommBridge bridge;
    // Both rounds share the server process and the session cache; that is what lets round 1 resume
    // the session left by round 0.
    for (int round = 0; round < 2; ++round) {
        ReportCapture capture;
        ArString error;
        std::unique_ptr<SSLConnection> connection(static_cast<SSLConnection*>(
            bridge.connect(ArString(u"localhost"), static_cast<uint16_t>(port), error, 0, 0, 0, 0, nullptr,
                           m_support->getClientContext())));
        ASSERT_NE(nullptr, connection) << error.toUTF8().c_str();
        ASSERT_TRUE(tlspeers::drive(*connection, false)) << server.output();
        EXPECT_EQ(tls13 ? TLS1_3_VERSION : TLS1_2_VERSION, SSL_version(connection->ssl()));
        EXPECT_EQ(1u, countPrefix(capture, u"SSL_connect took "));
        EXPECT_EQ(round == 1, SSL_session_reused(connection->ssl()) == 1) << "round " << round;
        EXPECT_EQ(round == 1 ? 1u : 0u, countPrefix(capture, u"Retrieved session ")) << "round " << round;
        EXPECT_EQ(round == 1 ? 1u : 0u, countPrefix(capture, u"Reused SSL session ")) << "round " << round;
        // Under 1.3 nothing is cached before the first read.
        EXPECT_EQ(tls13 && round == 0 ? 0u : 1u, cache->size()) << "round " << round;

        const std::string request = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(static_cast<int>(request.size()),
                  connection->writeSync(request.data(), static_cast<uint32_t>(request.size())));
        std::string response;
        char buffer[4096];
        int n = 0;
        // Reads until the stream ends. Under 1.3 these reads also take in the tickets that the
        // cache checks below depend on.
        while ((n = connection->readSync(buffer, sizeof buffer)) > 0)
            response.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(0u, response.rfind("HTTP/1.0 200 ok", 0)) << response;
        EXPECT_EQ(1u, cache->size());
        if (tls13) {
            // Fresh tickets replace the cached one, on the resumed connection too.
            EXPECT_GE(countPrefix(capture, round == 0 ? u"Add new SSL session to cache : " : u"Replacing session "),
                      1u);
        } else {
            EXPECT_EQ(round == 0 ? 1u : 0u, countPrefix(capture, u"Add new SSL session to cache : "));
            EXPECT_EQ(0u, countPrefix(capture, u"Replacing session "));
        }
        connection->close();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, ClientStepTest, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Test names may not contain a dash, so "-tls1_2" becomes "tls1_2".
                             return std::string(info.param).substr(1);
                         });

} // namespace
