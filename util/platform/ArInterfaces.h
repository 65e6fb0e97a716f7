// ArInterfaces: the machine's network interfaces, as the network layer needs them.
//
// One getifaddrs walk gives both the configured IP addresses and the hardware addresses of
// the interfaces; the network layer ranks and filters them, this file only reads them.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace arplatform {

// One IPv4 or IPv6 address configured on an interface.
struct InterfaceAddress {
    std::string name;           // the interface's name ("eth0")
    unsigned flags = 0;         // the interface's IFF_ flags
    unsigned index = 0;         // if_nametoindex of the name, 0 when it has none
    sockaddr_storage address{}; // AF_INET or AF_INET6, unused bytes zero
    socklen_t length = 0;       // sizeof(sockaddr_in) or sizeof(sockaddr_in6)
};

// Appends every IPv4 and IPv6 address of every interface, in the kernel's order. 0 on
// success; the errno value of getifaddrs on failure (nothing appended then).
int listInterfaceAddresses(std::vector<InterfaceAddress>& out);

// The hardware address of the interface with the lowest index that is not a loopback and
// has a 6-byte link-layer address other than all zeros. True with `out` filled; false when
// there is none or the interfaces cannot be read.
bool firstHardwareAddress(unsigned char out[6]);

} // namespace arplatform
