/*
 * Checks the address and text helpers of ArNetUtil, largely with tables whose rows pair an input
 * with the expected answer and output. Tests on the fixture use fake DNS, fake adapters and a
 * chosen IPv6 setting; the plain ones work on pure text or on the machine's real interfaces,
 * sockets and files. Two kinds of parser must be kept apart. The host and port splitters take
 * almost anything and report only whether a port part was found, while parseAddressPort accepts
 * numeric addresses alone and refuses the rest without a lookup.
 */
#include "util/net/ArNetUtil.h"

#include "NetFakes.h"
#include "util/core/ArFdHolder.h"
#include "util/net/FailedException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using netfakes::utf8;

namespace {

class ArNetUtilTest : public netfakes::NetTest {};

TEST_F(ArNetUtilTest, ParseHostPort)
{
    // The flag hasPort is the return value and says that a port part was found, not that it was a
    // number. Without one the caller's 1935 stays; "host:abc" has one and gives 0. A number too
    // large for int ends at 2147483647.
    struct Case {
        bool ipv6;
        const char16_t* text;
        bool hasPort;
        const char* host;
        int port; // the caller presets 1935
    } const cases[] = {
        {true, u"[::1]:1935", true, "::1", 1935},
        {true, u"[::1]:80", true, "::1", 80},
        {true, u"host:80", true, "host", 80},
        {true, u"host", false, "host", 1935},
        {true, u"[::1]", false, "::1", 1935},
        {true, u"  [::1]: 8080 ", true, "::1", 8080},
        {true, u" [ ::1 ]:80", true, "::1", 80},
        {true, u"[::1] :80", false, "::1] :80", 1935}, // "]" without "]:": no port
        {true, u" [ ::1 ] ", false, "::1", 1935},
        {true, u"[::1]x", false, "::1]x", 1935},
        {true, u"::1", true, "", 0}, // no "]": the first ":"
        {true, u"host:abc", true, "host", 0},
        {true, u"", false, "", 1935},
        {false, u"fe80::1", true, "fe80", 0},
        {false, u"host:80", true, "host", 80},
        {false, u"  host  :  80  ", true, "host", 80},
        {false, u"host", false, "host", 1935},
        {false, u"[::1]", true, "[", 0},
        {false, u"[::1]:1935", true, "[", 0},
        {false, u"host:99999999999", true, "host", 2147483647},
    };
    // With IPv6 on, "[::1] :80" contains "]" but no "]:", so no port is split off and only the
    // leading bracket goes, leaving "::1] :80". With IPv6 off brackets mean nothing: "[::1]:1935"
    // is cut at its first colon, which leaves the host "[" and the port text ":1]:1935", read as
    // 0.
    for (const Case& c : cases) {
        setIpv6(c.ipv6);
        // Starts with old content, so rows that expect an empty host prove that it is overwritten.
        ArString host(u"stale");
        int port = 1935;
        EXPECT_EQ(ArNetUtil::parseHostPort(ArString(c.text), host, port, 0), c.hasPort) << utf8(c.text);
        EXPECT_EQ(utf8(host), c.host) << utf8(c.text);
        EXPECT_EQ(port, c.port) << utf8(c.text);
    }
}

TEST_F(ArNetUtilTest, SplitHostPortFlagsAndNarrowTwin)
{
    // Flags bit 0 handles IPv6 texts when the stack is there, although IPv6 is off.
    ArNetInfo::instance().setIpv6FlagsForTest(true, false, false);
    ArStringA host;
    ArStringA port;
    EXPECT_TRUE(
        ArNetUtil::splitHostPort(ArStringA("[fe80::1]:443"), host, port, SockAddrStore::kIpv6IfAvailable));
    EXPECT_STREQ(host.c_str(), "fe80::1");
    EXPECT_STREQ(port.c_str(), "443");
    // With flags 0 the IPv6 setting counts, which is off, so the same text is cut at its first
    // colon. The port stays text here, unlike in parseHostPort, and the odd remainder ":1]:443"
    // comes back unchanged.
    EXPECT_TRUE(ArNetUtil::splitHostPort(ArStringA("[fe80::1]:443"), host, port, 0));
    EXPECT_STREQ(host.c_str(), "[fe80");
    EXPECT_STREQ(port.c_str(), ":1]:443");
}

TEST_F(ArNetUtilTest, StripAndBracket)
{
    // The leading bracket decides. "[::1" is stripped and answers true although nothing closes it,
    // while "::1]" stays as it is and answers false.
    struct Strip {
        const char16_t* text;
        bool result;
        const char16_t* out;
    } const strips[] = {
        {u"[::1]", true, u"::1"}, {u"[::1", true, u"::1"}, {u"::1]", false, u"::1]"},
        {u"[]", true, u""},       {u"", false, u""},       {u"[", true, u""},
    };
    for (const Strip& s : strips) {
        ArString text(s.text);
        EXPECT_EQ(ArNetUtil::stripBrackets(text), s.result) << utf8(s.text);
        EXPECT_EQ(text, ArString(s.out)) << utf8(s.text);
        // The narrow overload has to agree with the wide one, so every row runs through both.
        ArStringA narrow(utf8(s.text).c_str());
        EXPECT_EQ(ArNetUtil::stripBrackets(narrow), s.result);
        EXPECT_EQ(std::string(narrow.c_str()), utf8(s.out));
    }
    // True means the text was changed. An already bracketed address answers false and stays as it
    // is, so a second call adds no second pair.
    struct Bracket {
        const char16_t* text;
        bool result;
        const char16_t* out;
    } const brackets[] = {
        {u"fe80::1", true, u"[fe80::1]"},  {u"[fe80::1]", false, u"[fe80::1]"},
        {u"10.0.0.1", false, u"10.0.0.1"}, {u"", false, u""},
        {u"host", false, u"host"},
    };
    for (const Bracket& b : brackets) {
        ArString text(b.text);
        EXPECT_EQ(ArNetUtil::bracketIPv6(text), b.result) << utf8(b.text);
        EXPECT_EQ(text, ArString(b.out));
        ArStringA narrow(utf8(b.text).c_str());
        EXPECT_EQ(ArNetUtil::bracketIPv6(narrow), b.result);
        EXPECT_EQ(std::string(narrow.c_str()), utf8(b.out));
    }
}

TEST(ArNetUtilTexts, IsDottedQuad)
{
    struct Case {
        const char* text;
        bool ok;
    } const cases[] = {
        {"10.0.0.1", true},   {"0.0.0.0", true},    {"255.255.255.255", true}, {"1.22.133.244", true},
        {"10.0.0.01", false}, {"256.1.1.1", false}, {"1.2.3", false},          {"1.2.3.4.5", false},
        {"1.2.3.4.", false},  {".1.2.3.4", false},  {"1..2.3", false},         {"1.2.3.1000", false},
        {"1.2.3.-4", false},  {" 1.2.3.4", false},  {"1.2.3.4 ", false},       {"", false},
        {"00.1.2.3", false},  {"1.2.3.0x4", false}, {"999.1.1.1", false},      {"1.2.3.4a", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArNetUtil::isDottedQuad(c.text), c.ok) << c.text;
    // Null is an ordinary refusal, not a precondition of the caller.
    EXPECT_FALSE(ArNetUtil::isDottedQuad(nullptr));
}

TEST(ArNetUtilTexts, IsIPv6Literal)
{
    struct Case {
        const char* text;
        bool ok;
    } const cases[] = {
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"::ffff:10.0.0.1", true},
        {"2001:db8::1:2:3:4:5", true},
        {"2001:DB8:0:0:0:0:0:1", true},
        {"1:2:3:4:5:6:7::", true},
        {"::2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"[::1]", false},
        {"fe80::1%3", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1::2::3", false},
        {":::", false},
        {"12345::", false},
        {"::ffff:10.0.0.01", false},
        {"::ffff:256.0.0.1", false},
        {"2001:db8::/32", false},
        {"g::1", false},
        {"1.2.3.4", false},
        {"", false},
        {"1:2:3:4:5:6:7:8:1.2.3.4", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArNetUtil::isIPv6Literal(c.text), c.ok) << c.text;
    EXPECT_FALSE(ArNetUtil::isIPv6Literal(nullptr));
    // The parser has to refuse input of this length as calmly as a short one.
    const std::string huge(100000, ':');
    EXPECT_FALSE(ArNetUtil::isIPv6Literal(huge.c_str()));
}

TEST_F(ArNetUtilTest, RegistrableDomain)
{
    // Normally the last two labels are kept, with their letter case. Under uk it is three, so
    // "a.b.c.example.co.uk" gives "example.co.uk" and "example.uk" has too few and gives nothing.
    // Empty labels from extra dots are skipped, and numeric addresses and single labels have no
    // domain, so the result is empty.
    struct Case {
        const char16_t* host;
        const char16_t* domain;
    } const cases[] = {
        {u"www.Example.COM", u"Example.COM"},
        {u"a.b.c.example.co.uk", u"example.co.uk"},
        {u"mail.example.co.uk", u"example.co.uk"},
        {u"localhost", u""},
        {u"example.uk", u""},
        {u"10.0.0.1", u""},
        {u"", u""},
        {u"..www..example.org..", u"example.org"},
        {u"org", u""},
        {u"x.museum", u"x.museum"},
        {u"a.b.Name", u"b.Name"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArNetUtil::registrableDomain(ArString(c.host)), ArString(c.domain)) << utf8(c.host);
}

TEST_F(ArNetUtilTest, ParseAddressPort)
{
    setIpv6(true);
    // Strict where parseHostPort is lenient: the port must be all digits and at most 65535, an
    // empty one is refused, and brackets require both an IPv6 address and a port. An unbracketed
    // IPv6 text is taken whole, so "1:2:3:4:5:6:7:8:80" is nine groups and fails instead of giving
    // port 80.
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        int port; // the default is 1935
    } const cases[] = {
        {"10.0.0.1:65535", true, "10.0.0.1", 65535},
        {"10.0.0.1:65536", false, "", 0},
        {"10.0.0.1:99999999999", false, "", 0},
        {"10.0.0.1", true, "10.0.0.1", 1935},
        {"::1", true, "::1", 1935},
        {"[::1]:80", true, "::1", 80},
        {"[::1]", false, "", 0},
        {"[10.0.0.1]:80", false, "", 0},
        {"[::1:80", false, "", 0},
        {"1:2:3:4:5:6:7:8:80", false, "", 0},
        {"host.example:80", false, "", 0},
        {"localhost:80", false, "", 0},
        {"host.example", false, "", 0},
        {"10.0.0.1:", false, "", 0},
        {"10.0.0.1:8x", false, "", 0},
        {"10.0.0.1:-1", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        SockAddrStore out;
        EXPECT_EQ(ArNetUtil::parseAddressPort(ArStringA(c.text), 1935, out), c.ok) << c.text;
        // For refused rows the address and port columns carry no expectation.
        if (c.ok) {
            EXPECT_EQ(utf8(out.GetNumericHost(0)), c.address) << c.text;
            EXPECT_EQ(out.GetPort(0), c.port) << c.text;
        }
    }
    SockAddrStore out;
    // The overload without a default port leaves 0 when the text names none.
    EXPECT_TRUE(ArNetUtil::parseAddressPort(ArStringA("10.0.0.1"), out));
    EXPECT_EQ(out.GetPort(0), 0);
    // A zero byte inside the text is not cut away.
    EXPECT_FALSE(ArNetUtil::parseAddressPort(ArStringA("10.0.0.1\0junk:80", 16), out));
    // Covers all rows above: even "localhost:80" was refused without asking DNS.
    EXPECT_EQ(dns().forwardCalls, 0);
}

TEST(ArNetUtilTexts, HostPortText)
{
    EXPECT_STREQ(ArNetUtil::hostPortText(ArStringA("host")).c_str(), "host");
    EXPECT_STREQ(ArNetUtil::hostPortText(ArStringA("host"), 80).c_str(), "host:80");
    // An explicit port 0 is written out; only leaving the argument away omits the port. The host
    // is used as given, so an IPv6 address must arrive with its brackets.
    EXPECT_STREQ(ArNetUtil::hostPortText(ArStringA("[::1]"), 0).c_str(), "[::1]:0");
}

TEST_F(ArNetUtilTest, NumericAndNameTexts)
{
    EXPECT_TRUE(ArNetUtil::isNumericHost(ArString(u"10.0.0.1")));
    EXPECT_FALSE(ArNetUtil::isNumericHost(ArString()));
    EXPECT_FALSE(ArNetUtil::isNumericHost(ArString(u"host")));
    EXPECT_TRUE(ArNetUtil::isLoopbackText(ArString(u"127.0.0.1")));
    EXPECT_FALSE(ArNetUtil::isLoopbackText(ArString(u"127.0.0.2")));
    EXPECT_TRUE(ArNetUtil::isAnyText(ArString(u"0.0.0.0")));
    EXPECT_FALSE(ArNetUtil::isAnyText(ArString(u"nothing")));

    EXPECT_TRUE(ArNetUtil::isLocalHostName(ArString(u"LocalHost")));
    EXPECT_FALSE(ArNetUtil::isLocalHostName(ArString(u"proxy.example")));
    // The configured name is accepted in addition to "localhost" and does not replace it.
    ArNetInfo::instance().setLocalhost(ArString(u"proxy.example"));
    EXPECT_TRUE(ArNetUtil::isLocalHostName(ArString(u"PROXY.example")));
    EXPECT_TRUE(ArNetUtil::isLocalHostName(ArString(u"localhost")));
    // Folding is ASCII only: the dotted capital I is not an "i".
    EXPECT_FALSE(ArNetUtil::isLocalHostName(ArString(u"LOCALHOST\u0130")));
    EXPECT_FALSE(ArNetUtil::equalsAsciiNoCase(ArString(u"\u0130"), ArString(u"i")));
    EXPECT_LT(ArNetUtil::compareAsciiNoCase(ArString(u"ABC"), ArString(u"abd")), 0);
    // When one text is the beginning of the other, the longer one is greater.
    EXPECT_GT(ArNetUtil::compareAsciiNoCase(ArString(u"abc"), ArString(u"AB")), 0);

    dns().forward["dual.example"] = {"2001:db8::1", "10.0.0.1"};
    dns().reverse["10.0.0.1"] = "ten.example.com";
    setIpv6(true);
    // The family chooses among the addresses of one name: 0 gives the IPv6 one here, AF_INET the
    // IPv4 one. An unknown name gives an empty text, not an error.
    EXPECT_EQ(utf8(ArNetUtil::numericAddressOf(ArString(u"dual.example"), 0)), "2001:db8::1");
    EXPECT_EQ(utf8(ArNetUtil::numericAddressOf(ArString(u"dual.example"), AF_INET)), "10.0.0.1");
    EXPECT_EQ(utf8(ArNetUtil::numericAddressOf(ArString(u"nowhere.example"), 0)), "");
    EXPECT_EQ(utf8(ArNetUtil::hostNameOf(ArString(u"10.0.0.1"))), "ten.example.com");
    EXPECT_EQ(utf8(ArNetUtil::hostNameOf(ArString(u"not numeric"))), "");
}

TEST_F(ArNetUtilTest, LocalAddressesSkipWhatNoPeerCanReach)
{
    adapters().add("192.0.2.10", IFF_UP, 4, "eth0");
    adapters().add("192.0.2.11", 0, 5, "eth1"); // down
    adapters().add("127.0.0.1", IFF_UP | IFF_LOOPBACK, 1, "lo");
    adapters().add("10.1.1.1", IFF_UP | IFF_LOOPBACK, 1, "lo"); // on a loopback interface
    adapters().add("127.0.0.1", IFF_UP, 6, "odd");              // a loopback address elsewhere
    adapters().add("2001:db8::5", IFF_UP, 4, "eth0");
    adapters().add("fe80::5", IFF_UP, 4, "eth0");
    adapters().add("::ffff:192.0.2.12", IFF_UP, 4, "eth0");

    std::vector<SockAddrStore> v4;
    ArNetUtil::localAddresses(v4, AF_INET);
    // One usable adapter address, then the loopback address, which the function appends itself.
    // The size is asserted because both entries are indexed below.
    ASSERT_EQ(v4.size(), 2u);
    EXPECT_EQ(utf8(v4[0].GetNumericHost(0)), "192.0.2.10");
    EXPECT_EQ(v4[0].GetInterfaceIndex(), 4u);
    EXPECT_TRUE(v4[1].IsLoopback());
    EXPECT_EQ(v4[1].GetFamily(), AF_INET);

    std::vector<SockAddrStore> all;
    ArNetUtil::localAddresses(all, 0);
    std::vector<std::string> texts;
    for (const SockAddrStore& r : all)
        texts.push_back(netfakes::textOf(r.GetAddress()));
    // Adapter addresses come first, in adapter order, followed by the loopback of each family,
    // IPv4 before IPv6.
    EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.10", "2001:db8::5", "127.0.0.1", "::1"}));

    std::vector<SockAddrStore> v6;
    ArNetUtil::localAddresses(v6, AF_INET6);
    ASSERT_EQ(v6.size(), 2u);
    EXPECT_EQ(netfakes::textOf(v6[1].GetAddress()), "::1");
}

TEST_F(ArNetUtilTest, LocalAddressesFailureThrowsWithTheSystemText)
{
    adapters().failWith = ENOMEM;
    std::vector<SockAddrStore> out;
    try {
        ArNetUtil::localAddresses(out, AF_INET);
        // Reached only when nothing was thrown; without it the test would pass silently in that
        // case.
        FAIL() << "no exception";
    } catch (const FailedException& e) {
        EXPECT_EQ(utf8(e.message()), std::strerror(ENOMEM));
    }
    // After a failure not even the loopback address is in the output.
    EXPECT_TRUE(out.empty());
    const FailedException given(ArString(u"given text"));
    EXPECT_EQ(utf8(given.message()), "given text");
    // The class derives from ArException, so handlers for the base type catch it as well.
    EXPECT_NE(dynamic_cast<const ArException*>(&given), nullptr);
}

TEST(ArNetUtilTexts, AddressToText)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    EXPECT_EQ(utf8(ArNetUtil::addressToText(a)), "::1");
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::a:b", &a.sin6_addr), 1);
    EXPECT_EQ(utf8(ArNetUtil::addressToText(a)), "2001:db8::a:b");
}

TEST(ArNetUtilMachine, MacAddressBufferRules)
{
    unsigned char given[6] = {0};
    unsigned char* intoGiven = ArNetUtil::getMacAddress(given);
    // Passing null makes the function allocate the six bytes with new[], and the caller owns them,
    // hence the array form of unique_ptr.
    std::unique_ptr<unsigned char[]> fresh(ArNetUtil::getMacAddress(nullptr));
    // The result depends on the machine. Where no interface has a hardware address, both forms
    // must answer null and there is nothing more to compare.
    if (!intoGiven) {
        EXPECT_EQ(fresh, nullptr); // no interface with a hardware address
        return;
    }
    EXPECT_EQ(intoGiven, given);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh.get(), given);
    // Both calls have to settle on the same interface, and an all-zero address does not count as
    // found.
    EXPECT_EQ(std::memcmp(fresh.get(), given, 6), 0);
    const unsigned char zeros[6] = {0};
    EXPECT_NE(std::memcmp(given, zeros, 6), 0);
}

TEST(ArNetUtilMachine, SocketOptionOnAClosedDescriptorGivesTheErrnoText)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int value = 1;
    ArString error;
    EXPECT_TRUE(ArNetUtil::setSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value, error));
    socklen_t length = sizeof value;
    // Reset first, so that the 1 expected below can only have come from the socket.
    value = 0;
    EXPECT_TRUE(ArNetUtil::getSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &length, error));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(error.isEmpty());
    ::close(fd);

    // After the close above, fd still holds the old number, which the system now rejects with
    // EBADF. Open no descriptor between the close and the calls below, since the number could be
    // given out again. The error text is the system message, a blank and the errno value.
    const std::string expected = std::string(std::strerror(EBADF)) + " " + std::to_string(EBADF);
    EXPECT_FALSE(ArNetUtil::setSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof value, error));
    EXPECT_EQ(utf8(error), expected);
    // Emptied so that the next check sees the text of getSockOpt and not what setSockOpt left.
    error.clear();
    EXPECT_FALSE(ArNetUtil::getSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &length, error));
    EXPECT_EQ(utf8(error), expected);
}

TEST(ArNetUtilFiles, FileHasKeyValue)
{
    char folder[] = "/tmp/arnetutil-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/settings";
    {
        // The enclosing block closes the stream, so the content is written out before the file is
        // read.
        std::ofstream f(path, std::ios::binary);
        f << "# comment\n=skipped\n  name=value  \r\nspaced = apart\nempty=\nlast=one";
    }
    // Blanks before the key and white space at the line's end, including the "\r", are dropped,
    // but blanks around "=" belong to key and value: "spaced = apart" is found only as "spaced "
    // with " apart". Both sides must match in full, an empty value is valid, an empty key finds
    // nothing, and the last line needs no line break.
    struct Case {
        const char* key;
        const char* value;
        bool found;
    } const cases[] = {
        {"name", "value", true},    {"last", "one", true},       {"empty", "", true},
        {"spaced", "apart", false}, {"spaced ", " apart", true}, {"", "skipped", false},
        {"name", "valu", false},    {"nam", "value", false},     {"missing", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ArNetUtil::fileHasKeyValue(path.c_str(), c.key, c.value), c.found)
            << c.key << "=" << c.value;
    // A file that cannot be opened and a null path both answer false, the same as a key that is
    // not there.
    EXPECT_FALSE(ArNetUtil::fileHasKeyValue((std::string(folder) + "/absent").c_str(), "name", "value"));
    EXPECT_FALSE(ArNetUtil::fileHasKeyValue(nullptr, "name", "value"));
    ::unlink(path.c_str());
    ::rmdir(folder);
}

} // namespace
