// ArNetInfo: the process-wide network facts.
//
// Whether the process runs on the IPv6 protocol path, the loopback and "any" texts, the
// machine's host name, the best local IPv4 and IPv6 addresses and the configured Localhost
// and PublicIP texts. There is one instance, made on first use and never destroyed, because
// threads may still read it while the process exits.
//
// The server root calls init once at start-up, after reading the server configuration and
// before any socket is made, then setLocalhost and setPublicIP. Until init runs the process is
// on the IPv4 path and the best-address texts are empty; the loopback texts are set from the
// start. The facts are written only on the main thread during start-up and read without a
// lock afterwards.
//
// The system calls behind the facts (the resolver, the interface list, the host name, the
// IPv6 probe) go through replaceable functions so tests can stand in for the machine. The
// replacements are for tests only and are off unless a test installs them.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/platform/ArInterfaces.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

class ArNetInfo {
public:
    // The resolver calls, with the C library's signatures.
    struct Resolver {
        int (*getAddrInfo)(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
        void (*freeAddrInfo)(addrinfo* list);
        int (*getNameInfo)(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                           char* service, socklen_t serviceLength, int flags);
    };
    // Appends the machine's interface addresses; 0, or an errno value on failure.
    using AdapterLister = int (*)(std::vector<arplatform::InterfaceAddress>& out);

    static ArNetInfo& instance();

    ArNetInfo(const ArNetInfo&) = delete;
    ArNetInfo& operator=(const ArNetInfo&) = delete;

    // Fills the facts:
    //  1. IPv6 available := the kernel's disable_ipv6 switch exists and is not "1", and an IPv6
    //     socket can be made; enabled := available and `ipv6Requested`.
    //  2. The loopback texts ("127.0.0.1", "::1").
    //  3. The host name (gethostname).
    //  4. The best IPv4 address (ArNetUtil::bestLocalAddress); when IPv6 is enabled also the best
    //     IPv6 address, and the combined text "IPv4[IPv6]"; otherwise the IPv4 text alone.
    // Blocks on the name service for the host name. Never throws for a network failure.
    // Debian maps the host name to 127.0.1.1, so on a machine without adapter addresses that
    // may come out as the best IPv4 address.
    void init(bool ipv6Requested);

    bool ipv6Available() const { return m_ipv6Available.load(std::memory_order_relaxed); }
    bool ipv6Requested() const { return m_ipv6Requested.load(std::memory_order_relaxed); }
    // The process's IPv6 switch: available and requested.
    bool ipv6Enabled() const { return m_ipv6Enabled.load(std::memory_order_relaxed); }
    // No network start-up exists here: always 0.
    int startupResult() const { return 0; }

    // AF_INET: the IPv4 loopback text; AF_INET6: the IPv6 one; 0: the IPv6 text when IPv6 is
    // enabled, else the IPv4 text; any other family: the empty text.
    const ArString& getLoopback(int family) const;
    // AF_INET: the best IPv4 address; AF_INET6: the best IPv6 address; 0: the combined text;
    // any other family: the empty text. Empty before init.
    const ArString& getLocalAddress(int family) const;
    const ArString& getHostName() const { return m_hostName; }
    // The configured localhost name when it is not empty, else "localhost".
    const ArString& getLocalhostName() const;
    const ArStringA& getLocalhostNameUTF8() const;
    // "::".
    const ArString& getAnyText() const { return m_anyText; }
    // "localhost".
    const ArString& getLocalhostText() const { return m_localhostText; }
    const ArStringA& getLocalhostTextUTF8() const { return m_localhostTextA; }
    // AF_INET: "/v4", AF_INET6: "/v6", anything else: "/other".
    const ArString& getFamilySuffix(short family) const;
    const ArString& getPublicIP() const { return m_publicIP; }

    // Start-up only (main thread, before other threads read the facts).
    void setLocalhost(const ArString& name);
    void setPublicIP(const ArString& text);

    // The replaceable system calls; each reads one atomic, so any thread may call them.
    static Resolver resolver();
    static AdapterLister adapterLister();

    // ---- test seams (off unless a test installs them) ----
    // Installs resolver calls (a null member: the C library's) and returns the previous ones.
    static Resolver setResolverForTest(const Resolver& calls);
    // Installs an interface lister (null: the machine's) and returns the previous one.
    static AdapterLister setAdapterListerForTest(AdapterLister lister);
    // Sets the three IPv6 flags as they are given.
    void setIpv6FlagsForTest(bool available, bool requested, bool enabled);
    // The path of the disable_ipv6 switch that init reads (empty: the kernel's).
    void setIpv6SwitchPathForTest(const char* path);
    // Sets the host name now, and makes init keep it instead of asking gethostname while it is
    // not empty; the empty text goes back to gethostname (the stored name stays until init).
    void setHostNameForTest(const ArString& name);
    // Sets the best-address texts as init would (the combined text from both).
    void setLocalAddressesForTest(const ArString& ipv4, const ArString& ipv6);

private:
    ArNetInfo();
    ~ArNetInfo() = default;

    void setLocalAddresses(const ArString& ipv4, const ArString& ipv6);
    void storeIpv6Flags(bool available, bool requested, bool enabled);

    std::atomic<bool> m_ipv6Available{false};
    std::atomic<bool> m_ipv6Requested{false};
    std::atomic<bool> m_ipv6Enabled{false};
    const ArString m_localhostText{u"localhost"};
    const ArStringA m_localhostTextA{"localhost"};
    const ArString m_anyText{u"::"};
    const ArString m_suffixV4{u"/v4"};
    const ArString m_suffixV6{u"/v6"};
    const ArString m_suffixOther{u"/other"};
    const ArString m_empty;
    ArString m_loopbackV4;
    ArString m_loopbackV6;
    ArString m_configuredLocalhost;
    ArStringA m_configuredLocalhostA;
    ArString m_publicIP;
    ArString m_hostName;
    ArString m_bestV4;
    ArString m_bestV6;
    ArString m_bestCombined;
    std::string m_switchPath;
    ArString m_hostNameOverride;
};
