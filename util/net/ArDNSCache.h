// ArDNSCache: a thread-safe memo of host-name lookups for the allow/deny filters.
//
// Maps a looked-up text (a client's numeric address, or a short host name) to the lower-case
// host name found for it, matched with ASCII case folding. Every getCanonicalName that
// reaches the map holds the cache's mutex for the whole call, lookups included, so concurrent
// misses wait for each other. The map holds at most 10,000 entries: a new entry beyond that
// first evicts the one used longest ago, because client texts (IPv6 ones above all) are the
// attacker's to choose.
#pragma once

#include "util/core/ArString.h"
#include "util/net/DNSEntry.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <cstddef>
#include <map>
#include <memory>

class ArDNSCache {
public:
    static constexpr size_t kDefaultCapacity = 10000;

    ArDNSCache() = default;
    ArDNSCache(const ArDNSCache&) = delete;
    ArDNSCache& operator=(const ArDNSCache&) = delete;

    // The lower-case host name for `host`:
    //  1. The empty host gives the empty text.
    //  2. A host with a registrable domain already is a name: it is returned in lower case,
    //     without the lock or a lookup.
    //  3. A hit stamps its entry and returns its name.
    //  4. On a miss, for a numeric host its reverse-lookup name, counted only when a forward
    //     lookup of that name gives the host's address back; for any other host the
    //     reverse-lookup name of its first forward-lookup address.
    //  5. No name: the empty text, nothing stored. Otherwise, when the name has no registrable
    //     domain and `domainSuffix` is not empty, "." and the suffix are appended; the name is
    //     lower-cased, stored under `host` and returned.
    // Blocks on the name service while holding the mutex.
    ArString getCanonicalName(const ArString& host, const ArString& domainSuffix);

    // The number of entries (takes the mutex).
    size_t size();
    // Test-only: lowers (or raises) the bound; entries beyond it go on the next insertion.
    void setCapacityForTest(size_t capacity);

private:
    struct AsciiNoCaseLess {
        bool operator()(const ArString& a, const ArString& b) const;
    };
    using Map = std::map<ArString, std::unique_ptr<DNSEntry>, AsciiNoCaseLess>;

    // Under the mutex: removes least recently used entries until one more fits.
    void makeRoom();

    ArThreadOnlyMutex m_mutex;
    Map m_entries;
    size_t m_capacity = kDefaultCapacity;
};
