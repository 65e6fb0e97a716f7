// ArIpv6Probe: whether the kernel's IPv6 stack can be used by this process.
#pragma once

namespace arplatform {

// The kernel's switch that turns IPv6 off on every interface.
inline constexpr const char* kIpv6DisableSwitch = "/proc/sys/net/ipv6/conf/all/disable_ipv6";

// True when the switch file at `switchPath` exists and does not hold "1" (white space
// around it ignored), and an IPv6 stream socket can be made (it is closed at once). A file
// that exists but cannot be read counts as "on"; only its first 64 bytes are read.
bool ipv6StackUsable(const char* switchPath);

} // namespace arplatform
