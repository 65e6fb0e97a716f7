/*
 * Walks the kernel's interface list to answer two questions: which IP addresses are configured,
 * and which hardware address to report for the machine. Both functions fetch their own list, skip
 * entries of other address families and leave the freeing to a holder on the stack. They share no
 * state, so neither depends on the other having run.
 */
#include "util/platform/ArInterfaces.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

namespace arplatform {

namespace {

// Frees the list on every way out.
struct IfAddrsHolder {
    ifaddrs* list = nullptr;
    ~IfAddrsHolder()
    {
        if (list)
            ::freeifaddrs(list);
    }
};

} // namespace

int listInterfaceAddresses(std::vector<InterfaceAddress>& out)
{
    IfAddrsHolder holder;
    if (::getifaddrs(&holder.list) != 0)
        return errno != 0 ? errno : EIO;
    std::vector<InterfaceAddress> found;
    for (const ifaddrs* p = holder.list; p; p = p->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so this test must come
        // before sa_family is read.
        if (!p->ifa_addr)
            continue;
        const int family = p->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        InterfaceAddress a;
        a.name = p->ifa_name ? p->ifa_name : "";
        a.flags = p->ifa_flags;
        a.index = p->ifa_name ? ::if_nametoindex(p->ifa_name) : 0;
        a.length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        std::memcpy(&a.address, p->ifa_addr, a.length);
        found.push_back(a);
    }
    out.insert(out.end(), found.begin(), found.end());
    return 0;
}

bool firstHardwareAddress(unsigned char out[6])
{
    IfAddrsHolder holder;
    if (::getifaddrs(&holder.list) != 0)
        return false;
    static const unsigned char zeros[6] = {0, 0, 0, 0, 0, 0};
    // UINT_MAX means nothing found yet. With indexes 3, 2 and 5 in list order, `out` is written
    // for 3, overwritten for 2, and 5 is ignored.
    unsigned bestIndex = UINT_MAX;
    for (const ifaddrs* p = holder.list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET || (p->ifa_flags & IFF_LOOPBACK))
            continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
        if (ll->sll_halen != 6 || std::memcmp(ll->sll_addr, zeros, 6) == 0)
            continue;
        const unsigned index = static_cast<unsigned>(ll->sll_ifindex);
        if (index < bestIndex) {
            bestIndex = index;
            std::memcpy(out, ll->sll_addr, 6);
        }
    }
    return bestIndex != UINT_MAX;
}

} // namespace arplatform
