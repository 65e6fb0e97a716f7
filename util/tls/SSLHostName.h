// SSLHostName: does a server certificate name the host we meant to reach? Shared by the
// host check of outgoing TLS connections and the free certificate routines.
//
// Names are read with their lengths: a subjectAltName dNSName or common name holding a NUL is
// refused, never cut at it ("host\0.evil"). Letters compare with ASCII case folded. A host that
// is an IP literal also matches an iPAddress entry of the subjectAltName. Without a SAN entry
// that names the host, the subject's first common name decides; with neither, the host is not
// named. Pure functions: any thread.
#pragma once

#include <string>
#include <string_view>

struct x509_st;

namespace arssl {

// The wildcard rule, with ASCII case folded: `name` is compared with `host` character by
// character; a "*" matches a run of host characters up to the first occurrence of the name's
// next character within the same label (never a "."; when that character repeats, the run
// extends to the last of the row), and a "*" that ends the name covers the rest of the host's
// label. True only when name and host end together. No backtracking.
bool matchHostName(std::string_view name, std::string_view host);

// The outcome of checkCertificateHost.
struct HostNameCheck {
    bool accepted = false;        // a SAN entry or the common name names the host
    bool commonNameRead = false;  // the common name was consulted and the subject has one
    std::string commonName;       // that name as read (UTF-8, its bytes as they stand)
};

// Whether `cert` names `host`. In order: an empty host, a host holding a NUL, a null
// certificate, or a subjectAltName that is present but cannot be read (undecodable, or more
// than one): not accepted, and the common name is not consulted. A dNSName entry equal to the
// host or matching it by the wildcard rule, or (for an IP-literal host) an equal iPAddress
// entry: accepted. Otherwise the subject's first common name: accepted when it equals the host
// or matches it by the wildcard rule; not accepted when there is none.
HostNameCheck checkCertificateHost(x509_st* cert, std::string_view host);

} // namespace arssl
