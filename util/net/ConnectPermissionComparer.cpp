#include "util/net/ConnectPermissionComparer.h"

#include "util/net/ArDNSCache.h"

ConnectPermissionComparer::ConnectPermissionComparer(const SockAddrStore& client, ArDNSCache* cache)
    : m_client(client), m_cache(cache)
{
}

bool ConnectPermissionComparer::preCheck(bool& result)
{
    if (!m_client.IsLocal())
        return false;
    result = true;
    return true;
}

bool ConnectPermissionComparer::match(const ArString& entry)
{
    if (m_client.GetNumericHost(0).isEmpty())
        return false;
    if (entry.equalsIgnoreCase(u"all"))
        return true;
    return m_client.MatchesFilter(entry, m_cache);
}
