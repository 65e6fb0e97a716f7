// arnetprobe: line-by-line access to the network layer's address texts and lookups, so that
// they can be compared with outside tools. Reads commands from stdin, one per line, and
// writes one answer line per command:
//
//   dq <text>        1 or 0: ArNetUtil::isDottedQuad
//   v6 <text>        1 or 0: ArNetUtil::isIPv6Literal
//   resolve <name>   the numeric texts of a by-name lookup (the IPv6 path where the stack
//                    allows it), record first, separated by blanks; "!<error>" on failure
//   local4           the numeric texts of ArNetUtil::localAddresses for IPv4, separated by blanks
//
// Unknown commands answer "?". Exit 0 at the end of the input.
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetUtil.h"
#include "util/net/SockAddrStore.h"
#include "util/platform/ArIpv6Probe.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::string utf8(const ArString& s)
{
    return s.toUTF8().c_str();
}

std::string resolve(const std::string& name)
{
    SockAddrStore record(ArString(name), SockAddrStore::kByName, 0, 0,
                         SockAddrStore::kIpv6IfAvailable | SockAddrStore::kUseGetAddrInfo);
    if (record.GetError() != 0)
        return std::string(1, '!').append(std::to_string(record.GetError()));
    std::string out;
    for (int i = 0; i <= static_cast<int>(record.GetAliases().size()); ++i) {
        if (i)
            out += ' ';
        out += utf8(record.GetNumericHost(i));
    }
    return out;
}

std::string local4()
{
    std::vector<SockAddrStore> found;
    ArNetUtil::localAddresses(found, AF_INET);
    std::string out;
    for (SockAddrStore& r : found) {
        if (!out.empty())
            out += ' ';
        out += utf8(r.GetNumericHost(0));
    }
    return out;
}

} // namespace

int main()
{
    const bool ipv6 = arplatform::ipv6StackUsable(arplatform::kIpv6DisableSwitch);
    ArNetInfo::instance().setIpv6FlagsForTest(ipv6, false, false);
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (command == "dq")
            std::cout << (ArNetUtil::isDottedQuad(argument.c_str()) ? '1' : '0');
        else if (command == "v6")
            std::cout << (ArNetUtil::isIPv6Literal(argument.c_str()) ? '1' : '0');
        else if (command == "resolve")
            std::cout << resolve(argument);
        else if (command == "local4")
            std::cout << local4();
        else
            std::cout << '?';
        std::cout << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 2;
}
