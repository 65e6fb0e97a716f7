// ConnectPermissionComparer: matches allow and deny entries against a connecting client.
//
// Local clients (a loopback address, or the address the configured localhost name parses to)
// are admitted before any list is looked at. Other entries are numeric addresses, address
// prefixes, host names or domain suffixes (SockAddrStore::MatchesFilter); name entries block
// the calling thread on the name service, through the DNS cache when one is given.
#pragma once

#include "util/core/ArString.h"
#include "util/net/IPermissionComparer.h"
#include "util/net/SockAddrStore.h"

class ArDNSCache;

class ConnectPermissionComparer : public IPermissionComparer {
public:
    // Keeps a copy of the client's record; the cache (may be null) must outlive the comparer.
    ConnectPermissionComparer(const SockAddrStore& client, ArDNSCache* cache);
    ~ConnectPermissionComparer() override = default;

    // A local client decides in its favour (result := true, answer true); anything else
    // decides nothing.
    bool preCheck(bool& result) override;
    // False when the client has no numeric address text; true for "all" (any case); otherwise
    // whether the client matches the entry as a filter.
    bool match(const ArString& entry) override;

private:
    SockAddrStore m_client;
    ArDNSCache* m_cache;
};
