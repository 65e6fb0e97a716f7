// The allow/deny filter matching of SockAddrStore.
#include "util/net/SockAddrStore.h"

#include "../core/ReportCapture.h"
#include "NetFakes.h"
#include "util/net/ArDNSCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using netfakes::utf8;

namespace {

// Each test starts from SetUp of NetTest, with empty name tables and IPv6 off, so a test with IPv6
// clients has to call setIpv6(true) before it builds a record.
class FilterTest : public netfakes::NetTest {
protected:
    static SockAddrStore client(const char* text)
    {
        SockAddrStore r;
        // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
        // void. A text that fails to parse is reported with its value and the record is still
        // returned.
        EXPECT_EQ(r.ParseNumeric(text, 40000, 0), 0) << text;
        return r;
    }
    static bool matches(const char* clientText, const char16_t* filter, ArDNSCache* cache = nullptr)
    {
        // A new record is built for each call, so no host name is carried over from an earlier
        // match. Only the tables of the fake resolver and a cache passed in link two calls.
        SockAddrStore c = client(clientText);
        return c.MatchesFilter(ArString(filter), cache);
    }
};

TEST_F(FilterTest, NumericAndPrefixFilters)
{
    setIpv6(true);
    struct Case {
        const char* client;
        const char16_t* filter;
        bool match;
    } const cases[] = {
        {"2001:db8:5::1", u"2001:db8::", true},   // last 96 bits zero: a /32
        {"2001:db8:1::9", u"2001:db8:1::", true}, // last 64 bits zero: a /64
        {"2001:db8:2::9", u"2001:db8:1::", false},
        {"2001:db8:1:2:3:4::9", u"2001:db8:1:2:3:4::", true}, // last 32 bits zero: a /96
        {"2001:db8:1::9", u"[2001:db8:1::9]", true},
        {"2001:db9::1", u"2001:db8::", false},
        {"::ffff:10.0.0.1", u"10.0.0.1", false}, // an IPv4 filter never matches an IPv6 client
        {"10.0.0.1", u"::ffff:10.0.0.1", false},
        {"10.0.0.1", u"10.0.0.1", true},
        {"10.0.0.1", u"10.0.0.2", false},
        {"192.168.1.5", u"192.168", true},
        {"192.168.1.5", u"192.168.", true},
        {"192.168.1.5", u"192.16", false},
        {"192.168.1.5", u"192.168.1", true},
        {"192.168.1.50", u"192.168.1.5", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(matches(c.client, c.filter), c.match) << c.client << " / " << utf8(c.filter);

    // The same prefixes on the IPv4 path, where "192.168" parses as a (short) numeric address.
    setIpv6(false);
    EXPECT_TRUE(matches("192.168.1.5", u"192.168"));
    EXPECT_TRUE(matches("192.168.1.5", u"192.168."));
    EXPECT_FALSE(matches("192.168.1.5", u"192.16"));
    // The counters are reset only in SetUp, so this covers both the IPv6 and the IPv4 half: a
    // numeric filter is decided without asking the resolver.
    EXPECT_EQ(dns().forwardCalls + dns().reverseCalls, 0);
}

TEST_F(FilterTest, NameFiltersFoldLetterCase)
{
    dns().reverse["10.9.9.9"] = "host.EXAMPLE.com";
    // The key repeats the spelling of the reverse name because the table lookup is case-sensitive.
    // Folding the name before the forward lookup would give EAI_NONAME and no match.
    dns().forward["host.EXAMPLE.com"] = {"10.9.9.9"};
    struct Case {
        const char16_t* filter;
        bool match;
    } const cases[] = {
        {u"example.com", true},        {u"EXAMPLE.COM", true}, {u"host.example.com", true},
        {u"ample.com", false},         {u"com", true},         {u"other.example.com", false},
        {u"xhost.example.com", false},
    };
    // A name filter matches the whole name or a suffix that starts at a label. That is why com and
    // example.com match while ample.com, which starts inside a label, does not.
    for (const Case& c : cases)
        EXPECT_EQ(matches("10.9.9.9", c.filter), c.match) << utf8(c.filter);
    EXPECT_TRUE(SockAddrStore::MatchesName(ArString(u"Host.Example.Com"), ArString(u"host.example.com")));
    // An empty second name matches nothing, although an empty text is a suffix of every name.
    EXPECT_FALSE(SockAddrStore::MatchesName(ArString(u"host.example.com"), ArString()));
}

TEST_F(FilterTest, ReverseNameMustLeadBackToTheClient)
{
    // The owner of 10.6.6.6 claims a name that belongs to someone else.
    dns().reverse["10.6.6.6"] = "trusted.example.com";
    dns().forward["trusted.example.com"] = {"10.1.1.1"};
    ReportCapture capture;
    arreport::setVerboseLevel(4);
    EXPECT_FALSE(matches("10.6.6.6", u"trusted.example.com"));
    const std::vector<std::u16string> traces = capture.traces();
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.front(), u"Received Filter IP: trusted.example.com Client IP 10.6.6.6 Client Name ");
    EXPECT_EQ(traces.back(), u"Reverse DNS lookup failed: 10.6.6.6");

    ArDNSCache cache;
    EXPECT_FALSE(matches("10.6.6.6", u"trusted.example.com", &cache));
    // An unconfirmed name must not be cached. The same cache is used again below and has to give a
    // match once the forward table lists 10.6.6.6.
    EXPECT_EQ(cache.size(), 0u);

    // The same name, confirmed, does match.
    dns().forward["trusted.example.com"] = {"10.1.1.1", "10.6.6.6"};
    EXPECT_TRUE(matches("10.6.6.6", u"example.com"));
    EXPECT_TRUE(matches("10.6.6.6", u"example.com", &cache));
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(FilterTest, TracesOnlyAtLevelFour)
{
    dns().reverse["10.9.9.9"] = "host.example.com";
    dns().forward["host.example.com"] = {"10.9.9.9"};
    ReportCapture capture;
    arreport::setVerboseLevel(3);
    EXPECT_TRUE(matches("10.9.9.9", u"example.com"));
    EXPECT_TRUE(capture.traces().empty());

    arreport::setVerboseLevel(4);
    EXPECT_TRUE(matches("10.9.9.9", u"example.com"));
    EXPECT_EQ(capture.traces(),
              (std::vector<std::u16string>{
                  u"Received Filter IP: example.com Client IP 10.9.9.9 Client Name host.example.com",
                  u"Compare by Name/ Filter Name: example.com Client Name host.example.com"}));

    // Without this, the check for a non-empty list below would pass on the traces left by the name
    // match.
    capture.clear();
    setIpv6(true);
    EXPECT_TRUE(matches("2001:db8:1::9", u"2001:db8:1::"));
    ASSERT_FALSE(capture.traces().empty());
    EXPECT_EQ(capture.traces().back(), u"Compare IPv6: Filter IP 2001:db8:1:: Client IP 2001:db8:1::9");
}

TEST_F(FilterTest, IsLocal)
{
    ArNetInfo& info = ArNetInfo::instance();
    EXPECT_TRUE(client("127.0.0.1").IsLocal());
    EXPECT_FALSE(client("127.0.0.2").IsLocal());
    EXPECT_FALSE(client("10.0.0.7").IsLocal());
    info.setLocalhost(ArString(u"10.0.0.7"));
    EXPECT_TRUE(client("10.0.0.7").IsLocal());
    // A configured name is never looked up, even when it would resolve to the client.
    dns().forward["proxy.example"] = {"10.0.0.7"};
    info.setLocalhost(ArString(u"proxy.example"));
    EXPECT_FALSE(client("10.0.0.7").IsLocal());
    EXPECT_EQ(dns().forwardCalls, 0);
    EXPECT_TRUE(client("10.0.0.7").EqualsNumeric("10.0.0.7"));
    EXPECT_FALSE(client("10.0.0.7").EqualsNumeric("proxy.example"));
}

} // namespace
