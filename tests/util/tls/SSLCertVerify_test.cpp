// Certificate-chain and host-name verification, against the openssl tool's verdicts.
#include "util/tls/SSLCrypto.h"

#include "tests/util/tls/CryptoFixtures.h"
#include "tests/util/tls/HostNameCases.h"

#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <string>

using namespace cryptotest;

namespace {

// A leaf for www.example.test signed by the test CA that expired yesterday; the tool cannot
// back-date one. Its path, or "" on failure.
std::string expiredLeaf()
{
    // The lambda runs once per process, and its result is kept, a failure's empty path included.
    // It reads the fixture keys, so the first call must come after the fixtures are known to
    // exist.
    static const std::string made = [] {
        const std::string path = file("expired.pem");
        const Pkey leafKey = readPrivateKey(file("leaf.key"));
        const Pkey caKey = readPrivateKey(file("ca.key"));
        const Cert ca = readCertificate(file("ca.pem"));
        Cert cert(X509_new());
        // The early return comes before the raw `name` and `san` are allocated; past this point
        // the function must reach the two frees below.
        if (!leafKey || !caKey || !ca || !cert)
            return std::string();
        X509_NAME* name = X509_NAME_new();
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("www.example.test"), -1, -1, 0);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, ca.get(), cert.get(), nullptr, nullptr, 0);
        // No configuration database is needed because the value text holds the whole name.
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:www.example.test");
        // The validity runs from two days ago to one day ago, a proper one-day window that lies
        // wholly in the past. With the CA's name as issuer, its signature and a fitting host name,
        // the date is the one thing left to refuse. The signature is made last, as it covers the
        // fields before it.
        const bool ok = X509_set_version(cert.get(), 2) == 1 &&
                        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242) == 1 &&
                        X509_set_subject_name(cert.get(), name) == 1 &&
                        X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get())) == 1 &&
                        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 86400) &&
                        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400) &&
                        X509_set_pubkey(cert.get(), leafKey.get()) == 1 && san &&
                        X509_add_ext(cert.get(), san, -1) == 1 && X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
        // X509_add_ext stores a copy, so the extension is freed here whether or not it was added;
        // a null one is accepted too.
        X509_EXTENSION_free(san);
        X509_NAME_free(name);
        // The file is opened only for a finished certificate, so a failed build does not leave an
        // empty expired.pem behind.
        FILE* f = ok ? std::fopen(path.c_str(), "w") : nullptr;
        if (!f)
            return std::string();
        const bool written = PEM_write_X509(f, cert.get()) == 1;
        std::fclose(f);
        return written ? path : std::string();
    }();
    return made;
}

// The tool's chain verdict for `certPath` with `caPath` as CA file or, with `folder`, CA path.
bool toolAccepts(const std::string& certPath, const std::string& caPath, bool folder)
{
    // The single quotes let paths hold spaces, but a path must not hold a single quote itself. The
    // tool's output is dropped and only the result 0 counts as acceptance.
    return run("openssl verify " + std::string(folder ? "-CApath '" : "-CAfile '") + caPath + "' '" + certPath +
               "' >/dev/null 2>&1") == 0;
}

} // namespace

// The tool is asked first, so a fixture that does not have the intended verdict stops the test
// before our functions are judged by it. Then the three entry points, taking a certificate object,
// PEM text and a file path, must give that same verdict.
TEST(SSLCertVerify, AgreesWithTheToolOverChains)
{
    REQUIRE_CRYPTO_FIXTURES();
    ASSERT_FALSE(expiredLeaf().empty());
    struct Case {
        const char* what;
        std::string cert;
        std::string ca;
        // True when `ca` is a folder of CA certificates, false when it is a single file.
        bool folder;
        bool chainGood;
    };
    const Case cases[] = {
        {"good chain", file("leaf.pem"), file("ca.pem"), false, true},
        {"good chain, CA folder", file("leaf.pem"), file("ca-folder"), true, true},
        {"wrong CA", file("leaf.pem"), file("wrong-ca.pem"), false, false},
        {"expired leaf", expiredLeaf(), file("ca.pem"), false, false},
        {"self-signed stranger", file("rsa-cert.pem"), file("ca.pem"), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(toolAccepts(c.cert, c.ca, c.folder), c.chainGood);
        // Exactly one of the two CA arguments is non-null in a row, matching the option given to
        // the tool.
        const char* caFile = c.folder ? nullptr : c.ca.c_str();
        const char* caFolder = c.folder ? c.ca.c_str() : nullptr;
        const std::string pem = readFile(c.cert);
        const Cert cert = readCertificate(c.cert);
        ASSERT_TRUE(cert);
        // The leaf names www.example.test; rsa-cert.pem names "signer".
        const char* host = c.cert == file("rsa-cert.pem") ? "signer" : "www.example.test";
        // The host fits the certificate in each row, so a refusal here comes from the chain and
        // not from the name.
        EXPECT_EQ(VerifyCertificate(cert.get(), caFile, caFolder, host), c.chainGood);
        EXPECT_EQ(VerifyCertificatePEM(pem.data(), static_cast<int>(pem.size()), caFile, caFolder, host), c.chainGood);
        EXPECT_EQ(VerifyCertificateFile(c.cert.c_str(), caFile, caFolder, host), c.chainGood);
        // A good chain for another host is refused.
        EXPECT_FALSE(VerifyCertificateFile(c.cert.c_str(), caFile, caFolder, "www.other.test"));
    }
}

TEST(SSLCertVerify, RefusesWhatCannotBeChecked)
{
    REQUIRE_CRYPTO_FIXTURES();
    const std::string ca = file("ca.pem");
    const std::string pem = readFile(file("leaf.pem"));
    const Cert cert = readCertificate(file("leaf.pem"));
    // With neither a CA file nor a folder there is nothing to trust, which must mean refusal and
    // not a skipped chain check.
    EXPECT_FALSE(VerifyCertificate(cert.get(), nullptr, nullptr, "www.example.test"));
    EXPECT_FALSE(VerifyCertificate(nullptr, ca.c_str(), nullptr, "www.example.test"));
    EXPECT_FALSE(VerifyCertificate(cert.get(), ca.c_str(), nullptr, nullptr));
    EXPECT_FALSE(VerifyCertificate(cert.get(), file("missing.pem").c_str(), nullptr, "www.example.test"));
    // The buffer goes on past 30 bytes, but the given length must be honoured, and 30 bytes cannot
    // hold a whole certificate. A negative length and a null buffer follow.
    EXPECT_FALSE(VerifyCertificatePEM(pem.data(), 30, ca.c_str(), nullptr, "www.example.test"));
    EXPECT_FALSE(VerifyCertificatePEM(pem.data(), -1, ca.c_str(), nullptr, "www.example.test"));
    EXPECT_FALSE(VerifyCertificatePEM(nullptr, 10, ca.c_str(), nullptr, "www.example.test"));
    EXPECT_FALSE(VerifyCertificateFile(file("missing.pem").c_str(), ca.c_str(), nullptr, "www.example.test"));
    EXPECT_FALSE(VerifyCertificateFile(file("rsa.pem").c_str(), ca.c_str(), nullptr, "www.example.test"));
    // A chain that verifies but names nobody is refused for every host.
    EXPECT_TRUE(toolAccepts(file("no-name.pem"), ca, false));
    // The tool call above passes no host, so it judges the chain alone; the refusal here therefore
    // comes from the missing name.
    EXPECT_FALSE(VerifyCertificateFile(file("no-name.pem").c_str(), ca.c_str(), nullptr, "www.example.test"));
}

// These certificates are self-signed, so a row can be accepted only because CheckHostName looks at
// names and leaves the chain to the Verify functions.
TEST(SSLCertVerify, CheckHostNameRunsOverTheSharedTable)
{
    for (const tlstest::HostNameCase& c : tlstest::hostNameCases()) {
        // This filters on the host alone; rows whose certificate names hold a NUL still run.
        if (c.host.find('\0') != std::string::npos)
            continue; // a C text cannot carry it
        const Cert cert(tlstest::makeNamedCertificate(c.names));
        ASSERT_TRUE(cert) << c.what;
        EXPECT_EQ(CheckHostName(cert.get(), c.host.c_str()), c.accepted) << c.what;
    }
}

TEST(SSLCertVerify, CheckHostNameOnToolMadeCertificates)
{
    REQUIRE_CRYPTO_FIXTURES();
    struct Case {
        const char* cert;
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"leaf.pem", "WWW.Example.TEST", true},
        {"leaf.pem", "A.SHOP.example.test", true},
        {"leaf.pem", "a.b.shop.example.test", false},
        {"leaf.pem", "www.example.test.evil", false},
        {"leaf.pem", "127.0.0.1", true},
        {"leaf.pem", "127.0.0.2", false},
        {"cn-only.pem", "CN.Example.Test", true},
        {"cn-only.pem", "other.example.test", false},
        {"ip-only.pem", "10.1.2.3", true},
        {"ip-only.pem", "ip.example.test", true},
        {"no-name.pem", "Nobody", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cert << " " << c.host);
        const Cert cert = readCertificate(file(c.cert));
        ASSERT_TRUE(cert);
        EXPECT_EQ(CheckHostName(cert.get(), c.host), c.accepted);
    }
    const Cert leaf = readCertificate(file("leaf.pem"));
    // Each argument is null in turn while the other is good, and the answer must be false, not a
    // crash.
    EXPECT_FALSE(CheckHostName(leaf.get(), nullptr));
    EXPECT_FALSE(CheckHostName(nullptr, "www.example.test"));
}
