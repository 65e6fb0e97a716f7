// Host names: the wildcard rule as a pure table, and certificates with chosen names.
#include "util/tls/SSLHostName.h"

#include "tests/util/tls/HostNameCases.h"

#include <gtest/gtest.h>

namespace {

TEST(SSLHostName, WildcardRule)
{
    struct Case {
        const char* name;
        const char* host;
        bool match;
    } const cases[] = {
        {"a*c.x", "abbbc.x", true},
        {"a*c.x", "ac.x", true},
        {"a*c.x", "ab.cc.x", false},
        {"A*C.X", "aBbBc.x", true},
        {"a*c.x", "accc.x", true},    // a repeated stop character extends the run
        {"a*c.x", "acbc.x", false},   // no backtracking past the first stop
        {"*.x", "x", false},
        {"*.x", "Y.X", true},
        {"a.x", "a.x.y", false},
        {"a.x.y", "a.x", false},
        {"a.x", "A.X", true},
        {"a.*", "a.bcd", true},       // a final "*" covers the rest of the label
        {"a.*", "a.b.c", false},      // ...but no "."
        {"*", "", true},
        {"", "x", false},
        {"www.example.com", "www.example.co", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(arssl::matchHostName(c.name, c.host), c.match) << c.name << " vs " << c.host;
}

TEST(SSLHostName, CertificateTable)
{
    for (const tlstest::HostNameCase& c : tlstest::hostNameCases()) {
        X509* cert = tlstest::makeNamedCertificate(c.names);
        ASSERT_NE(cert, nullptr) << c.what;
        EXPECT_EQ(arssl::checkCertificateHost(cert, c.host).accepted, c.accepted) << c.what;
        X509_free(cert);
    }
}

TEST(SSLHostName, CommonNameReportedOnMismatch)
{
    X509* cert = tlstest::makeNamedCertificate({{"other.example"}, {}, "www.example.com"});
    ASSERT_NE(cert, nullptr);
    arssl::HostNameCheck check = arssl::checkCertificateHost(cert, "www.example.org");
    EXPECT_FALSE(check.accepted);
    EXPECT_TRUE(check.commonNameRead);
    EXPECT_EQ(check.commonName, "www.example.com");
    check = arssl::checkCertificateHost(cert, "other.example");
    EXPECT_TRUE(check.accepted);
    EXPECT_FALSE(check.commonNameRead); // a SAN match never consults the CN
    X509_free(cert);

    EXPECT_FALSE(arssl::checkCertificateHost(nullptr, "host").accepted);
    cert = tlstest::makeNamedCertificate({{}, {}, {}});
    ASSERT_NE(cert, nullptr);
    check = arssl::checkCertificateHost(cert, "host");
    EXPECT_FALSE(check.accepted);
    EXPECT_FALSE(check.commonNameRead);
    X509_free(cert);
}

} // namespace
