/*
 * Sorts local addresses by comparing three keys in turn and stopping at the first that differs.
 * operator() takes the class from the two lists, then the rank from the address kind, and only
 * then the numeric text, so the costlier text comparison is left for ties.
 */
#include "util/net/ArAddressPreference.h"

#include "util/core/ArReport.h"

#include <algorithm>

namespace {

ArString numericText(const SockAddrStore& address)
{
    ArStringA text;
    uint16_t port = 0;
    // An address that cannot be turned into text gives an empty string, which matches none of the
    // prefixes in rankOf.
    return address.GetNumericText(text, port) == 0 ? ArString(text.c_str()) : ArString();
}

bool beginsWith(const ArString& text, const char16_t* prefix)
{
    const ArString p(prefix);
    return text.left(p.length()) == p;
}

} // namespace

ArAddressPreference::ArAddressPreference(const std::vector<SockAddrStore>* adapterList,
                                         const std::vector<SockAddrStore>* hostList)
    : m_adapterList(adapterList), m_hostList(hostList)
{
}

bool ArAddressPreference::contains(const std::vector<SockAddrStore>& list, const SockAddrStore& address)
{
    return std::any_of(list.begin(), list.end(), [&address](const SockAddrStore& r) {
        // The family is compared first, so SameAddress is asked only about addresses of one
        // family.
        return r.GetFamily() == address.GetFamily() && r.SameAddress(address);
    });
}

int ArAddressPreference::classOf(const SockAddrStore& address) const
{
    AR_CHECK_THROW(m_adapterList != nullptr);
    AR_CHECK_THROW(m_hostList != nullptr);
    if (address.IsLoopback())
        return 5;
    if (address.IsAny())
        return 6;
    const bool onAdapter = contains(*m_adapterList, address);
    const bool named = contains(*m_hostList, address);
    return onAdapter && named ? 1 : onAdapter ? 2 : named ? 3 : 4;
}

int ArAddressPreference::rankOf(const SockAddrStore& address)
{
    if (address.GetFamily() == AF_INET6) {
        if (address.IsSiteLocal())
            return 2;
        if (address.IsLinkLocal())
            return 3;
        if (address.IsV4Mapped())
            return 4;
        return 1;
    }
    if (address.GetFamily() != AF_INET)
        return 8;
    const ArString text = numericText(address);
    if (beginsWith(text, u"10.") || beginsWith(text, u"172.16.") || beginsWith(text, u"192.168."))
        return 7;
    if (beginsWith(text, u"169.254."))
        return 6;
    return 5;
}

bool ArAddressPreference::operator()(const SockAddrStore& x, const SockAddrStore& y) const
{
    const int cx = classOf(x);
    const int cy = classOf(y);
    if (cx != cy)
        return cx < cy;
    const int rx = rankOf(x);
    const int ry = rankOf(y);
    if (rx != ry)
        return rx < ry;
    // Equal texts answer false both ways, so such addresses count as equivalent.
    return numericText(x).compare(numericText(y).c_str()) < 0;
}
