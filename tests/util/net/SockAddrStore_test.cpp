/*
 * Checks how a SockAddrStore is filled from texts, names, sockets and raw addresses, and what it
 * reports afterwards. Tests choose the IPv4 or IPv6 path with setIpv6 and fill the fake resolver
 * tables before a lookup; the record then holds the first address and its aliases hold the rest,
 * reached by index. Call counters show which steps ask the resolver, and captured traces and
 * checks show what a failure reports. The path, the verbose level and the resolver are
 * process-wide, so the tests rely on the fixture to set them up and put them back. One test uses
 * the real resolver and another a real socket.
 */
#include "util/net/SockAddrStore.h"

#include "../core/ReportCapture.h"
#include "NetFakes.h"
#include "util/core/ArFdHolder.h"
#include "util/platform/ArIpv6Probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

using netfakes::utf8;

namespace {

class SockAddrStoreTest : public netfakes::NetTest {};

// A record parsed with IPv6 on, so both families parse.
SockAddrStore parsed(const char* text, int port = 0)
{
    SockAddrStore r;
    // The path in force is the one the calling test has set. The result is dropped, so a text that
    // fails to parse shows only in GetError of the returned record.
    r.ParseNumeric(text, port, 0);
    return r;
}

std::vector<std::string> numericTexts(SockAddrStore& r)
{
    std::vector<std::string> out;
    // Index 0 is the record itself and index i is alias i - 1, so the loop runs up to and
    // including the alias count. A record without aliases gives one text.
    for (int i = 0; i <= static_cast<int>(r.GetAliases().size()); ++i)
        out.push_back(utf8(r.GetNumericHost(i)));
    return out;
}

TEST_F(SockAddrStoreTest, ByTextNumericEmptyHostIsTheAnyAddressOfThePath)
{
    SockAddrStore v4(ArString(), SockAddrStore::kNumeric, 80, 0, 0);
    EXPECT_EQ(v4.GetError(), 0);
    EXPECT_EQ(v4.GetFamily(), AF_INET);
    // The length is that of the address structure of the family: 16 for sockaddr_in, and 28 for
    // sockaddr_in6 in the IPv6 half below.
    EXPECT_EQ(v4.GetLength(), 16);
    EXPECT_EQ(v4.GetPort(0), 80);
    EXPECT_EQ(utf8(v4.GetNumericHost(0)), "0.0.0.0");

    setIpv6(true);
    SockAddrStore v6(ArString(), SockAddrStore::kNumeric, 80, 0, 0);
    EXPECT_EQ(v6.GetError(), 0);
    EXPECT_EQ(v6.GetFamily(), AF_INET6);
    EXPECT_EQ(v6.GetLength(), 28);
    EXPECT_EQ(v6.GetPort(0), 80);
    EXPECT_TRUE(v6.IsAny());
    EXPECT_EQ(utf8(v6.GetNumericHost(0)), "::");
}

TEST_F(SockAddrStoreTest, ParseNumeric)
{
    struct Case {
        bool ipv6;
        const char* text;
        bool ok;
        int family;
        const char* numeric;
    } const cases[] = {
        {false, "10.1.2.3", true, AF_INET, "10.1.2.3"},
        {false, "127.1", true, AF_INET, "127.0.0.1"}, // inet_addr's short forms stay
        {false, "255.255.255.255", false, 0, ""},
        {false, "::1", false, 0, ""},
        {false, "host.example", false, 0, ""},
        {true, "::1", true, AF_INET6, "::1"},
        {true, "2001:DB8::7", true, AF_INET6, "2001:db8::7"},
        {true, "10.1.2.3", true, AF_INET, "10.1.2.3"},
        {true, "255.255.255.255", true, AF_INET, "255.255.255.255"},
        {true, "host.example", false, 0, ""},
        {true, "[::1]", false, 0, ""},
    };
    for (const Case& c : cases) {
        setIpv6(c.ipv6);
        SockAddrStore r;
        r.Resolve(ArString(c.text), SockAddrStore::kNumeric, 7, 0, 0);
        EXPECT_EQ(r.GetError() == 0, c.ok) << c.text << " ipv6=" << c.ipv6;
        // A failed parse leaves family 0, which is why the refused rows carry 0 and an empty
        // numeric text.
        EXPECT_EQ(r.GetFamily(), c.family) << c.text;
        if (c.ok) {
            EXPECT_EQ(utf8(r.GetNumericHost(0)), c.numeric) << c.text;
            EXPECT_EQ(r.GetPort(0), 7) << c.text;
            EXPECT_EQ(r.GetLength(), c.family == AF_INET ? 16 : 28) << c.text;
            // The name keeps the text as given while the numeric host is rewritten: 2001:DB8::7
            // stays in capitals as the name and reads 2001:db8::7 as the number, and 127.1 becomes
            // 127.0.0.1.
            EXPECT_EQ(utf8(r.GetName()), c.text);
        }
    }
    // The all-ones address fails with -1 on the IPv4 path, and the error field says so too.
    setIpv6(false);
    SockAddrStore ones;
    EXPECT_EQ(ones.ParseNumeric("255.255.255.255", 0, 0), -1);
    EXPECT_EQ(ones.GetError(), -1);
}

TEST_F(SockAddrStoreTest, GetHostByNameGivesRecordAndAliasesInResolverOrder)
{
    // A duplicate in the answer (as a resolver gives per socket type) is dropped.
    dns().forward["three.example"] = {"10.0.0.1", "10.0.0.2", "10.0.0.1", "10.0.0.3"};
    SockAddrStore r(ArString(u"three.example"), SockAddrStore::kByName, 8080, 0,
                    SockAddrStore::kUseGetAddrInfo);
    ASSERT_EQ(r.GetError(), 0);
    EXPECT_EQ(numericTexts(r), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    ASSERT_EQ(r.GetAliases().size(), 2u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.GetPort(i), 8080) << i;
    for (const SockAddrStore& alias : r.GetAliases())
        EXPECT_EQ(utf8(alias.GetName()), "three.example");
    // An index past the last alias is answered with -1 or an empty text and is not an error for
    // the caller to guard against.
    EXPECT_EQ(r.GetPort(9), -1);
    EXPECT_EQ(utf8(r.GetNumericHost(9)), "");

    // The IPv4 path without flags bit 1 takes the first address only.
    SockAddrStore first(ArString(u"three.example"), SockAddrStore::kByName, 80, 0, 0);
    ASSERT_EQ(first.GetError(), 0);
    EXPECT_EQ(numericTexts(first), (std::vector<std::string>{"10.0.0.1"}));

    // A record that is looked up again does not keep the aliases of the last answer.
    dns().forward["one.example"] = {"10.9.9.9"};
    // The record still holds two aliases from three.example at this point. If they stayed, index 1
    // would give an address of the wrong host.
    r.Resolve(ArString(u"one.example"), SockAddrStore::kByName, 1, 0, SockAddrStore::kUseGetAddrInfo);
    EXPECT_TRUE(r.GetAliases().empty());
}

TEST_F(SockAddrStoreTest, GetHostByNameFamiliesFollowThePath)
{
    dns().forward["dual.example"] = {"2001:db8::1", "10.0.0.1"};
    // The IPv4 path leaves out the IPv6 answer, so the second address in the list becomes the
    // record itself.
    SockAddrStore v4(ArString(u"dual.example"), SockAddrStore::kByName, 1, 0, SockAddrStore::kUseGetAddrInfo);
    EXPECT_EQ(numericTexts(v4), (std::vector<std::string>{"10.0.0.1"}));

    setIpv6(true);
    // On the IPv6 path both families come back even with flags 0; kUseGetAddrInfo matters only on
    // the IPv4 path.
    SockAddrStore both(ArString(u"dual.example"), SockAddrStore::kByName, 1, 0, 0);
    EXPECT_EQ(numericTexts(both), (std::vector<std::string>{"2001:db8::1", "10.0.0.1"}));
    EXPECT_EQ(both.GetLength(), 28);
    // Each entry has the length of its own family, so a caller that walks the aliases must not
    // reuse the length of the record.
    EXPECT_EQ(both.GetAliases()[0].GetLength(), 16);

    // Flags bit 0 takes the IPv6 path when the stack is there, although IPv6 is not switched on.
    ArNetInfo::instance().setIpv6FlagsForTest(true, false, false);
    SockAddrStore allowed(ArString(u"dual.example"), SockAddrStore::kByName, 1, 0,
                          SockAddrStore::kIpv6IfAvailable);
    EXPECT_EQ(numericTexts(allowed), (std::vector<std::string>{"2001:db8::1", "10.0.0.1"}));
}

TEST_F(SockAddrStoreTest, GetHostByNameOfTheEmptyHost)
{
    struct Case {
        bool ipv6;
        int flags;
        int family;     // of the record itself
        size_t aliases; // each 0.0.0.0 with the port
    } const cases[] = {
        {true, 0, AF_INET6, 1},
        {false, SockAddrStore::kUseGetAddrInfo, 0, 1},
        {false, 0, AF_INET, 0},
    };
    for (const Case& c : cases) {
        setIpv6(c.ipv6);
        SockAddrStore r(ArString(), SockAddrStore::kByNamePassive, 443, 0, c.flags);
        EXPECT_EQ(r.GetError(), 0);
        EXPECT_EQ(r.GetFamily(), c.family) << c.ipv6 << "/" << c.flags;
        // A record of family 0 holds no address or port to test, so these checks apply only to the
        // other rows.
        if (c.family != 0) {
            EXPECT_TRUE(r.IsAny());
            EXPECT_EQ(r.GetPort(0), 443);
        }
        ASSERT_EQ(r.GetAliases().size(), c.aliases);
        if (c.aliases) {
            EXPECT_EQ(r.GetAliases()[0].GetFamily(), AF_INET);
            EXPECT_TRUE(r.GetAliases()[0].IsAny());
            // Index 1 is the first alias, which carries the port as well.
            EXPECT_EQ(r.GetPort(1), 443);
            EXPECT_EQ(r.GetAliases()[0].GetLength(), 16);
        }
    }
    EXPECT_EQ(dns().forwardCalls, 0);
}

TEST_F(SockAddrStoreTest, GetHostByNameFailures)
{
    ReportCapture capture;
    arreport::setVerboseLevel(4);
    SockAddrStore v4(ArString(u"nowhere.example"), SockAddrStore::kByName, 80, 0, 0);
    // The two lookups fail with different codes: -1 here, and the EAI value of the resolver with
    // kUseGetAddrInfo. Callers should compare with 0 and not with one fixed code.
    EXPECT_EQ(v4.GetError(), -1);

    SockAddrStore gai(ArString(u"nowhere.example"), SockAddrStore::kByName, 80, 0,
                      SockAddrStore::kUseGetAddrInfo);
    EXPECT_EQ(gai.GetError(), EAI_NONAME);
    // The list is compared as a whole, so it also shows that the first lookup left no trace.
    // EAI_NONAME is -2 in the C library, hence the number in the text.
    EXPECT_EQ(capture.traces(),
              (std::vector<std::u16string>{u"SockAddrStore::GetHostByName error=-2 nowhere.example:80"}));

    capture.clear();
    arreport::setVerboseLevel(3);
    SockAddrStore quiet(ArString(u"nowhere.example"), SockAddrStore::kByName, 80, 0,
                        SockAddrStore::kUseGetAddrInfo);
    EXPECT_TRUE(capture.traces().empty());
}

TEST_F(SockAddrStoreTest, RealResolverGivesLocalhostOncePerAddress)
{
    // Null functions put the real resolver calls back in place of the fakes from SetUp.
    ArNetInfo::setResolverForTest({nullptr, nullptr, nullptr});
    const bool stack = arplatform::ipv6StackUsable(arplatform::kIpv6DisableSwitch);
    // Only the available flag follows the machine, so the test also runs where the IPv6 stack is
    // absent. kIpv6IfAvailable then decides the path from that flag alone.
    ArNetInfo::instance().setIpv6FlagsForTest(stack, false, false);
    SockAddrStore r(ArString(u"localhost"), SockAddrStore::kByName, 0, 0,
                    SockAddrStore::kIpv6IfAvailable | SockAddrStore::kUseGetAddrInfo);
    ASSERT_EQ(r.GetError(), 0);
    std::vector<const SockAddrStore*> all{&r};
    for (const SockAddrStore& alias : r.GetAliases())
        all.push_back(&alias);
    bool loopback = false;
    for (size_t i = 0; i < all.size(); ++i) {
        loopback = loopback || all[i]->IsLoopback();
        for (size_t j = i + 1; j < all.size(); ++j)
            EXPECT_FALSE(all[i]->GetFamily() == all[j]->GetFamily() && all[i]->SameAddress(*all[j]))
                << i << "," << j;
    }
    EXPECT_TRUE(loopback);
}

TEST_F(SockAddrStoreTest, FailedReverseLookupIsTriedAgain)
{
    SockAddrStore r = parsed("10.0.0.8");
    EXPECT_EQ(utf8(r.GetHostName(0)), "");
    EXPECT_NE(r.GetError(), 0);
    EXPECT_EQ(utf8(r.GetHostName(0)), "");
    // Two calls mean two lookups: an empty result is not kept, so a name that appears later can
    // still be found.
    EXPECT_EQ(dns().reverseCalls, 2);

    dns().reverse["10.0.0.8"] = "eight.example.com";
    EXPECT_EQ(utf8(r.GetHostName(0)), "eight.example.com");
    EXPECT_EQ(r.GetError(), 0);
    EXPECT_EQ(utf8(r.GetHostName(0)), "eight.example.com");
    // The third lookup succeeded and its name was kept, so the fourth call did not reach the
    // resolver. Index 1 is empty because the record has no aliases.
    EXPECT_EQ(dns().reverseCalls, 3);
    EXPECT_EQ(utf8(r.GetHostName(1)), "");
}

TEST_F(SockAddrStoreTest, ReverseLookupOnTheIpv6Path)
{
    setIpv6(true);
    ReportCapture capture;
    arreport::setVerboseLevel(4);
    SockAddrStore any = parsed("::");
    EXPECT_EQ(utf8(any.GetHostName(0)), "");
    EXPECT_EQ(any.GetError(), 0);
    SockAddrStore loop = parsed("::1");
    EXPECT_EQ(utf8(loop.GetHostName(0)), "localhost");
    // The any address and the loopback address are answered without the resolver: the first with
    // an empty name and no error, the second with localhost.
    EXPECT_EQ(dns().reverseCalls, 0);

    SockAddrStore unnamed = parsed("2001:db8::99");
    EXPECT_EQ(utf8(unnamed.GetHostName(0)), "");
    EXPECT_EQ(unnamed.GetError(), EAI_NONAME);
    EXPECT_EQ(capture.traces(), (std::vector<std::u16string>{u"SockAddrStore::GetHostByAddr error=-2"}));

    // An IPv4 record takes the IPv4 call even with IPv6 on.
    capture.clear();
    SockAddrStore v4 = parsed("10.0.0.8");
    EXPECT_EQ(utf8(v4.GetHostName(0)), "");
    // The family of the record picks the call, and with it the error code and trace text: -1 here,
    // against EAI_NONAME for the IPv6 record above.
    EXPECT_EQ(v4.GetError(), -1);
    EXPECT_EQ(capture.traces(), (std::vector<std::u16string>{u"gethostbyaddr error=-1"}));
}

TEST_F(SockAddrStoreTest, Ipv6RecordOnTheIpv4PathShowsItsOwnAddress)
{
    setIpv6(true);
    SockAddrStore r = parsed("2001:db8::1", 5);
    // The path changes after the record is filled. From here on the stored family has to decide
    // how the address is shown and looked up; going by the current path would read an IPv6 address
    // as IPv4.
    setIpv6(false);
    ArStringA text;
    uint16_t port = 0;
    ASSERT_EQ(r.GetNumericText(text, port), 0);
    EXPECT_STREQ(text.c_str(), "2001:db8::1");
    EXPECT_EQ(port, 5);
    // The fake builds its key with inet_ntop, so the text here must be in the short lower-case
    // form.
    dns().reverse["2001:db8::1"] = "six.example.com";
    EXPECT_EQ(utf8(r.GetHostName(0)), "six.example.com");
}

TEST_F(SockAddrStoreTest, SetPortOnAnEmptyRecordIsAFailedCheck)
{
    ReportCapture capture;
    SockAddrStore empty;
    // Without a family there is no port field to write. The call returns false, leaves the record
    // empty and reports one check that does not throw.
    EXPECT_FALSE(empty.SetPort(80));
    EXPECT_EQ(empty.GetFamily(), 0);
    ASSERT_EQ(capture.checkCount(), 1u);
    EXPECT_EQ(capture.checks()[0].file, "util/net/SockAddrStore.cpp");
    EXPECT_FALSE(capture.checks()[0].throwing);
}

TEST_F(SockAddrStoreTest, AddressTests)
{
    setIpv6(true);
    // The flags exclude one another: each row has at most one set. Link-local covers the ten-bit
    // prefix fe80::/10, so febf::1 is still inside (febf and ffc0 give fe80) and fec0::1 is
    // already site-local. The values 0 and 1 in the last 32 bits are the any and loopback
    // addresses, so V4-compatible starts at ::0.0.0.2.
    struct Case {
        const char* text;
        bool loopback, any, mapped, compatible, multicast, linkLocal, siteLocal;
    } const cases[] = {
        {"127.0.0.1", true, false, false, false, false, false, false},
        {"127.0.0.2", false, false, false, false, false, false, false},
        {"0.0.0.0", false, true, false, false, false, false, false},
        {"224.0.0.1", false, false, false, false, false, false, false}, // IPv4 has no multicast test
        {"::1", true, false, false, false, false, false, false},
        {"::", false, true, false, false, false, false, false},
        {"::ffff:10.0.0.1", false, false, true, false, false, false, false},
        {"::10.0.0.1", false, false, false, true, false, false, false},
        {"::0.0.0.2", false, false, false, true, false, false, false},
        {"ff02::1", false, false, false, false, true, false, false},
        {"fe80::1", false, false, false, false, false, true, false},
        {"febf::1", false, false, false, false, false, true, false},
        {"fec0::1", false, false, false, false, false, false, true},
        {"2001:db8::1", false, false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        const SockAddrStore r = parsed(c.text);
        ASSERT_EQ(r.GetError(), 0) << c.text;
        EXPECT_EQ(r.IsLoopback(), c.loopback) << c.text;
        EXPECT_EQ(r.IsAny(), c.any) << c.text;
        EXPECT_EQ(r.IsV4Mapped(), c.mapped) << c.text;
        EXPECT_EQ(r.IsV4Compatible(), c.compatible) << c.text;
        EXPECT_EQ(r.IsMulticast(), c.multicast) << c.text;
        EXPECT_EQ(r.IsLinkLocal(), c.linkLocal) << c.text;
        EXPECT_EQ(r.IsSiteLocal(), c.siteLocal) << c.text;
    }
    const SockAddrStore none;
    EXPECT_FALSE(none.IsLoopback() || none.IsAny() || none.IsV4Mapped() || none.IsLinkLocal());
}

TEST_F(SockAddrStoreTest, SameAddress)
{
    setIpv6(true);
    // Ports are ignored. Across families only the two any addresses are equal; a V4-mapped address
    // differs from its plain IPv4 form, and so do the two loopback addresses.
    struct Case {
        const char* a;
        int portA;
        const char* b;
        int portB;
        bool same;
    } const cases[] = {
        {"0.0.0.0", 80, "::", 443, true},
        {"10.0.0.1", 80, "10.0.0.1", 81, true},
        {"::ffff:10.0.0.1", 0, "10.0.0.1", 0, false},
        {"10.0.0.1", 0, "10.0.0.2", 0, false},
        {"2001:db8::1", 1, "2001:DB8:0::1", 2, true},
        {"2001:db8::1", 0, "2001:db8::2", 0, false},
        {"::1", 0, "127.0.0.1", 0, false},
    };
    for (const Case& c : cases) {
        const SockAddrStore a = parsed(c.a, c.portA);
        const SockAddrStore b = parsed(c.b, c.portB);
        EXPECT_EQ(a.SameAddress(b), c.same) << c.a << " / " << c.b;
        // Both orders are checked, since the mixed-family case could easily hold in one direction
        // only.
        EXPECT_EQ(b.SameAddress(a), c.same) << c.b << " / " << c.a;
    }
    // Scope and flow information do not count; records without an address are never equal.
    sockaddr_in6 x = *parsed("fe80::1").GetV6();
    sockaddr_in6 y = x;
    x.sin6_scope_id = 1;
    y.sin6_scope_id = 2;
    y.sin6_flowinfo = 7;
    EXPECT_TRUE(SockAddrStore(x).SameAddress(SockAddrStore(y)));
    // Two empty records have equal bytes but no address, so they must not pass as the same host.
    EXPECT_FALSE(SockAddrStore().SameAddress(SockAddrStore()));
}

TEST_F(SockAddrStoreTest, FromV4Mapped)
{
    setIpv6(true);
    SockAddrStore mapped = parsed("::ffff:10.0.0.1", 99);
    SockAddrStore r = parsed("192.0.2.1");
    r.GetNumericHost(0);
    ASSERT_TRUE(r.FromV4Mapped(mapped));
    EXPECT_EQ(r.GetFamily(), AF_INET);
    EXPECT_EQ(r.GetLength(), 16);
    EXPECT_EQ(r.GetPort(0), 99);
    EXPECT_EQ(r.GetError(), 0);
    EXPECT_EQ(utf8(r.GetName()), "");
    EXPECT_EQ(utf8(r.GetNumericHost(0)), "10.0.0.1");
    EXPECT_TRUE(r.SameAddress(parsed("10.0.0.1")));

    SockAddrStore untouched = parsed("192.0.2.1", 5);
    // An address that is not V4-mapped gives false and must leave the target as it was, address
    // and port included.
    EXPECT_FALSE(untouched.FromV4Mapped(parsed("2001:db8::1")));
    EXPECT_EQ(utf8(untouched.GetNumericHost(0)), "192.0.2.1");
    EXPECT_EQ(untouched.GetPort(0), 5);
}

TEST_F(SockAddrStoreTest, CopyOwnsItsAliases)
{
    dns().forward["three.example"] = {"10.0.0.1", "10.0.0.2", "10.0.0.3"};
    auto* original = new SockAddrStore(ArString(u"three.example"), SockAddrStore::kByName, 80, 0,
                                       SockAddrStore::kUseGetAddrInfo);
    SockAddrStore copy(*original);
    SockAddrStore assigned;
    assigned = *original;
    original->SetPort(81);
    // The original is changed and deleted before the copies are read. Aliases shared with it would
    // show port 81 or be read after they were freed.
    delete original;
    for (SockAddrStore* r : {&copy, &assigned}) {
        ASSERT_EQ(r->GetAliases().size(), 2u);
        EXPECT_EQ(r->GetPort(2), 80);
        EXPECT_EQ(utf8(r->GetNumericHost(2)), "10.0.0.3");
    }
}

TEST_F(SockAddrStoreTest, RecordsFromSocketsAndRawAddresses)
{
    ArFdHolder fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    // The structure is copied out within this statement, because the record that GetV4 points into
    // is a temporary. Its port is 0, so bind lets the system pick a free one.
    sockaddr_in bound = *parsed("127.0.0.1").GetV4();
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    SockAddrStore local(fd.get(), true);
    EXPECT_EQ(local.GetError(), 0);
    EXPECT_TRUE(local.IsLoopback());
    EXPECT_GT(local.GetPort(0), 0);
    EXPECT_EQ(local.GetLength(), 16);

    SockAddrStore peer(fd.get(), false); // not connected
    EXPECT_EQ(peer.GetError(), -1);
    EXPECT_EQ(peer.GetFamily(), 0);
    // With no peer there is no address to measure, and the length stays at 128, the size of the
    // whole sockaddr_storage.
    EXPECT_EQ(peer.GetLength(), 128);

    // Junk in a caller's padding does not make equal addresses differ.
    sockaddr_storage raw{};
    std::memset(&raw, 0xAB, sizeof raw);
    // Copies only family, port and address, the first 8 bytes, so sin_zero and everything behind
    // it keep 0xAB.
    std::memcpy(&raw, &bound, offsetof(sockaddr_in, sin_zero));
    SockAddrStore fromRaw(&raw, ArString(u"raw"), 0);
    EXPECT_EQ(fromRaw.GetLength(), 16);
    EXPECT_TRUE(fromRaw.SameAddress(local));
    // Compares all 128 bytes, not just the address: the record must have zeroed what lies past the
    // useful fields. Both ports are 0 here, so they do not differ either.
    EXPECT_EQ(std::memcmp(fromRaw.GetAddress(), parsed("127.0.0.1").GetAddress(), 128), 0);
    EXPECT_EQ(utf8(fromRaw.GetName()), "raw");

    // A length of 400 is larger than any socket address and ends up as the 16 of the IPv4 family.
    // A negative length gives a record without an address.
    SockAddrStore cut(reinterpret_cast<const sockaddr*>(&raw), 400);
    EXPECT_EQ(cut.GetLength(), 16);
    EXPECT_EQ(SockAddrStore(reinterpret_cast<const sockaddr*>(&bound), -5).GetFamily(), 0);
}

} // namespace
