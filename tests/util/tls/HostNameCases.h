// HostNameCases: certificates with chosen names, made through the C API (so names can hold a
// NUL or run past 255 bytes), and the table of hosts each one must or must not be accepted
// for. Every check that asks "does this certificate name this host" runs over the table.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>
#include <vector>

namespace tlstest {

// Describes a certificate by its names, builds it in memory, and pairs such descriptions with a
// host and an expected verdict. A caller loops over hostNameCases(), hands a row's CertNames to
// makeNamedCertificate(), and compares its own check with the row's `accepted`. The signing key
// and the table are function-local statics, built on first use and shared from then on, while a
// certificate is built anew per call. The table fills CertNames by position (dns, ips, cn,
// duplicateSan), so reordering its fields changes what the rows mean.
struct CertNames {
    std::vector<std::string> dns;      // subjectAltName dNSName entries, bytes as they stand
    std::vector<std::string> ips;      // subjectAltName iPAddress entries, as text
    std::optional<std::string> cn;     // the subject's common name, bytes as they stand
    // Has an effect only when `dns` or `ips` has an entry, since the second copy is added in the
    // same block as the first.
    bool duplicateSan = false;         // add the subjectAltName extension twice
};

// The one key every such certificate is signed with.
inline EVP_PKEY* namesKey()
{
    // The static holder makes the key on the first call and frees it at program exit, so the
    // returned pointer is borrowed and callers must not free it. If generation fails the key stays
    // null, and makeNamedCertificate() then returns null.
    struct Holder {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        ~Holder() { EVP_PKEY_free(key); }
    };
    static Holder holder;
    return holder.key;
}

// A self-signed certificate carrying `names`; null on failure. The caller frees it.
inline X509* makeNamedCertificate(const CertNames& names)
{
    X509* x = X509_new();
    // Version 2 is X.509 v3, counted from zero, which extensions require. The chain stops at the
    // first failure, so a null `x` is never passed on.
    bool ok = x != nullptr && namesKey() != nullptr && X509_set_version(x, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 && X509_gmtime_adj(X509_getm_notBefore(x), 0) &&
              X509_gmtime_adj(X509_getm_notAfter(x), 86400) && X509_set_pubkey(x, namesKey()) == 1;
    X509_NAME* subject = ok ? X509_get_subject_name(x) : nullptr;
    // The explicit length keeps an embedded NUL: "host\0.evil" goes in as 10 bytes, not 4.
    // V_ASN1_UTF8STRING stores the bytes directly; an MBSTRING type would apply the 64-character
    // limit for common names and refuse the long one.
    if (ok && names.cn)
        ok = X509_NAME_add_entry_by_NID(subject, NID_commonName, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(names.cn->data()),
                                        static_cast<int>(names.cn->size()), -1, 0) == 1;
    // Without a common name the subject still gets an organization, so it is not empty but has no
    // CN to match.
    if (ok && !names.cn)
        ok = X509_NAME_add_entry_by_NID(subject, NID_organizationName, MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>("No Name Ltd"), -1, -1, 0) == 1;
    // The issuer is a copy of the subject, so this must follow the entries added above.
    ok = ok && X509_set_issuer_name(x, subject) == 1;
    if (ok && (!names.dns.empty() || !names.ips.empty())) {
        GENERAL_NAMES* list = sk_GENERAL_NAME_new_null();
        for (const std::string& d : names.dns) {
            GENERAL_NAME* g = GENERAL_NAME_new();
            ASN1_IA5STRING* s = ASN1_IA5STRING_new();
            ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
            // The set0 call hands `s` to `g`, and the push hands `g` to the list, so freeing the
            // list releases the lot.
            GENERAL_NAME_set0_value(g, GEN_DNS, s);
            sk_GENERAL_NAME_push(list, g);
        }
        for (const std::string& ip : names.ips) {
            GENERAL_NAME* g = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(g, GEN_IPADD, a2i_IPADDRESS(ip.c_str()));
            sk_GENERAL_NAME_push(list, g);
        }
        // The list is encoded into the certificate and stays ours, so it can be added twice and
        // freed once. The second add needs X509V3_ADD_APPEND because the default mode fails when
        // the extension is already there.
        ok = X509_add1_ext_i2d(x, NID_subject_alt_name, list, 0, X509V3_ADD_DEFAULT) == 1;
        if (ok && names.duplicateSan)
            ok = X509_add1_ext_i2d(x, NID_subject_alt_name, list, 0, X509V3_ADD_APPEND) == 1;
        GENERAL_NAMES_free(list);
    }
    // Signing comes last because the signature covers the names and extensions set before it.
    ok = ok && X509_sign(x, namesKey(), EVP_sha256()) > 0;
    if (!ok) {
        X509_free(x);
        x = nullptr;
    }
    return x;
}

struct HostNameCase {
    const char* what;
    CertNames names;
    std::string host;
    bool accepted;
};

inline const std::vector<HostNameCase>& hostNameCases()
{
    using namespace std::string_literals;
    // 300 letters plus ".example" make 308 bytes, so its first 255 are letters alone, as a buffer
    // cut at that length would hold.
    static const std::string longName = std::string(300, 'a') + ".example";
    // In a row, `{}` as the third name field means no common name. The `s` suffix keeps the bytes
    // after a NUL, which a plain literal would lose. The row with two extensions has a matching
    // SAN and a matching CN, so its refusal can only come from the duplicate.
    static const std::vector<HostNameCase> cases = {
        {"SAN DNS equal, case folded", {{"www.example.com"}, {}, {}}, "WWW.Example.COM", true},
        {"SAN DNS wildcard, case folded", {{"*.Example.com"}, {}, {}}, "a.example.COM", true},
        {"second SAN DNS entry", {{"a.example.com", "b.example.com"}, {}, {}}, "b.example.com", true},
        {"SAN wildcard does not cover the bare domain", {{"*.example.com"}, {}, {}}, "example.com", false},
        {"SAN DNS mismatch, CN matches", {{"other.example"}, {}, "www.example.com"}, "www.example.com", true},
        {"SAN DNS mismatch, CN mismatch", {{"other.example"}, {}, "www.example.com"}, "www.example.org", false},
        {"IP-only SAN falls back to the CN", {{}, {"10.1.2.3"}, "host.example"}, "host.example", true},
        {"IP host against an IP SAN", {{}, {"10.1.2.3"}, {}}, "10.1.2.3", true},
        {"IPv6 host against an IP SAN", {{}, {"::1"}, {}}, "::1", true},
        {"IP host against another IP SAN", {{}, {"10.1.2.3"}, {}}, "10.1.2.4", false},
        {"IP host against a DNS-only SAN", {{"host.example"}, {}, {}}, "10.1.2.3", false},
        {"no SAN and no CN", {{}, {}, {}}, "anything.example", false},
        {"CN equal, case folded", {{}, {}, "Www.Example.Com"}, "www.EXAMPLE.com", true},
        {"CN wildcard, case folded", {{}, {}, "*.Example.com"}, "A.EXAMPLE.com", true},
        {"CN mismatch", {{}, {}, "www.example.com"}, "www.example.org", false},
        {"SAN DNS with an embedded NUL", {{"host\0.evil"s}, {}, {}}, "host", false},
        {"CN with an embedded NUL", {{}, {}, "host\0.evil"s}, "host", false},
        {"CN over 255 bytes, whole", {{}, {}, longName}, longName, true},
        {"CN over 255 bytes, first 255 only", {{}, {}, longName}, longName.substr(0, 255), false},
        {"two subjectAltName extensions", {{"host.example"}, {}, "host.example", true}, "host.example", false},
        {"empty host", {{}, {}, "host.example"}, "", false},
    };
    return cases;
}

} // namespace tlstest
