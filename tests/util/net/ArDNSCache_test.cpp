#include "util/net/ArDNSCache.h"

#include "NetFakes.h"
#include "util/core/ArTime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using netfakes::utf8;

namespace {

class ArDNSCacheTest : public netfakes::NetTest {
protected:
    // Entries stamped on different milliseconds, so "oldest" has one answer.
    static void nextTick()
    {
        const int64_t start = arGetTickMs();
        while (arGetTickMs() == start)
            std::this_thread::yield();
    }
    // prefix, number, suffix (built by appending: g++ 12 misreads "literal" + string at -O3).
    static std::string nameOf(const char* prefix, int i, const char* suffix)
    {
        std::string out(prefix);
        out.append(std::to_string(i)).append(suffix);
        return out;
    }
    std::string canonical(const char16_t* host, const char16_t* suffix = u"")
    {
        return utf8(m_cache.getCanonicalName(ArString(host), ArString(suffix)));
    }
    ArDNSCache m_cache;
};

TEST_F(ArDNSCacheTest, HostNamesWithADomainNeedNoLookup)
{
    EXPECT_EQ(canonical(u"WWW.Example.COM"), "www.example.com");
    EXPECT_EQ(canonical(u""), "");
    EXPECT_EQ(dns().forwardCalls + dns().reverseCalls, 0);
    EXPECT_EQ(m_cache.size(), 0u);
}

TEST_F(ArDNSCacheTest, NumericTextIsLookedUpOnceInAnyLetterCase)
{
    dns().reverse["10.1.2.3"] = "Ten.Example.COM";
    dns().forward["Ten.Example.COM"] = {"10.1.2.3"};
    dns().reverse["2001:db8::5"] = "six.example.com";
    dns().forward["six.example.com"] = {"2001:db8::5"};
    setIpv6(true);
    EXPECT_EQ(canonical(u"10.1.2.3"), "ten.example.com");
    EXPECT_EQ(canonical(u"10.1.2.3"), "ten.example.com");
    EXPECT_EQ(canonical(u"2001:DB8::5"), "six.example.com");
    EXPECT_EQ(canonical(u"2001:db8::5"), "six.example.com");
    EXPECT_EQ(dns().reverseCalls, 2);
    EXPECT_EQ(m_cache.size(), 2u);
}

TEST_F(ArDNSCacheTest, NamesWithoutADomainGetTheSuffix)
{
    dns().reverse["10.0.0.4"] = "Printer";
    dns().forward["Printer"] = {"10.0.0.4"};
    dns().forward["shorty"] = {"10.0.0.9"};
    dns().reverse["10.0.0.9"] = "shorty.example.com";
    EXPECT_EQ(canonical(u"10.0.0.4", u"Corp.example"), "printer.corp.example");
    EXPECT_EQ(canonical(u"shorty", u"corp.example"), "shorty.example.com");
    EXPECT_EQ(canonical(u"SHORTY", u"corp.example"), "shorty.example.com");
    EXPECT_EQ(dns().forwardCalls, 2); // the confirmation of "Printer", the lookup of "shorty"
    // No name: nothing stored, asked again next time.
    EXPECT_EQ(canonical(u"10.0.0.99"), "");
    EXPECT_EQ(canonical(u"10.0.0.99"), "");
    EXPECT_EQ(m_cache.size(), 2u);
}

TEST_F(ArDNSCacheTest, BoundEvictsTheEntryUsedLongestAgo)
{
    for (const char* n : {"1", "2", "3"}) {
        dns().reverse[std::string("10.0.0.") + n] = std::string("host") + n + ".example.com";
        dns().forward[std::string("host") + n + ".example.com"] = {std::string("10.0.0.") + n};
    }
    m_cache.setCapacityForTest(2);
    canonical(u"10.0.0.1");
    nextTick();
    canonical(u"10.0.0.2");
    nextTick();
    canonical(u"10.0.0.1"); // a hit: now 10.0.0.2 is the oldest
    nextTick();
    canonical(u"10.0.0.3");
    EXPECT_EQ(m_cache.size(), 2u);
    EXPECT_EQ(dns().reverseCalls, 3);
    canonical(u"10.0.0.1");
    canonical(u"10.0.0.3");
    EXPECT_EQ(dns().reverseCalls, 3);
    EXPECT_EQ(canonical(u"10.0.0.2"), "host2.example.com");
    EXPECT_EQ(dns().reverseCalls, 4);
    EXPECT_EQ(m_cache.size(), 2u);
    EXPECT_EQ(ArDNSCache::kDefaultCapacity, 10000u);
}

TEST_F(ArDNSCacheTest, ConcurrentCallersShareOneCache)
{
    constexpr int kAddresses = 40;
    for (int i = 0; i < kAddresses; ++i) {
        const std::string text = nameOf("10.2.0.", i, "");
        const std::string name = nameOf("h", i, ".example.com");
        dns().reverse[text] = name;
        dns().forward[name] = {text};
    }
    m_cache.setCapacityForTest(kAddresses / 2); // evictions race with hits too
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([this, t, &wrong] {
            for (int k = 0; k < 150; ++k) {
                const int i = (k * 7 + t) % kAddresses;
                const ArString text(nameOf("10.2.0.", i, "").c_str());
                const ArString name = m_cache.getCanonicalName(text, ArString());
                if (utf8(name) != nameOf("h", i, ".example.com"))
                    ++wrong;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(m_cache.size(), size_t(kAddresses / 2));
}

} // namespace
