/*
 * Decides whether a certificate names a given host. checkCertificateHost tries the subjectAltName
 * entries first and turns to the common name only when they neither accept the host nor are
 * unreadable. DNS entries and the common name are both compared through namesHost, which refuses a
 * NUL before trying equality and the wildcard rule.
 */
#include "util/tls/SSLHostName.h"

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace arssl {

namespace {

char fold(char c)
{
    // Independent of the process locale, unlike tolower.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalFolded(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

bool holdsNul(std::string_view s)
{
    return s.find('\0') != std::string_view::npos;
}

bool namesHost(std::string_view name, std::string_view host)
{
    return !holdsNul(name) && (equalFolded(name, host) || matchHostName(name, host));
}

std::string_view viewOf(const ASN1_STRING* s)
{
    const unsigned char* data = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    // An empty name becomes an empty view, which matches no host since checkCertificateHost turns
    // empty hosts away.
    if (data == nullptr || length <= 0)
        return {};
    return {reinterpret_cast<const char*>(data), static_cast<size_t>(length)};
}

// -1: no subjectAltName (the common name decides); 0: present, none names the host;
// 1: accepted; 2: present but unreadable (refused outright).
int scanSubjectAltNames(X509* cert, std::string_view host, const std::string& hostText)
{
    int critical = -1;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr));
    // critical is -1 when the extension is absent, -2 when it occurs more than once, and 0 or 1
    // when it exists but could not be decoded.
    if (names == nullptr)
        return critical == -1 ? -1 : 2;
    int result = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && result == 0; ++i) {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
        if (entry != nullptr && entry->type == GEN_DNS && namesHost(viewOf(entry->d.dNSName), host))
            result = 1;
    }
    GENERAL_NAMES_free(names);
    // An IP-literal host against the iPAddress entries; other hosts answer -2 here.
    if (result == 0 && X509_check_ip_asc(cert, hostText.c_str(), 0) == 1)
        result = 1;
    return result;
}

} // namespace

bool matchHostName(std::string_view name, std::string_view host)
{
    size_t i = 0;
    size_t j = 0;
    const size_t n = name.size();
    const size_t m = host.size();
    while (i < n) {
        if (name[i] == '*') {
            ++i;
            if (i == n) {
                while (j < m && host[j] != '.')
                    ++j;
                break;
            }
            const char next = fold(name[i]);
            while (j < m && host[j] != '.' && fold(host[j]) != next)
                ++j;
            // "*ab" fails on "acab": the star stops at the first a, and b then meets c.
            if (j == m || fold(host[j]) != next)
                return false;
            // "*ab" accepts "aab" because the star runs on to the second a. Dots are left out, so
            // a star never crosses a label.
            if (next != '.')
                while (j + 1 < m && fold(host[j + 1]) == next)
                    ++j;
            // name[i] is not consumed yet; the next round compares it as a literal.
            continue;
        }
        if (j == m || fold(name[i]) != fold(host[j]))
            return false;
        ++i;
        ++j;
    }
    return j == m;
}

HostNameCheck checkCertificateHost(x509_st* cert, std::string_view host)
{
    HostNameCheck check;
    if (cert == nullptr || host.empty() || holdsNul(host))
        return check;
    const std::string hostText(host);
    const int san = scanSubjectAltNames(cert, host, hostText);
    if (san == 1) {
        check.accepted = true;
        return check;
    }
    if (san == 2)
        return check;

    X509_NAME* subject = X509_get_subject_name(cert);
    const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (index < 0)
        return check;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = data ? ASN1_STRING_to_UTF8(&utf8, data) : -1;
    // Set even if the conversion fails, in which case commonName stays empty.
    check.commonNameRead = true;
    if (length >= 0 && utf8 != nullptr) {
        check.commonName.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
        check.accepted = namesHost(check.commonName, host);
    }
    OPENSSL_free(utf8);
    return check;
}

} // namespace arssl
