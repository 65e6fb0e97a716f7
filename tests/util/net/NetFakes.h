// NetFakes: a stand-in name service and interface list for the network tests, and a fixture
// that installs them and puts every process-wide network fact back afterwards.
//
// The fake resolver answers from two tables set before a test runs: names to numeric texts
// (forward) and numeric texts to names (reverse). Numeric conversions (NI_NUMERICHOST) go to
// the C library. The tables are only read while lookups run, so concurrent lookups are safe;
// the call counters are atomic.
#pragma once

#include "util/core/ArReport.h"
#include "util/core/ArUtf8.h"
#include "util/net/ArNetInfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace netfakes {

inline std::string utf8(const ArString& s)
{
    return ArUtf8::toStd(s.c_str());
}

// A socket address from a numeric text (either family); family 0 when it does not parse.
inline sockaddr_storage addressOf(const std::string& text, int port = 0)
{
    sockaddr_storage raw{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&raw);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&raw);
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
    }
    return raw;
}

inline socklen_t lengthOf(const sockaddr_storage& raw)
{
    return raw.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

inline std::string textOf(const sockaddr* address)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buf, sizeof buf);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buf, sizeof buf);
    return buf;
}

struct FakeDns {
    std::map<std::string, std::vector<std::string>> forward;
    std::map<std::string, std::string> reverse;
    std::atomic<int> forwardCalls{0};
    std::atomic<int> reverseCalls{0};

    static FakeDns& get()
    {
        static FakeDns dns;
        return dns;
    }
    void reset()
    {
        forward.clear();
        reverse.clear();
        forwardCalls = 0;
        reverseCalls = 0;
    }

    // One allocation per list entry: the entry and its address.
    struct Entry {
        addrinfo info;
        sockaddr_storage address;
    };

    static int getAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** result)
    {
        FakeDns& dns = get();
        ++dns.forwardCalls;
        *result = nullptr;
        const auto it = node ? dns.forward.find(node) : dns.forward.end();
        if (it == dns.forward.end())
            return EAI_NONAME;
        addrinfo** tail = result;
        for (const std::string& text : it->second) {
            const sockaddr_storage raw = addressOf(text);
            if (hints && hints->ai_family != AF_UNSPEC && hints->ai_family != raw.ss_family)
                continue;
            Entry* e = new Entry{};
            e->address = raw;
            e->info.ai_family = raw.ss_family;
            e->info.ai_socktype = hints ? hints->ai_socktype : 0;
            e->info.ai_addr = reinterpret_cast<sockaddr*>(&e->address);
            e->info.ai_addrlen = lengthOf(raw);
            *tail = &e->info;
            tail = &e->info.ai_next;
        }
        return *result ? 0 : EAI_NONAME;
    }

    static void freeAddrInfo(addrinfo* list)
    {
        while (list) {
            addrinfo* next = list->ai_next;
            delete reinterpret_cast<Entry*>(list);
            list = next;
        }
    }

    static int getNameInfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                           char* service, socklen_t serviceLength, int flags)
    {
        if (flags & NI_NUMERICHOST)
            return ::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
        FakeDns& dns = get();
        ++dns.reverseCalls;
        if (address->sa_family != AF_INET && address->sa_family != AF_INET6)
            return EAI_FAMILY;
        const auto it = dns.reverse.find(textOf(address));
        if (it == dns.reverse.end())
            return EAI_NONAME;
        if (it->second.size() + 1 > hostLength)
            return EAI_OVERFLOW;
        std::memcpy(host, it->second.c_str(), it->second.size() + 1);
        return 0;
    }
};

struct FakeAdapters {
    std::vector<arplatform::InterfaceAddress> list;
    int failWith = 0;

    static FakeAdapters& get()
    {
        static FakeAdapters adapters;
        return adapters;
    }
    void add(const std::string& text, unsigned flags = IFF_UP, unsigned index = 2, const char* name = "eth0")
    {
        arplatform::InterfaceAddress a;
        a.name = name;
        a.flags = flags;
        a.index = index;
        a.address = addressOf(text);
        a.length = lengthOf(a.address);
        list.push_back(a);
    }
    static int lister(std::vector<arplatform::InterfaceAddress>& out)
    {
        if (get().failWith != 0)
            return get().failWith;
        out.insert(out.end(), get().list.begin(), get().list.end());
        return 0;
    }
};

// Installs the fakes (empty tables) and the IPv4 path; puts the real calls and every fact of
// ArNetInfo back afterwards.
class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeDns::get().reset();
        FakeAdapters::get().list.clear();
        FakeAdapters::get().failWith = 0;
        ArNetInfo& info = ArNetInfo::instance();
        m_available = info.ipv6Available();
        m_requested = info.ipv6Requested();
        m_enabled = info.ipv6Enabled();
        m_verbose = arreport::verboseLevel();
        ArNetInfo::setResolverForTest({&FakeDns::getAddrInfo, &FakeDns::freeAddrInfo, &FakeDns::getNameInfo});
        ArNetInfo::setAdapterListerForTest(&FakeAdapters::lister);
        setIpv6(false);
    }
    void TearDown() override
    {
        ArNetInfo& info = ArNetInfo::instance();
        ArNetInfo::setResolverForTest({nullptr, nullptr, nullptr});
        ArNetInfo::setAdapterListerForTest(nullptr);
        info.setIpv6FlagsForTest(m_available, m_requested, m_enabled);
        info.setHostNameForTest(ArString());
        info.setIpv6SwitchPathForTest(nullptr);
        info.setLocalhost(ArString());
        info.setLocalAddressesForTest(ArString(), ArString());
        arreport::setVerboseLevel(m_verbose);
    }

    // IPv6 on (available, requested and enabled) or off (none of them).
    static void setIpv6(bool on) { ArNetInfo::instance().setIpv6FlagsForTest(on, on, on); }
    static FakeDns& dns() { return FakeDns::get(); }
    static FakeAdapters& adapters() { return FakeAdapters::get(); }

private:
    bool m_available = false;
    bool m_requested = false;
    bool m_enabled = false;
    int m_verbose = 1;
};

} // namespace netfakes
