// ArAddressPreference: the order in which candidate local addresses are preferred.
//
// It holds the list of adapter addresses (list A) and the list of addresses the host name
// resolves to (list B), and orders x before y when, key by key, x's key is smaller:
//  1. the class: 1 in both lists, 2 in list A only, 3 in list B only, 4 in neither, 5 a
//     loopback address, 6 the any address (the last two whatever the lists say);
//  2. the rank: 1 global IPv6, 2 site-local IPv6 (fec0::/10), 3 link-local IPv6 (fe80::/10),
//     4 IPv4-mapped IPv6; 5 public IPv4, 6 IPv4 link-local (a text beginning "169.254."),
//     7 private IPv4 (a text beginning "10.", "172.16." or "192.168."; of 172.16.0.0/12 only
//     the 172.16 block counts); 8 any other family;
//  3. the numeric texts, unit by unit.
// So an address both configured and registered for the host name comes first, and within a
// class global IPv6 before the narrower kinds and public IPv4 before private IPv4.
#pragma once

#include "util/core/ArString.h"
#include "util/net/SockAddrStore.h"

#include <vector>

class ArAddressPreference {
public:
    // Either list may be null, which makes every comparison a failed check that throws
    // ArException. The lists must outlive the ordering.
    ArAddressPreference(const std::vector<SockAddrStore>* adapterList,
                        const std::vector<SockAddrStore>* hostList);

    // Strict weak order: x before y.
    bool operator()(const SockAddrStore& x, const SockAddrStore& y) const;

    // The keys on their own.
    int classOf(const SockAddrStore& address) const;
    static int rankOf(const SockAddrStore& address);

private:
    static bool contains(const std::vector<SockAddrStore>& list, const SockAddrStore& address);

    const std::vector<SockAddrStore>* m_adapterList;
    const std::vector<SockAddrStore>* m_hostList;
};
