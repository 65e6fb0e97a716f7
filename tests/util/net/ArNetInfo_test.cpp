/*
 * Checks the network facts held by the ArNetInfo singleton and the choice of the best local
 * address, with the IPv6 switch file, the adapter list and DNS under the test's control. The facts
 * are computed by init, so a test sets up its sources first and calls init afterwards. What still
 * depends on the machine is whether an IPv6 socket can be opened, and the expectations ask for
 * that at run time. The last tests use ArAddressPreference directly as a sort order: class first,
 * then rank, then text.
 */
#include "util/net/ArNetInfo.h"

#include "../core/ReportCapture.h"
#include "NetFakes.h"
#include "util/core/ArException.h"
#include "util/net/ArAddressPreference.h"
#include "util/net/ArNetUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using netfakes::utf8;

namespace {

// Gives each test its own temporary folder for the switch file and the fixed host name "testhost",
// which is also the key the tests use in the fake forward DNS.
class ArNetInfoTest : public netfakes::NetTest {
protected:
    void SetUp() override
    {
        NetTest::SetUp();
        ASSERT_NE(::mkdtemp(m_folder), nullptr);
        ArNetInfo::instance().setHostNameForTest(ArString(u"testhost"));
    }
    // The file has to go before the folder, because rmdir removes only empty folders. In tests
    // that wrote no switch file the unlink simply fails, which is ignored.
    void TearDown() override
    {
        ::unlink(switchPath().c_str());
        ::rmdir(m_folder);
        NetTest::TearDown();
    }
    std::string switchPath() const { return std::string(m_folder) + "/disable_ipv6"; }
    // Changes only the file and its path; the facts follow at the next init.
    void writeSwitch(const char* content)
    {
        // The temporary stream is destroyed at the end of this statement, so the content is on
        // file before the path is handed over.
        std::ofstream(switchPath(), std::ios::binary) << content;
        ArNetInfo::instance().setIpv6SwitchPathForTest(switchPath().c_str());
    }
    // Asks the running machine, because a kernel without IPv6 sockets makes IPv6 unavailable even
    // when the switch says 0.
    static bool ipv6SocketWorks()
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }

private:
    // mkdtemp overwrites the six X characters in place, so this must be a writable array that ends
    // with them.
    char m_folder[32] = "/tmp/arnetinfo-XXXXXX";
};

TEST_F(ArNetInfoTest, KernelSwitchDecidesWhetherIpv6IsAvailable)
{
    ArNetInfo& info = ArNetInfo::instance();
    writeSwitch("1\n");
    info.init(true);
    EXPECT_FALSE(info.ipv6Available());
    // Enabled needs both requested and available. Here the second is lacking; after init(false)
    // below it is the first.
    EXPECT_TRUE(info.ipv6Requested());
    EXPECT_FALSE(info.ipv6Enabled()); // switched off by the kernel although asked for
    EXPECT_EQ(utf8(info.getLocalAddress(AF_INET6)), "");
    EXPECT_EQ(utf8(info.getLocalAddress(0)), "127.0.0.1");

    writeSwitch("0\n");
    info.init(true);
    EXPECT_EQ(info.ipv6Available(), ipv6SocketWorks());
    EXPECT_EQ(info.ipv6Enabled(), ipv6SocketWorks());
    if (info.ipv6Enabled()) {
        EXPECT_EQ(utf8(info.getLocalAddress(AF_INET6)), "::1");
        EXPECT_EQ(utf8(info.getLocalAddress(0)), "127.0.0.1[::1]");
    }
    info.init(false);
    EXPECT_EQ(info.ipv6Available(), ipv6SocketWorks());
    EXPECT_FALSE(info.ipv6Enabled());

    // A switch file that does not exist counts as IPv6 not available, even where IPv6 sockets
    // work.
    info.setIpv6SwitchPathForTest((std::string(switchPath()) + ".absent").c_str());
    info.init(true);
    EXPECT_FALSE(info.ipv6Available());
    EXPECT_EQ(utf8(info.getHostName()), "testhost");
}

TEST_F(ArNetInfoTest, ConstantTexts)
{
    ArNetInfo& info = ArNetInfo::instance();
    EXPECT_EQ(utf8(info.getLoopback(AF_INET)), "127.0.0.1");
    EXPECT_EQ(utf8(info.getLoopback(AF_INET6)), "::1");
    EXPECT_EQ(utf8(info.getLoopback(0)), "127.0.0.1");
    setIpv6(true);
    EXPECT_EQ(utf8(info.getLoopback(0)), "::1");
    EXPECT_EQ(utf8(info.getLoopback(AF_UNIX)), "");
    EXPECT_EQ(utf8(info.getFamilySuffix(AF_INET)), "/v4");
    EXPECT_EQ(utf8(info.getFamilySuffix(AF_INET6)), "/v6");
    EXPECT_EQ(utf8(info.getFamilySuffix(23)), "/other");
    EXPECT_EQ(utf8(info.getAnyText()), "::");
    EXPECT_EQ(utf8(info.getLocalhostText()), "localhost");
    EXPECT_STREQ(info.getLocalhostTextUTF8().c_str(), "localhost");
    EXPECT_EQ(info.startupResult(), 0);

    EXPECT_EQ(utf8(info.getLocalhostName()), "localhost");
    EXPECT_STREQ(info.getLocalhostNameUTF8().c_str(), "localhost");
    info.setLocalhost(ArString(u"proxy.example"));
    EXPECT_EQ(utf8(info.getLocalhostName()), "proxy.example");
    EXPECT_STREQ(info.getLocalhostNameUTF8().c_str(), "proxy.example");
    // Setting an empty name brings the default back.
    info.setLocalhost(ArString());
    EXPECT_EQ(utf8(info.getLocalhostName()), "localhost");
    info.setPublicIP(ArString(u"203.0.113.1"));
    EXPECT_EQ(utf8(info.getPublicIP()), "203.0.113.1");
}

TEST_F(ArNetInfoTest, BestLocalAddress)
{
    // One row holds the addresses found on the interfaces, those the host name resolves to, and
    // the expected choice.
    struct Case {
        const char* name;
        std::vector<std::string> adapterAddresses;
        std::vector<std::string> hostAddresses;
        const char* best;
    } const cases[] = {
        // Configured and registered wins over a better rank.
        {"both lists", {"10.0.0.5", "203.0.113.7"}, {"10.0.0.5"}, "10.0.0.5"},
        // Otherwise public before private.
        {"adapters only", {"10.0.0.5", "203.0.113.7"}, {"198.51.100.9"}, "203.0.113.7"},
        {"nothing usable", {}, {}, "127.0.0.1"},
        // Debian's host-name address is not a loopback by the exact test.
        {"host name only", {}, {"127.0.1.1"}, "127.0.1.1"},
        {"registered only", {}, {"192.168.1.4", "8.8.4.4"}, "8.8.4.4"},
    };
    for (const Case& c : cases) {
        // The fakes keep their entries between rows, so both are emptied first.
        adapters().list.clear();
        dns().forward.clear();
        for (const std::string& a : c.adapterAddresses)
            adapters().add(a);
        if (!c.hostAddresses.empty())
            dns().forward["testhost"] = c.hostAddresses;
        EXPECT_EQ(utf8(ArNetUtil::bestLocalAddress(AF_INET)), c.best) << c.name;
    }
    // An interface list that cannot be read leaves the host name's and the loopback addresses.
    adapters().failWith = EIO;
    dns().forward["testhost"] = {"198.51.100.9"};
    EXPECT_EQ(utf8(ArNetUtil::bestLocalAddress(AF_INET)), "198.51.100.9");
    dns().forward.clear();
    EXPECT_EQ(utf8(ArNetUtil::bestLocalAddress(AF_INET)), "127.0.0.1");

    // The failure stays in force until it is reset, and would hide the adapters added next.
    adapters().failWith = 0;
    adapters().list.clear();
    adapters().add("fe80::9"); // skipped: link-local
    adapters().add("2001:db8::9");
    setIpv6(true);
    EXPECT_EQ(utf8(ArNetUtil::bestLocalAddress(AF_INET6)), "2001:db8::9");
}

TEST_F(ArNetInfoTest, InitFillsTheFactsFromTheSeams)
{
    writeSwitch("1");
    adapters().add("203.0.113.7");
    // Without IPv6 the family 0 text below is the bare adapter address, with no bracketed part.
    ArNetInfo::instance().init(false);
    EXPECT_EQ(utf8(ArNetInfo::instance().getLocalAddress(AF_INET)), "203.0.113.7");
    EXPECT_EQ(utf8(ArNetInfo::instance().getLocalAddress(0)), "203.0.113.7");
}

TEST_F(ArNetInfoTest, PreferenceOrdersClassesThenRanksThenTexts)
{
    const std::vector<std::string> expected = {
        "2001:db8::1", "fec0::1",    "fe80::1",     "::ffff:1.2.3.4", // IPv6: global, site, link, mapped
        "172.17.0.1",  "8.8.8.8",                                     // public IPv4, by text
        "169.254.1.1",                                                // IPv4 link-local
        "10.0.0.1",    "172.16.0.1", "192.168.1.1",                   // private IPv4, by text
        "::1",         "127.0.0.1",                                   // loopback, by rank
        "0.0.0.0",                                                    // any
    };
    setIpv6(true);
    std::vector<SockAddrStore> candidates;
    // Filled in reverse, so the list can match only if the sort really reorders it.
    for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
        SockAddrStore r;
        ASSERT_EQ(r.ParseNumeric(it->c_str(), 0, 0), 0) << *it;
        candidates.push_back(r);
    }
    const std::vector<SockAddrStore> none;
    std::sort(candidates.begin(), candidates.end(), ArAddressPreference(&none, &none));
    std::vector<std::string> order;
    for (SockAddrStore& r : candidates)
        order.push_back(utf8(r.GetNumericHost(0)));
    EXPECT_EQ(order, expected);

    // Class comes before rank.
    std::vector<SockAddrStore> listA(1), listB(1);
    listA[0].ParseNumeric("10.0.0.5", 0, 0);
    listB[0].ParseNumeric("10.0.0.5", 0, 0);
    const ArAddressPreference preference(&listA, &listB);
    SockAddrStore named;
    named.ParseNumeric("10.0.0.5", 0, 0);
    SockAddrStore global;
    global.ParseNumeric("2001:db8::1", 0, 0);
    EXPECT_EQ(preference.classOf(named), 1);
    EXPECT_EQ(preference.classOf(global), 4);
    EXPECT_TRUE(preference(named, global));
    EXPECT_FALSE(preference(global, named));
    // std::sort requires that no element compares less than itself.
    EXPECT_FALSE(preference(named, named));
}

TEST_F(ArNetInfoTest, PreferenceWithoutItsListsThrows)
{
    ReportCapture capture;
    SockAddrStore a;
    a.ParseNumeric("10.0.0.1", 0, 0);
    const std::vector<SockAddrStore> list;
    // One null list is enough to throw, whichever it is, and each throw leaves one check report.
    EXPECT_THROW(ArAddressPreference(&list, nullptr)(a, a), ArException);
    EXPECT_THROW(ArAddressPreference(nullptr, &list)(a, a), ArException);
    ASSERT_EQ(capture.checkCount(), 2u);
    EXPECT_EQ(capture.checks()[0].file, "util/net/ArAddressPreference.cpp");
    EXPECT_TRUE(capture.checks()[0].throwing);
}

} // namespace
