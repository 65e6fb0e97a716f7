// DNSEntry: one memoised host-name lookup of ArDNSCache: the lower-case name found for a text
// and when it was last used (arGetTickMs), which decides what goes when the cache is full.
#pragma once

#include "util/core/ArString.h"

#include <cstdint>

class DNSEntry {
public:
    // Stamped with arGetTickMs.
    explicit DNSEntry(const ArString& name);
    virtual ~DNSEntry() = default;
    DNSEntry(const DNSEntry&) = delete;
    DNSEntry& operator=(const DNSEntry&) = delete;

    const ArString& getName() const { return m_name; }
    int64_t getLastUse() const { return m_lastUse; }
    // Stamps the entry with arGetTickMs.
    void touch();
    void setLastUse(int64_t tickMs) { m_lastUse = tickMs; }

private:
    ArString m_name;
    int64_t m_lastUse;
};
