#include "util/net/ArDNSCache.h"

#include "util/net/ArNetUtil.h"
#include "util/net/SockAddrStore.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>

bool ArDNSCache::AsciiNoCaseLess::operator()(const ArString& a, const ArString& b) const
{
    return ArNetUtil::compareAsciiNoCase(a, b) < 0;
}

ArString ArDNSCache::getCanonicalName(const ArString& host, const ArString& domainSuffix)
{
    if (host.isEmpty())
        return ArString();
    if (!ArNetUtil::registrableDomain(host).isEmpty())
        return ArNetUtil::asciiLower(host);

    ScopedMutexLock lock(&m_mutex);
    const Map::iterator hit = m_entries.find(host);
    if (hit != m_entries.end()) {
        hit->second->touch();
        return hit->second->getName();
    }
    ArString candidate;
    if (ArNetUtil::isNumericHost(host)) {
        // A reverse record is whatever the owner of the address block says; the name counts
        // only when it leads back to the address.
        candidate = ArNetUtil::hostNameOf(host);
        const SockAddrStore client(host, SockAddrStore::kNumeric, 0, 0, 0);
        if (!candidate.isEmpty() && !ArNetUtil::forwardConfirms(candidate, client))
            candidate.clear();
    } else {
        candidate = ArNetUtil::hostNameOf(ArNetUtil::numericAddressOf(host, 0));
    }
    if (candidate.isEmpty())
        return candidate;
    if (ArNetUtil::registrableDomain(candidate).isEmpty() && !domainSuffix.isEmpty())
        candidate += u"." + domainSuffix;
    candidate = ArNetUtil::asciiLower(candidate);
    makeRoom();
    m_entries.emplace(host, std::make_unique<DNSEntry>(candidate));
    return candidate;
}

void ArDNSCache::makeRoom()
{
    while (!m_entries.empty() && m_entries.size() >= m_capacity) {
        const Map::iterator oldest =
            std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
                return a.second->getLastUse() < b.second->getLastUse();
            });
        m_entries.erase(oldest);
    }
}

size_t ArDNSCache::size()
{
    ScopedMutexLock lock(&m_mutex);
    return m_entries.size();
}

void ArDNSCache::setCapacityForTest(size_t capacity)
{
    ScopedMutexLock lock(&m_mutex);
    m_capacity = std::max<size_t>(capacity, 1);
}
