// SockAddrStore: the value type in which every part of the system keeps one socket address.
//
// An IPv4 or IPv6 address with its port, exactly as the socket calls read and write it, the
// host text it was made from, the reverse-lookup and numeric texts derived from it on first
// demand, the further addresses a name resolved to (the aliases), and the result of the last
// operation (0 success, a resolver EAI_ value, or -1; callers test only for 0).
//
// Which resolver path a lookup takes depends on ArNetInfo: the IPv6 path (getaddrinfo for any
// family) when IPv6 is enabled, or when flags bit 0 is set and IPv6 is available; otherwise
// the IPv4 path (inet_addr, getaddrinfo for AF_INET only). Flags bit 1 makes a by-name lookup
// use getaddrinfo and make aliases even on the IPv4 path.
//
// No lock: the text getters fill their caches on first read, so one record is used by one
// thread at a time, and records are copied when they cross threads. Lookups block on the name
// service. Nothing throws.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArStringA.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

class ArDNSCache;

class SockAddrStore {
public:
    static constexpr int kRawSize = 128;
    // Lookup modes of Resolve.
    enum Mode { kNumeric = 0, kByName = 1, kByNamePassive = 2 };
    // Lookup flags.
    enum Flags { kIpv6IfAvailable = 1, kUseGetAddrInfo = 2 };

    // ---- construction; every constructor starts from the cleared record, texts and aliases
    // empty ----
    // Family 0, length 128, error -1, interface index 0.
    SockAddrStore();
    // getsockname (local) or getpeername of the socket; error 0, or -1 with the cleared
    // address when the call fails.
    SockAddrStore(int socket, bool local);
    // 128 raw bytes (null: the cleared address), the name and the error.
    SockAddrStore(const void* raw, const ArString& name, int error);
    // ai_addrlen bytes of the entry's address (at most 128), name and error, then SetPort.
    // A null entry gives the cleared address.
    SockAddrStore(const addrinfo* entry, const ArString& name, int port, int error);
    explicit SockAddrStore(const sockaddr_in& address);
    explicit SockAddrStore(const sockaddr_in6& address);
    // `length` bytes (cut to 0..128).
    SockAddrStore(const sockaddr* address, int length);
    // Resolve with the same arguments; the outcome stays in the error field.
    SockAddrStore(const ArString& host, int mode, int port, int family, int flags);

    // Copies every field, the aliases deeply.
    SockAddrStore(const SockAddrStore& other) = default;
    SockAddrStore& operator=(const SockAddrStore& other) = default;
    SockAddrStore(SockAddrStore&& other) noexcept = default;
    SockAddrStore& operator=(SockAddrStore&& other) noexcept = default;
    ~SockAddrStore() = default;

    // ---- the raw address ----
    // All 128 bytes zero (family 0), length 128, error -1, interface index 0; the texts and
    // the aliases stay.
    void Clear();
    // Zeroes the 128 bytes, copies min(length, 128) bytes (a negative length copies nothing)
    // and sets the length from the family. Bytes past the family's socket-address size are
    // left zero, so two records of one address compare equal byte for byte.
    void SetRaw(const void* source, int length);

    // ---- lookups ----
    // Zeroes the raw address, then mode 0: ParseNumeric; mode 1: GetHostByName; mode 2:
    // GetHostByName for a listening socket. True when that returned 0; any other mode gives
    // false with error -1. The family is accepted and not used: callers that need one family
    // pick it out of the record and its aliases.
    bool Resolve(const ArString& host, int mode, int port, int family, int flags);
    // Numeric text to address, no name service. IPv6 path: an empty or null host gives the
    // IPv6 any address; otherwise getaddrinfo(AI_NUMERICHOST) of IPv4 or IPv6 text, the
    // first result. IPv4 path: inet_addr (its lenient forms such as "127.1" included; the empty
    // text gives 0.0.0.0); INADDR_NONE, so also 255.255.255.255, gives -1. Returns the result
    // and keeps it in the error field; on failure the address is left as it was.
    int ParseNumeric(const char* host, int port, int flags);
    // Forward lookup into the record and its aliases (resolver order, duplicates of an
    // address dropped, each with the port); the aliases are emptied first. IPv4 path without
    // flags bit 1: the first IPv4 address only, no aliases; no answer gives -1 with the
    // address untouched. Otherwise an empty host gives the IPv6 any address (IPv6 path; on
    // the IPv4 path the address stays) plus one alias 0.0.0.0; a failure gives the resolver's
    // code and, at verbose level 4, the trace "SockAddrStore::GetHostByName error=%d %S:%d".
    int GetHostByName(const char* host, int port, bool passive, int flags);
    // Reverse lookup of the address (getnameinfo, a name required). With IPv6 enabled and a
    // record that is not IPv4: the any address gives the empty name, a loopback address
    // "localhost". The port is the host-order port. Returns 0, the resolver's code (IPv6 path)
    // or -1 (IPv4 path); level-4 traces "SockAddrStore::GetHostByAddr error=%d", resp.
    // "gethostbyaddr error=-1". Keeps the result in the error field.
    int GetHostByAddr(ArStringA& name, uint16_t& port);
    // Numeric text of the address. With IPv6 enabled and a record that is not IPv4: the any
    // address gives "::", a loopback address ArNetInfo's loopback text of the family. A
    // failure (a family without a numeric form) returns -1 or the resolver's code and leaves
    // the text unchanged.
    int GetNumericText(ArStringA& text, uint16_t& port) const;

    // ---- cached texts; index 0 is the record, index k the alias k - 1 ----
    // The reverse-lookup name, looked up on first demand (error field := the result). On
    // failure the shared empty text; nothing is cached, so the next call tries again. An
    // index beyond the aliases gives the shared empty text. Once filled, a text stays even
    // when the address is changed later.
    const ArString& GetHostName(int index);
    // The numeric text, likewise.
    const ArString& GetNumericHost(int index);
    // The port in host order; -1 beyond the aliases or for a family other than IPv4 or IPv6.
    int GetPort(int index) const;
    // Sets the port of the record and every alias. A record without an IPv4 or IPv6 address
    // is a failed internal check: false, nothing changed.
    bool SetPort(int port);

    // ---- address tests (false for a family without them) ----
    // Exactly 127.0.0.1 (not the rest of 127.0.0.0/8), resp. ::1.
    bool IsLoopback() const;
    // 0.0.0.0, resp. ::.
    bool IsAny() const;
    // IPv6 only: ::ffff:0:0/96.
    bool IsV4Mapped() const;
    // IPv6 only: ::/96 except :: and ::1.
    bool IsV4Compatible() const;
    // IPv6 only: ff00::/8.
    bool IsMulticast() const;
    // IPv6 only: fe80::/10.
    bool IsLinkLocal() const;
    // IPv6 only: fec0::/10.
    bool IsSiteLocal() const;
    // Same family: the IPv4 address, resp. the 16 IPv6 address bytes (flow information and
    // scope not compared). Different families: only 0.0.0.0 and ::. Ports never count, and
    // ::ffff:10.0.0.1 is not 10.0.0.1 (convert with FromV4Mapped first).
    bool SameAddress(const SockAddrStore& other) const;
    // When `source` is IPv4-mapped: this record becomes IPv4 with its last four address
    // bytes and its port, the texts empty, interface index 0, error 0; true. Otherwise
    // nothing changes; false.
    bool FromV4Mapped(const SockAddrStore& source);

    // ---- allow/deny filter matching on a client's record ----
    // Whether the client matches one filter text: a numeric address (of the client's family),
    // an IPv6 prefix ("2001:db8::"), a numeric-text prefix ending on a boundary ("192.168"),
    // or a host name or domain suffix. A name counts only when the client's reverse-lookup
    // name is confirmed by a forward lookup that gives the client's address back; with a cache
    // the name comes from it. Blocks on the name service; name failures are no match.
    bool MatchesFilter(const ArString& filter, ArDNSCache* cache);
    // SameAddress; for an IPv6 client also a filter whose last 32, 64 or 96 bits are zero and
    // whose leading 96, 64 or 32 bits equal the client's.
    bool MatchesAddress(const SockAddrStore& filter);
    // The client's numeric text begins with the filter, and the filter ends with the
    // separator ("." for IPv4, ":" otherwise) or the client's text has the separator right
    // after it: "192.168" and "192.168." match 192.168.1.5, "192.16" does not.
    bool MatchesPrefix(const ArString& filter);
    // Equal names, or the filter ends the name right after a "."; letter case is folded
    // (ASCII) in both tests.
    static bool MatchesName(const ArString& clientName, const ArString& filter);
    // A loopback address, or the address the configured localhost name parses to numerically.
    bool IsLocal() const;
    // The text parses numerically (flags 0) and SameAddress holds.
    bool EqualsNumeric(const char* text) const;

    // ---- fields ----
    const sockaddr* GetAddress() const { return reinterpret_cast<const sockaddr*>(&m_raw); }
    const sockaddr_in* GetV4() const { return reinterpret_cast<const sockaddr_in*>(&m_raw); }
    const sockaddr_in6* GetV6() const { return reinterpret_cast<const sockaddr_in6*>(&m_raw); }
    int GetFamily() const { return m_raw.ss_family; }
    // 16 for IPv4, 28 for IPv6, 128 for anything else.
    int GetLength() const { return m_length; }
    int GetError() const { return m_error; }
    const ArString& GetName() const { return m_name; }
    uint32_t GetInterfaceIndex() const { return m_interfaceIndex; }
    void SetInterfaceIndex(uint32_t index) { m_interfaceIndex = index; }
    const std::vector<SockAddrStore>& GetAliases() const { return m_aliases; }

    // The socket-address length that belongs to a family.
    static int lengthOf(int family);

private:
    // The record at `index` (0 this one), or null beyond the aliases.
    SockAddrStore* recordAt(int index);
    const SockAddrStore* recordAt(int index) const;
    // The cached reverse-lookup (`reverse`) or numeric text of record `index`, filled on
    // first demand; the shared empty text on failure or beyond the aliases.
    const ArString& cachedText(int index, bool reverse);
    // After the raw bytes changed: length from the family, unused bytes zero.
    void normalize();
    // The IPv6 any address with the port.
    void setIpv6Any(int port);
    // The client's name for the filters: the cache's canonical name of the numeric text, or
    // the confirmed reverse-lookup name; empty when there is none.
    ArString filterName(ArDNSCache* cache);
    // A level-4 trace line: written only when the verbose level is exactly 4.
    static bool tracing();

    sockaddr_storage m_raw;
    ArString m_name;
    ArString m_hostName;
    ArString m_numericHost;
    int32_t m_error = -1;
    int32_t m_length = kRawSize;
    uint32_t m_interfaceIndex = 0;
    std::vector<SockAddrStore> m_aliases;
};

static_assert(sizeof(sockaddr_storage) == SockAddrStore::kRawSize, "the raw area holds any socket address");
