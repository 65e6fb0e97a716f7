// CryptoFixtures: keys and certificates for the tests of the certificate, key and signature
// routines, made once per test process by the openssl tool in a temporary folder; the
// test-only private halves of the default key settings, read from the tree; and small helpers.
//
// Files: rsa.pem (2048-bit RSA), rsa-pub.pem, rsa.der (DER RSAPrivateKey), rsa-pub.der (DER
// RSAPublicKey), rsa-cert.pem (self-signed by rsa.pem), other.pem/other.der/other-pub.der
// (an unrelated RSA key), enc.pem (rsa.pem under a pass phrase), dsa.pem/dsa-pub.pem,
// ca.pem/ca.key (test CA), ca-folder/ (ca.pem, rehashed), wrong-ca.pem/wrong-ca.key (a
// second CA), leaf.pem/leaf.key (by the CA: CN=www.example.test, SAN DNS:www.example.test,
// DNS:*.shop.example.test, IP:127.0.0.1), cn-only.pem (CN=cn.example.test, no SAN),
// ip-only.pem (SAN IP:10.1.2.3 only, CN=ip.example.test), no-name.pem (no SAN, no CN).
#pragma once

#include "tests/util/tls/TlsFixtures.h"
#include "util/tls/SSLKeySettings.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace cryptotest {

using tlstest::readFile;
using tlstest::run;
using tlstest::writeFile;

inline const std::string& folder()
{
    struct Holder {
        std::string path;
        ~Holder() { tlstest::removeFolder(path); }
    };
    static const Holder made{[] {
        std::string f = tlstest::makeTempFolder("cryptofixtures");
        const std::string leafExt = "subjectAltName=DNS:www.example.test,DNS:*.shop.example.test,IP:127.0.0.1";
        const std::string steps =
            "cd '" + f + "'" +
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem" +
            " && openssl pkey -in rsa.pem -pubout -out rsa-pub.pem" +
            " && openssl rsa -in rsa.pem -traditional -outform DER -out rsa.der" +
            " && openssl rsa -in rsa.pem -RSAPublicKey_out -outform DER -out rsa-pub.der" +
            " && openssl req -x509 -key rsa.pem -out rsa-cert.pem -days 30 -subj /CN=signer" +
            " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.pem" +
            " && openssl rsa -in other.pem -traditional -outform DER -out other.der" +
            " && openssl rsa -in other.pem -RSAPublicKey_out -outform DER -out other-pub.der" +
            " && openssl pkey -in rsa.pem -aes256 -passout pass:secret -out enc.pem" +
            " && openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out dsa-param.pem" +
            " && openssl genpkey -paramfile dsa-param.pem -out dsa.pem" +
            " && openssl pkey -in dsa.pem -pubout -out dsa-pub.pem" +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -subj '/CN=Crypto CA'" +
            " && mkdir ca-folder && cp ca.pem ca-folder/ && openssl rehash ca-folder" +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout wrong-ca.key -out wrong-ca.pem -days 30"
            " -subj '/CN=Wrong CA'" +
            " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=www.example.test" +
            " && printf '" + leafExt + "\\n' > leaf.ext" +
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile leaf.ext"
            " -out leaf.pem" +
            " && openssl req -new -key leaf.key -out cn.csr -subj /CN=cn.example.test" +
            " && openssl x509 -req -in cn.csr -CA ca.pem -CAkey ca.key -days 30 -out cn-only.pem" +
            " && openssl req -new -key leaf.key -out ip.csr -subj /CN=ip.example.test" +
            " && printf 'subjectAltName=IP:10.1.2.3\\n' > ip.ext" +
            " && openssl x509 -req -in ip.csr -CA ca.pem -CAkey ca.key -days 30 -extfile ip.ext -out ip-only.pem" +
            " && openssl req -new -key leaf.key -out none.csr -subj /O=Nobody" +
            " && openssl x509 -req -in none.csr -CA ca.pem -CAkey ca.key -days 30 -out no-name.pem";
        if (f.empty() || run("(" + steps + ") >/dev/null 2>&1") != 0) {
            tlstest::removeFolder(f);
            return std::string();
        }
        return f;
    }()};
    return made.path;
}

inline std::string file(const char* name)
{
    return folder() + "/" + name;
}

// The test-only private half of a default key setting.
inline std::string defaultPrivateKey(const char* name)
{
    return std::string(AR_SOURCE_DIR) + "/tests/util/tls/keys/test-only-" + name + ".pem";
}

inline std::vector<unsigned char> bytesOf(const std::string& s)
{
    return std::vector<unsigned char>(s.begin(), s.end());
}

inline std::string textOf(const unsigned char* p, int n)
{
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

// The standard output of a shell command ("" when it fails to start).
inline std::string output(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

// The public DER of a PEM private key in PKCS#1 (`pkcs1`) or SubjectPublicKeyInfo form.
inline std::string publicDer(const std::string& privatePem, bool pkcs1)
{
    return output("openssl rsa -in '" + privatePem + "' " + (pkcs1 ? "-RSAPublicKey_out" : "-pubout") +
                  " -outform DER 2>/dev/null");
}

// True when the setting still holds the repository's test-only default (a build may have
// other defaults; the tests that need the private halves then skip).
inline bool holdsTestOnlyDefault(SSLKeySettings::Key key, const char* name, bool pkcs1)
{
    const std::vector<unsigned char> d = SSLKeySettings::defaultValue(key);
    return std::string(d.begin(), d.end()) == publicDer(defaultPrivateKey(name), pkcs1);
}

// Puts a key setting back to its default at scope exit.
class KeySettingScope {
public:
    explicit KeySettingScope(SSLKeySettings::Key key) : m_key(key) {}
    ~KeySettingScope()
    {
        const std::vector<unsigned char> d = SSLKeySettings::defaultValue(m_key);
        SSLKeySettings::set(m_key, d.data(), static_cast<int>(d.size()));
    }
    KeySettingScope(const KeySettingScope&) = delete;
    KeySettingScope& operator=(const KeySettingScope&) = delete;

private:
    SSLKeySettings::Key m_key;
};

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

inline Pkey readPrivateKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

inline Pkey readPublicKey(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    Pkey key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
}

inline Cert readCertificate(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return nullptr;
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

// Holds a new[] buffer handed out by a routine.
struct Owned {
    unsigned char* p = nullptr;
    ~Owned() { delete[] p; }
};

} // namespace cryptotest

#define REQUIRE_CRYPTO_FIXTURES() \
    if (cryptotest::folder().empty()) \
    GTEST_FAIL() << "the openssl tool could not make the fixtures"
