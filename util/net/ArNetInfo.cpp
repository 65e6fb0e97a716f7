/*
 * Gathers the machine's network facts into one shared object and hands them out by reference. The
 * constructor sets the loopback texts, and init then settles the IPv6 flags before it looks up
 * addresses, because the enabled flag decides whether an IPv6 address is sought. Getters choose by
 * address family, with 0 standing for the process's own preference or the combined text. The
 * replaceable system calls live outside the object in atomics, while the text fields have no lock,
 * so they must not be changed while other threads read them.
 */
#include "util/net/ArNetInfo.h"

#include "util/core/ArHostPort.h"
#include "util/net/ArNetUtil.h"
#include "util/platform/ArIpv6Probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// These start with constant addresses, so they are usable even from the static initializers of
// other source files.
std::atomic<decltype(ArNetInfo::Resolver::getAddrInfo)> g_getAddrInfo{&::getaddrinfo};
std::atomic<decltype(ArNetInfo::Resolver::freeAddrInfo)> g_freeAddrInfo{&::freeaddrinfo};
std::atomic<decltype(ArNetInfo::Resolver::getNameInfo)> g_getNameInfo{&::getnameinfo};
std::atomic<ArNetInfo::AdapterLister> g_adapterLister{&arplatform::listInterfaceAddresses};

ArString ipv4LoopbackText()
{
    in_addr a{};
    // The constant is in host byte order, but in_addr holds network order.
    a.s_addr = htonl(INADDR_LOOPBACK);
    char buf[INET_ADDRSTRLEN] = {0};
    // A failed conversion falls back to the literal, so the loopback text is never empty.
    if (!::inet_ntop(AF_INET, &a, buf, sizeof buf) || buf[0] == 0)
        return ArString(u"127.0.0.1");
    return ArString(buf);
}

ArString ipv6LoopbackText()
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const ArString text = ArNetUtil::addressToText(a);
    return text.isEmpty() ? ArString(u"::1") : text;
}

// gethostname with the buffer always terminated (a cut name is not terminated by the call).
ArString machineHostName()
{
    // One byte is held back from the call so that a terminator always fits. A failed call yields
    // an empty name.
    char buf[8096] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return ArString();
    buf[sizeof buf - 1] = 0;
    return ArString(buf);
}

} // namespace

ArNetInfo& ArNetInfo::instance()
{
    // Never destroyed: threads may read the facts while the process exits.
    static ArNetInfo* const info = new ArNetInfo();
    return *info;
}

ArNetInfo::ArNetInfo() : m_loopbackV4(ipv4LoopbackText()), m_loopbackV6(ipv6LoopbackText()) {}

void ArNetInfo::init(bool ipv6Requested)
{
    // An empty path means no test replacement, so the platform's own switch is read.
    const bool available = arplatform::ipv6StackUsable(m_switchPath.empty() ? arplatform::kIpv6DisableSwitch
                                                                            : m_switchPath.c_str());
    // Enabled needs both: an available stack that wasn't requested stays off, and so does a
    // requested one that isn't available.
    storeIpv6Flags(available, ipv6Requested, available && ipv6Requested);
    m_loopbackV4 = ipv4LoopbackText();
    m_loopbackV6 = ipv6LoopbackText();
    m_hostName = m_hostNameOverride.isEmpty() ? machineHostName() : m_hostNameOverride;
    const ArString v4 = ArNetUtil::bestLocalAddress(AF_INET);
    // With IPv6 off an empty text is passed, which clears any earlier IPv6 address and leaves the
    // combined text as IPv4 alone.
    setLocalAddresses(v4, ipv6Enabled() ? ArNetUtil::bestLocalAddress(AF_INET6) : ArString());
}

const ArString& ArNetInfo::getLoopback(int family) const
{
    switch (family) {
    case AF_INET:
        return m_loopbackV4;
    case AF_INET6:
        return m_loopbackV6;
    case 0:
        return ipv6Enabled() ? m_loopbackV6 : m_loopbackV4;
    default:
        return m_empty;
    }
}

const ArString& ArNetInfo::getLocalAddress(int family) const
{
    switch (family) {
    case AF_INET:
        return m_bestV4;
    case AF_INET6:
        return m_bestV6;
    case 0:
        return m_bestCombined;
    default:
        return m_empty;
    }
}

const ArString& ArNetInfo::getLocalhostName() const
{
    // The fallback is chosen on each call, so configuring an empty name brings back "localhost".
    return m_configuredLocalhost.isEmpty() ? m_localhostText : m_configuredLocalhost;
}

const ArStringA& ArNetInfo::getLocalhostNameUTF8() const
{
    return m_configuredLocalhostA.isEmpty() ? m_localhostTextA : m_configuredLocalhostA;
}

const ArString& ArNetInfo::getFamilySuffix(short family) const
{
    return family == AF_INET ? m_suffixV4 : family == AF_INET6 ? m_suffixV6 : m_suffixOther;
}

void ArNetInfo::setLocalhost(const ArString& name)
{
    // Both encodings are stored together so that the two name getters give the same answer.
    m_configuredLocalhost = name;
    m_configuredLocalhostA = name.toUTF8();
}

void ArNetInfo::setPublicIP(const ArString& text)
{
    m_publicIP = text;
}

void ArNetInfo::setLocalAddresses(const ArString& ipv4, const ArString& ipv6)
{
    m_bestV4 = ipv4;
    m_bestV6 = ipv6;
    // With "a" and "b" the result is "a[b]"; with an empty IPv4 text it is "[b]", and with an
    // empty IPv6 text "a".
    m_bestCombined = ipv6.isEmpty() ? ipv4 : ipv4 + u"[" + ipv6 + u"]";
}

ArNetInfo::Resolver ArNetInfo::resolver()
{
    // Three separate loads: a call made during a replacement may return a mix of old and new
    // functions.
    return Resolver{g_getAddrInfo.load(), g_freeAddrInfo.load(), g_getNameInfo.load()};
}

ArNetInfo::AdapterLister ArNetInfo::adapterLister()
{
    return g_adapterLister.load();
}

ArNetInfo::Resolver ArNetInfo::setResolverForTest(const Resolver& calls)
{
    const Resolver previous = resolver();
    // A null member selects the C library's call, so the stored pointers are never null. Passing
    // the returned set back in restores the earlier state.
    g_getAddrInfo.store(calls.getAddrInfo ? calls.getAddrInfo : &::getaddrinfo);
    g_freeAddrInfo.store(calls.freeAddrInfo ? calls.freeAddrInfo : &::freeaddrinfo);
    g_getNameInfo.store(calls.getNameInfo ? calls.getNameInfo : &::getnameinfo);
    return previous;
}

ArNetInfo::AdapterLister ArNetInfo::setAdapterListerForTest(AdapterLister lister)
{
    return g_adapterLister.exchange(lister ? lister : &arplatform::listInterfaceAddresses);
}

void ArNetInfo::setIpv6FlagsForTest(bool available, bool requested, bool enabled)
{
    storeIpv6Flags(available, requested, enabled);
}

void ArNetInfo::storeIpv6Flags(bool available, bool requested, bool enabled)
{
    // Relaxed stores give no order between the flags, so a reader running at the same time may see
    // only some of them changed.
    m_ipv6Available.store(available, std::memory_order_relaxed);
    m_ipv6Requested.store(requested, std::memory_order_relaxed);
    m_ipv6Enabled.store(enabled, std::memory_order_relaxed);
    // ArHostPort is given the same value here, and both init and the test setter come through this
    // function, which keeps the two in step.
    ArHostPort::storeIpv6Switch(enabled);
}

void ArNetInfo::setIpv6SwitchPathForTest(const char* path)
{
    // A std::string can't be built from a null pointer, so null becomes the empty path.
    m_switchPath = path ? path : "";
}

void ArNetInfo::setHostNameForTest(const ArString& name)
{
    m_hostNameOverride = name;
    if (!name.isEmpty())
        m_hostName = name;
}

void ArNetInfo::setLocalAddressesForTest(const ArString& ipv4, const ArString& ipv6)
{
    setLocalAddresses(ipv4, ipv6);
}
