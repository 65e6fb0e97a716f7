// Fuzz target: the host, port and address texts of the network layer, which read what clients
// and configuration files send. No name service is asked: only numeric parses and text splits.
// The first byte picks the IPv6 switch; the rest is the text.
#include "util/core/ArReport.h"
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetUtil.h"
#include "util/net/SockAddrStore.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Drops the reports that bad input legitimately causes, so they neither slow nor flood a run.
void quiet()
{
    arreport::Handlers h{};
    h.checkFailed = [](const char*, int, bool) { return std::u16string(u"check failed"); };
    h.trace = [](const char16_t*) {};
    h.event = [](arreport::EventKind, int, uint32_t, int, const char16_t* const*, int) {};
    arreport::installHandlers(h);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (quiet(), true);
    (void)once;
    if (size == 0)
        return 0;
    const bool ipv6 = data[0] & 1;
    ArNetInfo::instance().setIpv6FlagsForTest(ipv6, ipv6, ipv6);
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const ArStringA narrow(bytes.data(), static_cast<int64_t>(bytes.size()));
    const ArString wide(bytes);

    ArNetUtil::isDottedQuad(bytes.c_str());
    ArNetUtil::isIPv6Literal(bytes.c_str());

    ArStringA hostA;
    ArStringA portA;
    ArNetUtil::splitHostPort(narrow, hostA, portA, data[0] >> 1);
    ArString host;
    int port = 1935;
    ArNetUtil::parseHostPort(wide, host, port, data[0] >> 1);

    SockAddrStore record;
    if (ArNetUtil::parseAddressPort(narrow, 80, record)) {
        // What the parser accepted is a numeric address with a port in range.
        if (record.GetFamily() != AF_INET && record.GetFamily() != AF_INET6)
            __builtin_trap();
        if (record.GetPort(0) < 0 || record.GetPort(0) > 65535)
            __builtin_trap();
    }

    ArString bracketed = wide;
    ArNetUtil::bracketIPv6(bracketed);
    ArNetUtil::stripBrackets(bracketed);
    ArNetUtil::registrableDomain(wide);
    SockAddrStore::MatchesName(wide, ArString(u"example.com"));
    SockAddrStore numeric;
    if (numeric.ParseNumeric(bytes.c_str(), 0, 0) == 0)
        numeric.MatchesPrefix(wide);
    return 0;
}
