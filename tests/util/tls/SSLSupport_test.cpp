// The TLS support's contexts: client defaults and settings, server contexts from their
// elements, the error table, pass phrases, the verify tables, the engine, the temporary-DH
// callback and the session job.
#include "util/tls/SSLSupport.h"

#include "tests/util/core/ReportCapture.h"
#include "tests/util/tls/TlsFixtures.h"
#include "util/core/MessageIds.h"
#include "util/tls/SSLEngine.h"
#include "util/tls/SSLSessionCache.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

using tlstest::parseXml;

// Stands in for RAND_status, where 0 means the generator lacks seed data.
int randNotSeeded()
{
    return 0;
}

class SSLSupportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tlstest::exeFolder().empty()) << "the openssl tool made no fixtures";
        // The default CA folder is "certs" below this one. Tests that need it to be absent set
        // another folder before they build a support.
        arssl::setExecutableFolderForTests(ArString(tlstest::exeFolder().c_str()));
    }
    void TearDown() override { arssl::setExecutableFolderForTests(ArString()); }

    // An empty string becomes a null node, which is how the tests ask for the defaults.
    static std::unique_ptr<SSLSupport> make(const std::string& sslXml)
    {
        return std::make_unique<SSLSupport>(sslXml.empty() ? ArConfigNodePtr() : parseXml(sslXml));
    }
    static std::unique_ptr<SSLSupport> makeClient(const std::string& clientXml)
    {
        return make("<SSL><SSLClientCtx>" + clientXml + "</SSLClientCtx></SSL>");
    }
    // A server context element with the certificate and key files (relative to the fixtures).
    static ArConfigNodePtr server(const std::string& cert, const std::string& key, const std::string& extra = "",
                                  const std::string& attributes = "")
    {
        // The attributes go straight behind the element name, so a non-empty value has to begin
        // with a space. Extra elements follow the two file elements.
        return parseXml("<SSLServerCtx" + attributes + "><SSLCertificateFile>" + cert +
                        "</SSLCertificateFile><SSLCertificateKeyFile>" + key + "</SSLCertificateKeyFile>" + extra +
                        "</SSLServerCtx>");
    }
    static ArString base() { return ArString(tlstest::folder().c_str()); }
    // The support keeps the context and finds it again by name, so tests that build several must
    // vary the name.
    static SSL_CTX* build(SSLSupport& s, const char16_t* name, const ArConfigNodePtr& element)
    {
        return s.getContext(ArString(name), base(), element);
    }

    tlstest::IpcDirScope m_ipc;
};

TEST_F(SSLSupportTest, DefaultClientContext)
{
    // Created before the support, so events and failed checks during construction count as well.
    ReportCapture capture;
    auto support = make("");
    SSL_CTX* ctx = support->getClientContext();
    ASSERT_NE(nullptr, ctx);
    EXPECT_TRUE(support->verifiesServer());
    // No CA setting was given, so the folder comes from the executable folder.
    EXPECT_EQ(ArString((tlstest::exeFolder() + "/certs").c_str()), support->caFolder());
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_CTX_get_verify_mode(ctx));
    EXPECT_EQ(&SSLSupport::verifyServerCallback, SSL_CTX_get_verify_callback(ctx));
    EXPECT_EQ(9, SSL_CTX_get_verify_depth(ctx));
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
    EXPECT_EQ(SSLSupport::kDefaultCipherList, support->clientCipherList());
    // The line above ties the getter to the constant; this one pins the text, so a change to the
    // constant is noticed here.
    EXPECT_EQ("ALL:!aNULL:!eNULL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", support->clientCipherList());

    const uint64_t named = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3;
    const uint64_t options = SSL_CTX_get_options(ctx);
    // SSL_OP_ALL has several bits, so all of them are compared rather than tested for being
    // non-zero.
    EXPECT_EQ(named, options & named);
    // What the old numbers would switch on today.
    const uint64_t reassigned = 0x83000BFFull & ~named;
    // The named options were masked out of this set first, so a bit that is meant to be on does
    // not count against the context.
    EXPECT_EQ(0u, options & reassigned);
    EXPECT_EQ(0u, options & (SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_ALLOW_CLIENT_RENEGOTIATION));
    // No anonymous suite is left for TLS 1.2 and below.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    // The list belongs to the context and is not freed here.
    ASSERT_NE(nullptr, ciphers);
    // TLS 1.3 suites may be in the list too; they report "any" authentication, not none, and pass.
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        EXPECT_NE(NID_auth_null, SSL_CIPHER_get_auth_nid(sk_SSL_CIPHER_value(ciphers, i)))
            << SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i));
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(0u, capture.checkCount());
}

TEST_F(SSLSupportTest, ClientSettings)
{
    // Verification off needs no CA.
    arssl::setExecutableFolderForTests(ArString(tlstest::folder().c_str()));
    {
        // The fixture folder has no "certs" below it, so with verification on there would be no
        // client context. The upper-case value shows that case does not matter.
        auto support = makeClient("<SSLVerifyCertificate>FALSE</SSLVerifyCertificate>");
        ASSERT_NE(nullptr, support->getClientContext());
        EXPECT_FALSE(support->verifiesServer());
        EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(support->getClientContext()));
    }
    // Depths, and a CA file in place of the folder.
    struct Case {
        const char* depth;
        int expected;
    };
    // The empty depth leaves the element out and gives the default 9. A negative one is raised to
    // 0, and 0 itself is kept rather than taken for missing.
    for (const Case& c : {Case{"", 9}, Case{"-3", 0}, Case{"4", 4}, Case{"0", 0}}) {
        // The executable folder still has no "certs", so the context can be built only if the CA
        // file stands in for the folder.
        auto support = makeClient("<SSLCACertificateFile>" + tlstest::file("ca.pem") + "</SSLCACertificateFile>" +
                                  (*c.depth ? std::string("<SSLVerifyDepth>") + c.depth + "</SSLVerifyDepth>" : ""));
        ASSERT_NE(nullptr, support->getClientContext()) << c.depth;
        EXPECT_EQ(c.expected, support->verifyDepth()) << c.depth;
        // Compared on both sides, so a depth that is parsed but not handed to the library shows
        // up.
        EXPECT_EQ(c.expected, SSL_CTX_get_verify_depth(support->getClientContext())) << c.depth;
    }
}

TEST_F(SSLSupportTest, ClientErrors)
{
    tlstest::TraceLevel level(4);
    arssl::setExecutableFolderForTests(ArString(tlstest::folder().c_str())); // no "certs" there
    {
        ReportCapture capture;
        auto support = make("");
        // The support object exists even though its client context could not be built.
        EXPECT_EQ(nullptr, support->getClientContext());
        EXPECT_TRUE(support->caFolder().isEmpty());
        const auto traces = capture.traces();
        EXPECT_NE(traces.end(), std::find(traces.begin(), traces.end(),
                                          u"How can I verify a cert if you don't tell me which CA's you trust???"));
        // A missing CA is reported by the trace line alone, without an event.
        EXPECT_TRUE(capture.events().empty());
    }
    {
        ReportCapture capture;
        auto support = makeClient("<SSLCACertificateFile>" + tlstest::file("bad-ca.pem") + "</SSLCACertificateFile>");
        EXPECT_EQ(nullptr, support->getClientContext());
        const auto events = capture.eventsWithId(msgid::kCaLocationsFailed);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ(arssl::kCategory, events[0].category);
        EXPECT_EQ(arreport::kReport, events[0].level);
        // The only parameter is the reason text; its wording is left open and just has to be
        // there.
        ASSERT_EQ(1u, events[0].params.size());
        EXPECT_FALSE(events[0].params[0].empty());
    }
    {
        ReportCapture capture;
        auto support = makeClient("<SSLCACertificateFile>" + tlstest::file("ca.pem") +
                                  "</SSLCACertificateFile><SSLCipherSuite>NOT-A-CIPHER</SSLCipherSuite>");
        // The CA file is good, so the cipher list is the one thing that can fail.
        EXPECT_EQ(nullptr, support->getClientContext());
        const auto events = capture.eventsWithId(msgid::kCipherListRejected);
        ASSERT_EQ(1u, events.size());
        ASSERT_EQ(2u, events[0].params.size());
        // The rejected list comes first and the library's reason second.
        EXPECT_EQ(u"NOT-A-CIPHER", events[0].params[0]);
        EXPECT_NE(std::u16string::npos, events[0].params[1].find(u"no cipher match"));
    }
    {
        ReportCapture capture;
        // The replacement covers just the construction and is taken back before the assertions,
        // because a failed ASSERT returns at once and would leave it in place for later tests.
        const arssl::RandStatusFn previous = arssl::setRandStatusForTests(&randNotSeeded);
        auto support = make("");
        arssl::setRandStatusForTests(previous);
        const auto events = capture.eventsWithId(msgid::kRandomNotSeeded);
        ASSERT_EQ(1u, events.size());
        EXPECT_TRUE(events[0].params.empty());
    }
}

TEST_F(SSLSupportTest, ServerContextFromRelativePathsAndFirstBuildWins)
{
    // A folder of its own, apart from the executable and fixture folders, so the files are found
    // only if the paths are joined to the folder passed in.
    tlstest::TempFolder adaptor{"tlsadaptor"};
    // The files sit one level down, so both the sub-folder and the separator have to be handled.
    ASSERT_EQ(0, tlstest::run("mkdir '" + adaptor.path() + "/keys' && cp '" + tlstest::file("server.pem") + "' '" +
                              tlstest::file("server.key") + "' '" + adaptor.path() + "/keys/'"));
    // Adaptor.xml as the adaptor folder holds it: backslashes and a relative folder.
    tlstest::writeFile(adaptor / "Adaptor.xml",
                       "<Root><SSL><SSLServerCtx type=\"PEM\"><SSLCertificateFile>keys\\server.pem</SSLCertificateFile>"
                       "<SSLCertificateKeyFile>keys/server.key</SSLCertificateKeyFile></SSLServerCtx></SSL></Root>");
    const ArConfigNodePtr root = ArConfig::processFile(ArString((adaptor / "Adaptor.xml").c_str()), false);
    const ArConfigNodePtr element = ArConfig::findPath(root, ArString(u"SSL/SSLServerCtx"));
    ASSERT_TRUE(element);

    ReportCapture capture;
    auto support = make("");
    // The certificate path is written with a backslash, which is an ordinary file name character
    // here. Loading succeeds only because it is turned into a slash.
    SSL_CTX* ctx = support->getContext(ArString(u"Adaptor"), ArString(adaptor.path().c_str()), element);
    ASSERT_NE(nullptr, ctx);
    EXPECT_TRUE(capture.events().empty());
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
    const uint64_t named = SSL_OP_ALL | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_SINGLE_DH_USE;
    EXPECT_EQ(named, SSL_CTX_get_options(ctx) & named);
    EXPECT_EQ(0u, SSL_CTX_get_options(ctx) & (SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_ALLOW_CLIENT_RENEGOTIATION));
    // Without an SSLVerifyClient element the client is not asked for a certificate.
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(ctx));
    // In seconds: the default of five minutes.
    EXPECT_EQ(300, SSL_CTX_get_timeout(ctx));
    ASSERT_NE(nullptr, SSLSupport::serverFlags(ctx));
    // Flags exist for server contexts alone, so a null result tells the client context apart.
    EXPECT_EQ(nullptr, SSLSupport::serverFlags(support->getClientContext()));

    // The same name in other case: the first context, the element not read.
    EXPECT_EQ(ctx, support->getContext(ArString(u"ADAPTOR"), ArString(), server("missing.pem", "missing.key")));
    // A known name is answered before the element is looked at, so even a null element is
    // accepted.
    EXPECT_EQ(ctx, support->getContext(ArString(u"adaptor"), ArString(), ArConfigNodePtr()));
    // The missing files named in the second request caused no event, which shows they were not
    // opened.
    EXPECT_TRUE(capture.events().empty());
    // Only ASCII letters fold; no element gives nothing.
    EXPECT_EQ(nullptr, support->getContext(ArString(u"\u00C4daptor"), ArString(), ArConfigNodePtr()));
}

TEST_F(SSLSupportTest, ServerErrorTable)
{
    // One byte more than the 32 that OpenSSL allows for a session id context.
    const std::string longName(33, 'n');
    struct Case {
        const char* what;
        std::string name;
        ArConfigNodePtr element;
        uint32_t id; // 0: null without any event
    };
    // Nearly all rows use the name "a", which works because a failed build is not stored under its
    // name: each row starts afresh. The weak key and the SHA-1 signature count as certificate
    // errors, although their files exist and can be read.
    const Case cases[] = {
        {"missing certificate", "a", server("missing.pem", "server.key"), msgid::kCertificateChainNotLoaded},
        {"certificate outside the folder", "a", server("../x/server.pem", "server.key"),
         msgid::kCertificateChainNotLoaded},
        {"key of another certificate", "a", server("server.pem", "wrong.key"), msgid::kPrivateKeyNotLoaded},
        {"missing key", "a", server("server.pem", "missing.key"), msgid::kPrivateKeyNotLoaded},
        {"key outside the folder", "a", server("server.pem", "../server.key"), msgid::kPrivateKeyNotLoaded},
        {"1024-bit RSA", "a", server("weak.pem", "weak.key"), msgid::kCertificateChainNotLoaded},
        {"SHA-1 signature", "a", server("sha1.pem", "server.key"), msgid::kCertificateChainNotLoaded},
        {"bad cipher list", "a", server("server.pem", "server.key", "<SSLCipherSuite>NOPE</SSLCipherSuite>"),
         msgid::kCipherListRejected},
        {"name over 32 bytes", longName, server("server.pem", "server.key"), msgid::kSessionIdContextRejected},
        {"empty certificate", "a", server("", "server.key"), 0},
        {"empty key", "a", server("server.pem", ""), 0},
    };
    // One support serves all the rows, so a failure must not spoil the builds after it.
    auto support = make("");
    for (const Case& c : cases) {
        ReportCapture capture;
        EXPECT_EQ(nullptr, support->getContext(ArString(c.name.c_str()), base(), c.element)) << c.what;
        const auto events = capture.events();
        // An empty certificate or key element also gives null, but silently.
        if (c.id == 0) {
            EXPECT_TRUE(events.empty()) << c.what;
            continue;
        }
        // Exactly one event means the build stops at its first failure and does not go on to
        // report consequences of it.
        ASSERT_EQ(1u, events.size()) << c.what;
        EXPECT_EQ(c.id, events[0].id) << c.what;
        EXPECT_EQ(arssl::kCategory, events[0].category) << c.what;
        // The last parameter holds the reason, whichever step failed.
        EXPECT_FALSE(events[0].params.back().empty()) << c.what;
    }
    // The certificate error names the joined path.
    ReportCapture capture;
    // Only the event matters here, so the null result is ignored.
    build(*support, u"b", server("missing.pem", "server.key"));
    const auto events = capture.eventsWithId(msgid::kCertificateChainNotLoaded);
    ASSERT_EQ(1u, events.size());
    ASSERT_EQ(2u, events[0].params.size());
    // The event carries the fixture folder joined with the file name, not the bare name from the
    // element.
    EXPECT_EQ(std::u16string(ArString(tlstest::file("missing.pem").c_str()).c_str()), events[0].params[0]);
    // A failed build is tried again.
    EXPECT_NE(nullptr, build(*support, u"b", server("server.pem", "server.key")));
}

TEST_F(SSLSupportTest, PassPhraseForms)
{
    // The two flags are separate because a phrase can fail in two ways: it is empty, or it is
    // there but does not open the key.
    struct Case {
        const char* what;
        std::string phrase; // the SSLPassPhrase element, or empty for none
        bool built;
        bool emptyReported;
    };
    const std::string p = "<SSLPassPhrase>";
    const std::string e = "<SSLPassPhrase encrypt=\"TRUE\">";
    // Invalid Base64 yields no phrase, so it is reported as an empty one, just like an empty or
    // absent element. A wrong phrase is not empty and gives only the key error. An encrypt value
    // of "no" leaves the text as it stands.
    const Case cases[] = {
        {"plain", p + tlstest::kPhrase + "</SSLPassPhrase>", true, false},
        {"Base64", e + tlstest::kPhraseBase64 + "</SSLPassPhrase>", true, false},
        {"Base64 with -", e + tlstest::kPhraseBase64Dash + "</SSLPassPhrase>", true, false},
        {"encrypt false is plain", "<SSLPassPhrase encrypt=\"no\">" + std::string(tlstest::kPhrase) + "</SSLPassPhrase>",
         true, false},
        {"invalid Base64", e + "!!!!</SSLPassPhrase>", false, true},
        {"empty", p + "</SSLPassPhrase>", false, true},
        {"none", "", false, true},
        {"wrong", p + "not-the-phrase</SSLPassPhrase>", false, false},
    };
    auto support = make("");
    // Numbers the contexts 1, 2 and so on. With a repeated name the first context would come back
    // and the row's phrase would not be tried.
    int n = 0;
    for (const Case& c : cases) {
        ReportCapture capture;
        const ArString name = ArString::fromInt(++n);
        SSL_CTX* ctx = support->getContext(name, base(), server("server.pem", "server-enc.key", c.phrase));
        EXPECT_EQ(c.built, ctx != nullptr) << c.what;
        EXPECT_EQ(c.emptyReported ? 1u : 0u, capture.eventsWithId(msgid::kEmptyPassPhrase).size()) << c.what;
        // Whatever is wrong with the phrase, the build ends in one private key event; the empty
        // phrase event comes on top of it.
        EXPECT_EQ(c.built ? 0u : 1u, capture.eventsWithId(msgid::kPrivateKeyNotLoaded).size()) << c.what;
        // Wiped after use, and the context no longer points at it.
        EXPECT_TRUE(support->passPhraseForTests().empty()) << c.what;
        if (ctx) {
            EXPECT_EQ(nullptr, SSL_CTX_get_default_passwd_cb_userdata(ctx)) << c.what;
            // Any later read that wants a phrase gets our callback, never the terminal.
            EXPECT_EQ(&SSLSupport::passPhraseCallback, SSL_CTX_get_default_passwd_cb(ctx)) << c.what;
        }
    }
    // A plain key never asks for a phrase.
    ReportCapture capture;
    EXPECT_NE(nullptr, build(*support, u"plain-key", server("server.pem", "server.key")));
    // Even the missing phrase goes unreported, since the callback that would report it is not run
    // for an unencrypted key.
    EXPECT_TRUE(capture.events().empty());
}

TEST_F(SSLSupportTest, PassPhraseCallbackBounds)
{
    ReportCapture capture;
    char buffer[8];
    // Seven characters and the closing zero fill the eight bytes exactly, the longest phrase that
    // fits.
    char phrase[] = "1234567";
    EXPECT_EQ(7, SSLSupport::passPhraseCallback(buffer, sizeof buffer, 0, phrase));
    EXPECT_STREQ("1234567", buffer);
    // Eight characters would need nine bytes. The phrase is refused with length 0 instead of being
    // cut, as a shortened phrase would only fail later as a wrong one.
    char longer[] = "12345678";
    EXPECT_EQ(0, SSLSupport::passPhraseCallback(buffer, sizeof buffer, 0, longer));
    // Checked before the empty phrases are tried: a phrase that is too long gives no event, while
    // those do.
    EXPECT_TRUE(capture.events().empty());
    char empty[] = "";
    EXPECT_EQ(0, SSLSupport::passPhraseCallback(buffer, sizeof buffer, 0, empty));
    EXPECT_EQ(0, SSLSupport::passPhraseCallback(buffer, sizeof buffer, 0, nullptr));
    // One event for the empty string and one for the null pointer.
    EXPECT_EQ(2u, capture.eventsWithId(msgid::kEmptyPassPhrase).size());
}

TEST_F(SSLSupportTest, VerifyClientAndDepthTables)
{
    // The library's own depth is read from an untouched context, so the table need not assume its
    // value.
    SSL_CTX* fresh = SSL_CTX_new(TLS_method());
    const int libraryDepth = SSL_CTX_get_verify_depth(fresh);
    SSL_CTX_free(fresh);
    struct Case {
        const char* verify; // the SSLVerifyClient element, or empty for none
        const char* depth;
        int mode;
        int expectedDepth;
        SSLSupport::ServerFlags flags;
    };
    // With "none", and with an unknown word such as "sometimes", the depth setting has no effect.
    // A depth of -3 ends at the library's value here, whereas the client context turns it into 0.
    // Without a depth element, a context that asks for certificates gets 9.
    const Case cases[] = {
        {"", "", SSL_VERIFY_NONE, libraryDepth, {}},
        {"<SSLVerifyClient>none</SSLVerifyClient>", "3", SSL_VERIFY_NONE, libraryDepth, {}},
        {"<SSLVerifyClient>sometimes</SSLVerifyClient>", "3", SSL_VERIFY_NONE, libraryDepth, {}},
        {"<SSLVerifyClient>OPTIONAL</SSLVerifyClient>", "", SSL_VERIFY_PEER, 9, {}},
        {"<SSLVerifyClient>required</SSLVerifyClient>", "2", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, 2, {}},
        {"<SSLVerifyClient>optional_no_ca</SSLVerifyClient>", "-3", SSL_VERIFY_PEER, libraryDepth, {false, false, true}},
        {"<SSLVerifyClient log=\"TRUE\" writeCertToFile=\"true\">optional</SSLVerifyClient>", "0", SSL_VERIFY_PEER, 0,
         {true, true, false}},
        {"<SSLVerifyClient log=\"yes\">required</SSLVerifyClient>", "", SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
         9, {}},
    };
    auto support = make("");
    int n = 0;
    for (const Case& c : cases) {
        const std::string extra =
            std::string(c.verify) + (*c.depth ? std::string("<SSLVerifyDepth>") + c.depth + "</SSLVerifyDepth>" : "");
        SSL_CTX* ctx = support->getContext(ArString::fromInt(++n), base(), server("server.pem", "server.key", extra));
        ASSERT_NE(nullptr, ctx) << c.verify;
        EXPECT_EQ(c.mode, SSL_CTX_get_verify_mode(ctx)) << c.verify;
        EXPECT_EQ(c.expectedDepth, SSL_CTX_get_verify_depth(ctx)) << c.verify;
        // With verification off the callback is left open.
        if (c.mode != SSL_VERIFY_NONE) {
            EXPECT_EQ(&SSLSupport::verifyClientCallback, SSL_CTX_get_verify_callback(ctx)) << c.verify;
        }
        const SSLSupport::ServerFlags* flags = SSLSupport::serverFlags(ctx);
        // The flags exist even when no client certificate is asked for; they are then all false.
        ASSERT_NE(nullptr, flags);
        EXPECT_EQ(c.flags.logClientCertificates, flags->logClientCertificates) << c.verify;
        EXPECT_EQ(c.flags.writeCertificatesToFile, flags->writeCertificatesToFile) << c.verify;
        // Only optional_no_ca sets this flag; plain "optional" leaves it off, so a bad certificate
        // is not excused there.
        EXPECT_EQ(c.flags.acceptFailedOptional, flags->acceptFailedOptional) << c.verify;
    }
}

TEST_F(SSLSupportTest, SessionTimeout)
{
    tlstest::TraceLevel level(4);
    struct Case {
        const char* minutes;
        long seconds;
        bool traced;
    };
    auto support = make("");
    int n = 0;
    // Minutes become seconds, so 7 gives 420. Zero and negative values fall back to five minutes,
    // 300 seconds, with a trace line; a missing element gives the same 300 without one.
    for (const Case& c : {Case{"", 300, false}, Case{"0", 300, true}, Case{"-2", 300, true}, Case{"7", 420, false}}) {
        ReportCapture capture;
        const std::string extra = *c.minutes ? std::string("<SSLSessionTimeout>") + c.minutes + "</SSLSessionTimeout>" : "";
        SSL_CTX* ctx = support->getContext(ArString::fromInt(++n), base(), server("server.pem", "server.key", extra));
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(c.seconds, SSL_CTX_get_timeout(ctx)) << c.minutes;
        const auto traces = capture.traces();
        // Compared with the flag rather than simply expected, so a trace line in a row that should
        // be quiet fails as well.
        EXPECT_EQ(c.traced, std::find(traces.begin(), traces.end(), u"Invalid session timeout; resetting to 5") !=
                                traces.end())
            << c.minutes;
    }
}

TEST_F(SSLSupportTest, EngineMethodBitsTable)
{
    struct Case {
        std::vector<const char16_t*> texts;
        unsigned bits;
    };
    // The bits are ORed together: RSA 0x01 and DH 0x04 give 0x05; ciphers 0x40, digests 0x80, DSA
    // 0x02 and RAND 0x08 give 0xCA. No text, or none that is recognised, means all methods, but an
    // unknown text beside a known one is skipped: "other" with RAND gives 0x08.
    const Case cases[] = {
        {{}, 0xFFFF},
        {{u"RSA", u"dh"}, 0x05},
        {{u"rsa", u"ALL", u"DH"}, 0xFFFF},
        {{u"Ciphers", u"DIGESTS", u"DSA", u"RAND"}, 0xCA},
        {{u"other"}, 0xFFFF},
        {{u"other", u"RAND"}, 0x08},
    };
    for (const Case& c : cases) {
        std::vector<ArString> texts;
        for (const char16_t* t : c.texts)
            texts.emplace_back(t);
        EXPECT_EQ(c.bits, arssl::engineMethodBits(texts)) << texts.size();
    }
}

TEST_F(SSLSupportTest, EngineThatCannotLoad)
{
    tlstest::TraceLevel level(4);
    struct Case {
        const char* xml;
        const char16_t* name;
    };
    // An unknown id, and a known engine whose command fails (it has no library to load).
    for (const Case& c : {Case{"<SSLEngine>no-such-engine</SSLEngine>", u"no-such-engine"},
                          Case{"<SSLEngine>dynamic</SSLEngine><SSLEnginePreCmds><ID>nothing-here</ID>"
                               "<LOAD/></SSLEnginePreCmds>",
                               u"dynamic"}}) {
        ReportCapture capture;
        // The engine elements stand directly below SSL, not inside the client context element.
        auto support = make(std::string("<SSL>") + c.xml + "</SSL>");
        EXPECT_EQ(nullptr, support->engine());
        const auto events = capture.eventsWithId(msgid::kCryptoEngineNotLoaded);
        ASSERT_EQ(1u, events.size()) << c.xml;
        // The event names just the engine; the reason goes to the trace line looked for next.
        EXPECT_EQ(std::vector<std::u16string>{c.name}, events[0].params);
        bool traced = false;
        // Only the start is compared, since the text after the colon is the library's and differs
        // between the two cases.
        for (const std::u16string& t : capture.traces())
            traced = traced || t.rfind(u"Failed to load engine (" + std::u16string(c.name) + u"): ", 0) == 0;
        EXPECT_TRUE(traced) << c.xml;
        // Start-up goes on.
        EXPECT_NE(nullptr, support->getClientContext());
    }
}

TEST_F(SSLSupportTest, TmpDHCallbackAlwaysGives2048Bits)
{
    // The callback is static and gets its parameters from the process-wide instance, so it has
    // nothing to give before there is one. This needs the tests before it to leave no instance
    // behind.
    EXPECT_EQ(nullptr, SSLSupport::tmpDHCallback(nullptr, 0, 1024)); // no instance yet
    ASSERT_TRUE(SSLSupport::createInstance(ArConfigNodePtr()));
    SSLSupport* support = SSLSupport::instance();
    ASSERT_NE(nullptr, support);
    // Built on the process-wide instance, not on a support of the test's own, because that is the
    // one the callback asks.
    SSL_CTX* ctx = build(*support, u"dh", server("server.pem", "server.key"));
    ASSERT_NE(nullptr, ctx);
    SSL* ssl = SSL_new(ctx);
    // The size asked for makes no difference: 512 is raised to 2048 and 4096 is lowered to it.
    for (int bits : {512, 1024, 2048, 4096})
        EXPECT_EQ(2048, SSLDHParams::bitsOf(SSLSupport::tmpDHCallback(ssl, 0, bits))) << bits;
    // Asked directly, the support does give 512 bits, so the fixed size is the callback's rule and
    // not a limit of the parameters.
    EXPECT_EQ(512, SSLDHParams::bitsOf(support->getDHParams(512)));
    // Released before the instance that owns the context it was made from.
    SSL_free(ssl);
    // Takes the instance away again, so the test leaves the process as its first line expects to
    // find it.
    EXPECT_TRUE(SSLSupport::destroyInstance());
    EXPECT_EQ(nullptr, SSLSupport::instance());
}

TEST_F(SSLSupportTest, GcSessionsFlushesOnlyServerContexts)
{
    ReportCapture capture;
    auto support = make("");
    SSL_CTX* ctx = build(*support, u"gc", server("server.pem", "server.key"));
    ASSERT_NE(nullptr, ctx);
    // Makes a session that began 100 seconds ago with a lifetime of 10, so it ran out 90 seconds
    // ago. The caller owns the reference it returns.
    const auto expired = [](unsigned char id) {
        SSL_SESSION* s = SSL_SESSION_new();
        // The ids must differ, since the context's cache would replace a session by another with
        // the same id.
        SSL_SESSION_set1_id(s, &id, 1);
        SSL_SESSION_set_time(s, static_cast<long>(std::time(nullptr)) - 100);
        SSL_SESSION_set_timeout(s, 10);
        return s;
    };
    SSL_SESSION* gone = expired(1);
    SSL_SESSION* live = expired(2);
    // Began 100 seconds ago as well, but with a lifetime of 1000 it has 900 left.
    SSL_SESSION_set_timeout(live, 1000);
    ASSERT_EQ(1, SSL_CTX_add_session(ctx, gone));
    ASSERT_EQ(1, SSL_CTX_add_session(ctx, live));
    // SSL_CTX_add_session took a reference of its own, so the test gives up its two here and the
    // context keeps the sessions alive.
    SSL_SESSION_free(gone);
    SSL_SESSION_free(live);
    ASSERT_EQ(2, SSL_CTX_sess_number(ctx));
    // This cache, unlike the library's above, takes over the caller's reference, so there is no
    // matching free.
    support->getSessionCache()->addSession(support->getClientContext(), ArString(u"h"), 1, SSL_SESSION_new());

    support->gcSessions();
    // The expired session is gone and the live one stays, so the job flushes by time and does not
    // empty the cache.
    EXPECT_EQ(1, SSL_CTX_sess_number(ctx));
    // The client session cache is not touched by the job.
    EXPECT_EQ(1u, support->getSessionCache()->size());
    support.reset(); // the client context's sessions go with it: no failed check
    // A session cache destroyed with entries left fails a check, so the support has to remove the
    // client context's sessions before its cache goes.
    EXPECT_EQ(0u, capture.checkCount());
}

} // namespace
