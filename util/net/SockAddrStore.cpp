/*
 * Turns host texts, sockets and raw structures into one normalized socket address, and that
 * address back into names, numeric text and filter decisions. An address enters through SetRaw,
 * which fixes length and padding; the two lookups bring resolver answers through AddrInfoList into
 * the record and, by name, its aliases. The text getters convert on first demand and cache the
 * result in the record, and the filter tests read those texts. SetRaw does not reset the caches,
 * so a record needs its address before its texts are read.
 */
#include "util/net/SockAddrStore.h"

#include "util/core/ArReport.h"
#include "util/net/ArDNSCache.h"
#include "util/net/ArNetInfo.h"
#include "util/net/ArNetUtil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace {

const ArString& sharedEmptyText()
{
    // Allocated once and never deleted, so references handed out by the getters stay valid even
    // while other statics are destroyed at exit.
    static const ArString* const empty = new ArString();
    return *empty;
}

// A lookup takes the IPv6 path when IPv6 is on for the process, or when the caller allows it
// and the stack is there.
bool onIpv6Path(int flags)
{
    // With flags 0, as the filter tests pass, only the process-wide switch counts; a merely
    // available stack is not enough.
    const ArNetInfo& info = ArNetInfo::instance();
    return info.ipv6Enabled() || ((flags & SockAddrStore::kIpv6IfAvailable) && info.ipv6Available());
}

// One resolver answer, released through the call that made it.
class AddrInfoList {
public:
    AddrInfoList() = default;
    AddrInfoList(const AddrInfoList&) = delete;
    AddrInfoList& operator=(const AddrInfoList&) = delete;
    ~AddrInfoList()
    {
        // A failed resolve leaves m_list null, so only a list that was really delivered is
        // released.
        if (m_list)
            m_free(m_list);
    }

    // getaddrinfo of `host` (no service: the port is set on the records), stream sockets only
    // so that each address comes once per family. `numeric` bypasses the replaceable resolver:
    // a numeric parse asks no name service.
    int resolve(const char* host, int family, int flags, bool numeric)
    {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_flags = flags;
        hints.ai_socktype = SOCK_STREAM;
        // Both function pointers come from one copy, so a list is freed by the partner of the call
        // that made it even if the resolver is replaced meanwhile. Call resolve once per object: a
        // second answer would overwrite m_list without releasing the first.
        const ArNetInfo::Resolver calls = ArNetInfo::resolver();
        m_free = numeric ? &::freeaddrinfo : calls.freeAddrInfo;
        const int rc = (numeric ? &::getaddrinfo : calls.getAddrInfo)(host, nullptr, &hints, &m_list);
        // The output pointer means nothing after a failure; null keeps the destructor from freeing
        // it.
        if (rc != 0) {
            m_list = nullptr;
            return rc;
        }
        // Success without a list becomes an error, so callers may use first() without a null test
        // once this returns 0.
        return m_list ? 0 : EAI_NONAME;
    }
    const addrinfo* first() const { return m_list; }

private:
    addrinfo* m_list = nullptr;
    void (*m_free)(addrinfo*) = &::freeaddrinfo;
};

// The -1 for other families must not reach a uint16_t unchecked, where it would read as port
// 65535.
int hostOrderPort(const sockaddr_storage& raw)
{
    if (raw.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(raw).sin_port);
    if (raw.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(raw).sin6_port);
    return -1;
}

// Does no family check: the bytes mean an IPv6 address only when the family is AF_INET6, which
// callers test themselves.
const unsigned char* v6Bytes(const SockAddrStore& s)
{
    return s.GetV6()->sin6_addr.s6_addr;
}

bool allZero(const unsigned char* p, int count)
{
    for (int i = 0; i < count; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace

// ---- construction ----------------------------------------------------------------------------

SockAddrStore::SockAddrStore()
{
    // m_raw has no initializer of its own, so this call is what gives its bytes a value.
    Clear();
}

SockAddrStore::SockAddrStore(int socket, bool local) : SockAddrStore()
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = local ? ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length)
                         : ::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (rc != 0)
        return;
    // The kernel may report a length larger than the buffer it filled, hence the cap.
    SetRaw(&address, static_cast<int>(std::min<socklen_t>(length, kRawSize)));
    // Zero says that the socket call worked, not that the address is IPv4 or IPv6: a Unix socket
    // ends here with its own family and length 128.
    m_error = 0;
}

SockAddrStore::SockAddrStore(const void* raw, const ArString& name, int error) : SockAddrStore()
{
    // Reads the full 128 bytes whatever the family, so `raw` must point to a whole
    // sockaddr_storage and not to a bare sockaddr_in.
    if (raw)
        SetRaw(raw, kRawSize);
    m_name = name;
    m_error = error;
}

SockAddrStore::SockAddrStore(const addrinfo* entry, const ArString& name, int port, int error)
    : SockAddrStore()
{
    // Returning here leaves the error at -1 and the name empty, whatever was passed for them.
    if (!AR_CHECK(entry != nullptr && entry->ai_addr != nullptr))
        return;
    SetRaw(entry->ai_addr, static_cast<int>(std::min<socklen_t>(entry->ai_addrlen, kRawSize)));
    m_name = name;
    m_error = error;
    // Must follow SetRaw, which supplies the family that selects the port field and would
    // overwrite a port set earlier.
    SetPort(port);
}

SockAddrStore::SockAddrStore(const sockaddr_in& address) : SockAddrStore()
{
    // SetRaw does not touch the error field, so a record made from a bare structure keeps error -1
    // until a lookup or a caller sets it.
    SetRaw(&address, sizeof address);
}

SockAddrStore::SockAddrStore(const sockaddr_in6& address) : SockAddrStore()
{
    SetRaw(&address, sizeof address);
}

SockAddrStore::SockAddrStore(const sockaddr* address, int length) : SockAddrStore()
{
    if (address)
        SetRaw(address, length);
}

SockAddrStore::SockAddrStore(const ArString& host, int mode, int port, int family, int flags)
    : SockAddrStore()
{
    Resolve(host, mode, port, family, flags);
}

// ---- the raw address -------------------------------------------------------------------------

int SockAddrStore::lengthOf(int family)
{
    return family == AF_INET    ? int(sizeof(sockaddr_in))
           : family == AF_INET6 ? int(sizeof(sockaddr_in6))
                                : kRawSize;
}

void SockAddrStore::Clear()
{
    std::memset(&m_raw, 0, sizeof m_raw);
    m_length = kRawSize;
    m_error = -1;
    m_interfaceIndex = 0;
}

void SockAddrStore::SetRaw(const void* source, int length)
{
    // The old bytes go first, so `source` must not point into this record: it would be zeroed
    // before the copy.
    std::memset(&m_raw, 0, sizeof m_raw);
    if (source && length > 0)
        std::memcpy(&m_raw, source, static_cast<size_t>(std::min(length, kRawSize)));
    normalize();
}

void SockAddrStore::normalize()
{
    // The length follows from the family, not from the byte count that the caller passed.
    m_length = lengthOf(m_raw.ss_family);
    if (m_raw.ss_family != AF_INET && m_raw.ss_family != AF_INET6)
        return;
    // A caller's structure may carry junk in the padding; equal addresses must be equal bytes.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(&m_raw);
    // Clears bytes 16 to 127 for IPv4 and 28 to 127 for IPv6; sin_zero lies inside the first 16,
    // so it needs the separate step below.
    std::memset(bytes + m_length, 0, static_cast<size_t>(kRawSize - m_length));
    if (m_raw.ss_family == AF_INET)
        std::memset(reinterpret_cast<sockaddr_in&>(m_raw).sin_zero, 0, sizeof(sockaddr_in::sin_zero));
}

void SockAddrStore::setIpv6Any(int port)
{
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    // The cast keeps the low 16 bits, so port 65616 would become 80; callers pass 0 to 65535.
    any.sin6_port = htons(static_cast<uint16_t>(port));
    SetRaw(&any, sizeof any);
}

// ---- lookups ---------------------------------------------------------------------------------

bool SockAddrStore::Resolve(const ArString& host, int mode, int port, int /*family*/, int flags)
{
    // After this a failed lookup leaves family 0 instead of the previous address. Unlike Clear it
    // does not reset the interface index.
    std::memset(&m_raw, 0, sizeof m_raw);
    m_length = kRawSize;
    // Held in a named variable so that the pointer from c_str() lives through the lookup.
    const ArStringA utf8 = host.toUTF8();
    switch (mode) {
    case kNumeric:
        return ParseNumeric(utf8.c_str(), port, flags) == 0;
    case kByName:
        return GetHostByName(utf8.c_str(), port, false, flags) == 0;
    case kByNamePassive:
        return GetHostByName(utf8.c_str(), port, true, flags) == 0;
    default:
        m_error = -1;
        return false;
    }
}

int SockAddrStore::ParseNumeric(const char* host, int port, int flags)
{
    // The branches below that build the address themselves never set success, so it is set up
    // front.
    m_error = 0;
    const bool empty = !host || !*host;
    if (onIpv6Path(flags)) {
        if (empty) {
            setIpv6Any(port);
            m_name = ArString();
            return 0;
        }
        // On success the whole record is replaced, so cached texts, aliases and interface index
        // are reset too. On failure nothing but the error field changes.
        AddrInfoList list;
        m_error = list.resolve(host, AF_UNSPEC, AI_NUMERICHOST | AI_CANONNAME, true);
        if (m_error != 0)
            return m_error;
        *this = SockAddrStore(list.first(), ArString(host), port, 0);
        return 0;
    }
    // inet_addr's answer for the all-ones address is its failure value too, so that address
    // never parses here; a failure keeps the error field and the address in step.
    const in_addr_t address = empty ? htonl(INADDR_ANY) : ::inet_addr(host);
    // On this path the name is kept even when the text does not parse, and cached texts and
    // aliases stay as they were.
    m_name = ArString(host);
    if (address == INADDR_NONE) {
        m_error = -1;
        return -1;
    }
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = address;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    SetRaw(&v4, sizeof v4);
    return m_error;
}

int SockAddrStore::GetHostByName(const char* host, int port, bool passive, int flags)
{
    m_error = 0;
    // Emptied before any exit, so a failed lookup cannot leave aliases of an earlier host.
    m_aliases.clear();
    const bool ipv6 = onIpv6Path(flags);
    const bool empty = !host || !*host;
    const ArString name(host);
    m_name = name;
    if (!(flags & kUseGetAddrInfo) && !ipv6) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_ANY);
        if (!empty) {
            AddrInfoList list;
            // The resolver is replaceable, so the family is checked before the bytes are read as a
            // sockaddr_in.
            if (list.resolve(host, AF_INET, 0, false) != 0 || !list.first()->ai_addr ||
                list.first()->ai_addr->sa_family != AF_INET) {
                m_error = -1;
                return -1;
            }
            v4.sin_addr = reinterpret_cast<const sockaddr_in*>(list.first()->ai_addr)->sin_addr;
        }
        v4.sin_port = htons(static_cast<uint16_t>(port));
        SetRaw(&v4, sizeof v4);
        return m_error;
    }
    if (empty) {
        if (ipv6)
            setIpv6Any(port);
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        m_aliases.emplace_back(v4);
        // The sockaddr_in constructor left -1 here.
        m_aliases.back().m_error = 0;
        return 0;
    }
    AddrInfoList list;
    // AF_UNSPEC lets one name give both IPv4 and IPv6 addresses; the first becomes the record and
    // the rest become aliases.
    m_error = list.resolve(host, ipv6 ? AF_UNSPEC : AF_INET, passive ? AI_PASSIVE : 0, false);
    if (m_error != 0) {
        if (tracing())
            arreport::trace(
                ArString(arFormatted, u"SockAddrStore::GetHostByName error=%d %S:%d", m_error, name, port)
                    .c_str());
        return m_error;
    }
    *this = SockAddrStore(list.first(), name, port, m_error);
    // The assignment above emptied the aliases and consumed the first entry, so the walk starts at
    // the second. Answers A, B, A, C end as record A with aliases B and C.
    for (const addrinfo* p = list.first()->ai_next; p; p = p->ai_next) {
        if (!p->ai_addr)
            continue;
        SockAddrStore next(p, name, port, m_error);
        const auto sameAsNext = [&next](const SockAddrStore& r) {
            return r.GetFamily() == next.GetFamily() && r.SameAddress(next);
        };
        if (sameAsNext(*this) || std::any_of(m_aliases.begin(), m_aliases.end(), sameAsNext))
            continue;
        m_aliases.push_back(std::move(next));
    }
    return m_error;
}

int SockAddrStore::GetHostByAddr(ArStringA& name, uint16_t& port)
{
    m_error = 0;
    char buf[NI_MAXHOST] = {0};
    const int family = GetFamily();
    // A record of family 0 also comes this way: it is neither any nor loopback, and is handed to
    // getNameInfo with length 128.
    if (family != AF_INET && ArNetInfo::instance().ipv6Enabled()) {
        // The port is written before the outcome is known; max turns the -1 of an unknown family
        // into 0.
        port = static_cast<uint16_t>(std::max(0, hostOrderPort(m_raw)));
        if (IsAny()) {
            name = ArStringA();
            return 0;
        }
        if (IsLoopback()) {
            name = ArNetInfo::instance().getLocalhostTextUTF8();
            return 0;
        }
        // NI_NAMEREQD makes a missing name an error. Without it the numeric text would come back
        // and pass for a host name.
        m_error = ArNetInfo::resolver().getNameInfo(GetAddress(), static_cast<socklen_t>(m_length), buf,
                                                    sizeof buf, nullptr, 0, NI_NAMEREQD);
        if (m_error != 0) {
            if (tracing())
                arreport::trace(
                    ArString(arFormatted, u"SockAddrStore::GetHostByAddr error=%d", m_error).c_str());
            return m_error;
        }
        name = ArStringA(buf);
        return 0;
    }
    // An IPv6 record on the IPv4 path is looked up as what it is, not as the bytes that would
    // sit where an IPv4 address does.
    const bool known = family == AF_INET || family == AF_INET6;
    if (!known || ArNetInfo::resolver().getNameInfo(GetAddress(), static_cast<socklen_t>(m_length), buf,
                                                    sizeof buf, nullptr, 0, NI_NAMEREQD) != 0) {
        if (tracing())
            arreport::trace(u"gethostbyaddr error=-1");
        m_error = -1;
        return -1;
    }
    name = ArStringA(buf);
    // On this path the port is written only on success, when the family is known to have one.
    port = static_cast<uint16_t>(hostOrderPort(m_raw));
    return 0;
}

int SockAddrStore::GetNumericText(ArStringA& text, uint16_t& port) const
{
    const int family = GetFamily();
    const ArNetInfo& info = ArNetInfo::instance();
    if (family != AF_INET && info.ipv6Enabled()) {
        if (IsAny()) {
            port = static_cast<uint16_t>(hostOrderPort(m_raw));
            text = info.getAnyText().toUTF8();
            return 0;
        }
        if (IsLoopback()) {
            port = static_cast<uint16_t>(hostOrderPort(m_raw));
            text = info.getLoopback(family).toUTF8();
            return 0;
        }
        char buf[NI_MAXHOST] = {0};
        // Called directly and not through the replaceable resolver, since a numeric conversion
        // asks no name service. For a link-local address the text may carry a scope suffix, as in
        // fe80::1%eth0.
        const int rc = ::getnameinfo(GetAddress(), static_cast<socklen_t>(m_length), buf, sizeof buf, nullptr,
                                     0, NI_NUMERICHOST);
        if (rc != 0)
            return rc;
        port = static_cast<uint16_t>(hostOrderPort(m_raw));
        text = ArStringA(buf);
        return 0;
    }
    // The IPv6 size also holds the longest IPv4 text.
    char buf[INET6_ADDRSTRLEN] = {0};
    const bool ok = family == AF_INET ? ::inet_ntop(AF_INET, &GetV4()->sin_addr, buf, sizeof buf) != nullptr
                    : family == AF_INET6
                        ? ::inet_ntop(AF_INET6, &GetV6()->sin6_addr, buf, sizeof buf) != nullptr
                        : false;
    if (!ok)
        return -1;
    port = static_cast<uint16_t>(hostOrderPort(m_raw));
    text = ArStringA(buf);
    return 0;
}

// ---- cached texts ----------------------------------------------------------------------------

SockAddrStore* SockAddrStore::recordAt(int index)
{
    if (index == 0)
        return this;
    // With two aliases the indexes 1 and 2 are valid and 3 gives null. The sign is tested first
    // because a negative index would turn into a huge size_t.
    if (index < 0 || static_cast<size_t>(index) > m_aliases.size())
        return nullptr;
    return &m_aliases[static_cast<size_t>(index) - 1];
}

const SockAddrStore* SockAddrStore::recordAt(int index) const
{
    return const_cast<SockAddrStore*>(this)->recordAt(index);
}

const ArString& SockAddrStore::cachedText(int index, bool reverse)
{
    SockAddrStore* record = recordAt(index);
    if (!record)
        return sharedEmptyText();
    ArString& cache = reverse ? record->m_hostName : record->m_numericHost;
    // An empty cache means not looked up yet. The any address on the IPv6 path has an empty name,
    // so that case is computed again on each call, without a name lookup.
    if (cache.isEmpty()) {
        ArStringA text;
        uint16_t port = 0;
        // Works on the alias itself, so the error lands in that alias and not in this record. A
        // cached text leaves the error field as it is.
        record->m_error = reverse ? record->GetHostByAddr(text, port) : record->GetNumericText(text, port);
        if (record->m_error != 0)
            return sharedEmptyText();
        cache = ArString(text.c_str());
    }
    return cache;
}

const ArString& SockAddrStore::GetHostName(int index)
{
    return cachedText(index, true);
}

const ArString& SockAddrStore::GetNumericHost(int index)
{
    return cachedText(index, false);
}

int SockAddrStore::GetPort(int index) const
{
    const SockAddrStore* record = recordAt(index);
    return record ? hostOrderPort(record->m_raw) : -1;
}

bool SockAddrStore::SetPort(int port)
{
    const uint16_t networkPort = htons(static_cast<uint16_t>(port));
    if (GetFamily() == AF_INET)
        reinterpret_cast<sockaddr_in&>(m_raw).sin_port = networkPort;
    else if (GetFamily() == AF_INET6)
        reinterpret_cast<sockaddr_in6&>(m_raw).sin6_port = networkPort;
    else {
        AR_CHECK_FAILED();
        return false;
    }
    // Aliases of another family are skipped, since SetPort on them would raise the failed check.
    // Cached texts hold no port and stay valid.
    for (SockAddrStore& alias : m_aliases)
        if (alias.GetFamily() == AF_INET || alias.GetFamily() == AF_INET6)
            alias.SetPort(port);
    return true;
}

// ---- address tests ---------------------------------------------------------------------------

bool SockAddrStore::IsLoopback() const
{
    if (GetFamily() == AF_INET)
        return GetV4()->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    return GetFamily() == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&GetV6()->sin6_addr);
}

bool SockAddrStore::IsAny() const
{
    if (GetFamily() == AF_INET)
        return GetV4()->sin_addr.s_addr == htonl(INADDR_ANY);
    return GetFamily() == AF_INET6 && allZero(v6Bytes(*this), 16);
}

bool SockAddrStore::IsV4Mapped() const
{
    const unsigned char* b = v6Bytes(*this);
    return GetFamily() == AF_INET6 && allZero(b, 10) && b[10] == 0xFF && b[11] == 0xFF;
}

bool SockAddrStore::IsV4Compatible() const
{
    if (GetFamily() != AF_INET6)
        return false;
    const unsigned char* b = v6Bytes(*this);
    return allZero(b, 12) && !(b[12] == 0 && b[13] == 0 && b[14] == 0 && (b[15] == 0 || b[15] == 1));
}

bool SockAddrStore::IsMulticast() const
{
    return GetFamily() == AF_INET6 && v6Bytes(*this)[0] == 0xFF;
}

bool SockAddrStore::IsLinkLocal() const
{
    // The mask keeps the top two bits of the second byte, which completes the 10-bit prefix:
    // febf:: passes (BF & C0 = 80), fec0:: does not and is site-local.
    return GetFamily() == AF_INET6 && v6Bytes(*this)[0] == 0xFE && (v6Bytes(*this)[1] & 0xC0) == 0x80;
}

bool SockAddrStore::IsSiteLocal() const
{
    return GetFamily() == AF_INET6 && v6Bytes(*this)[0] == 0xFE && (v6Bytes(*this)[1] & 0xC0) == 0xC0;
}

bool SockAddrStore::SameAddress(const SockAddrStore& other) const
{
    if (GetFamily() != other.GetFamily())
        return IsAny() && other.IsAny();
    if (GetFamily() == AF_INET)
        return GetV4()->sin_addr.s_addr == other.GetV4()->sin_addr.s_addr;
    if (GetFamily() == AF_INET6)
        return std::memcmp(v6Bytes(*this), v6Bytes(other), 16) == 0;
    return false;
}

bool SockAddrStore::FromV4Mapped(const SockAddrStore& source)
{
    if (!source.IsV4Mapped())
        return false;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = source.GetV6()->sin6_port;
    std::memcpy(&v4.sin_addr, v6Bytes(source) + 12, 4);
    // Everything needed from `source` has been copied by now, so a record may convert itself.
    Clear();
    SetRaw(&v4, sizeof v4);
    // The cached texts would otherwise go on showing the IPv6 form. The aliases are not touched.
    m_name.clear();
    m_hostName.clear();
    m_numericHost.clear();
    m_error = 0;
    return true;
}

// ---- filter matching -------------------------------------------------------------------------

bool SockAddrStore::tracing()
{
    return arreport::verboseLevel() == 4;
}

ArString SockAddrStore::filterName(ArDNSCache* cache)
{
    // With a cache the numeric text is the lookup key, and no forward check is made here.
    if (cache)
        return cache->getCanonicalName(GetNumericHost(0), ArString());
    const ArString name = GetHostName(0);
    // Whoever runs the reverse zone can enter any name there, so the name counts only if its own
    // forward lookup leads back to this address.
    if (name.isEmpty() || !ArNetUtil::forwardConfirms(name, *this))
        return ArString();
    return name;
}

bool SockAddrStore::MatchesFilter(const ArString& filterText, ArDNSCache* cache)
{
    ArString filter = filterText;
    ArNetUtil::stripBrackets(filter);
    // At trace level 4 the client's name is fetched for this line alone, so even a purely numeric
    // filter may wait for the name service.
    if (tracing())
        arreport::trace((u"Received Filter IP: " + filter + u" Client IP " + GetNumericHost(0) +
                         u" Client Name " + filterName(cache))
                            .c_str());
    SockAddrStore numeric;
    // Text that is no address is tried as a prefix first and as a name last, because only the name
    // may need a blocking lookup.
    if (numeric.ParseNumeric(filter.toUTF8().c_str(), 0, 0) != 0) {
        if (MatchesPrefix(filter))
            return true;
        const ArString name = filterName(cache);
        if (name.isEmpty()) {
            if (tracing())
                arreport::trace((u"Reverse DNS lookup failed: " + GetNumericHost(0)).c_str());
            return false;
        }
        return MatchesName(name, filter);
    }
    if (numeric.GetFamily() != GetFamily())
        return false;
    return MatchesAddress(numeric) || MatchesPrefix(filter);
}

bool SockAddrStore::MatchesAddress(const SockAddrStore& filter)
{
    if (SameAddress(filter))
        return true;
    if (GetFamily() != AF_INET6 || filter.GetFamily() != AF_INET6)
        return false;
    if (tracing()) {
        ArStringA filterText;
        uint16_t port = 0;
        filter.GetNumericText(filterText, port);
        arreport::trace(
            (u"Compare IPv6: Filter IP " + ArString(filterText.c_str()) + u" Client IP " + GetNumericHost(0))
                .c_str());
    }
    // A filter whose trailing bits are zero stands for the block it begins.
    const unsigned char* f = v6Bytes(filter);
    const unsigned char* c = v6Bytes(*this);
    // Filter 2001:db8:: against client 2001:db8:0:1::5: the first 12 and the first 8 bytes differ
    // at byte 7, but the first 4 (20 01 0D B8) agree and the rest of the filter is zero, so it
    // matches.
    for (const int prefix : {12, 8, 4})
        if (allZero(f + prefix, 16 - prefix) && std::memcmp(f, c, static_cast<size_t>(prefix)) == 0)
            return true;
    return false;
}

bool SockAddrStore::MatchesPrefix(const ArString& filter)
{
    const ArString& client = GetNumericHost(0);
    const char16_t separator = GetFamily() == AF_INET ? u'.' : u':';
    const int n = filter.length();
    // If the client has no numeric text, its length is 0 and no filter matches.
    if (n == 0 || client.length() < n || client.left(n) != filter)
        return false;
    return filter.charAt(n - 1) == separator || client.charAt(n) == separator;
}

bool SockAddrStore::MatchesName(const ArString& clientName, const ArString& filter)
{
    if (tracing())
        arreport::trace((u"Compare by Name/ Filter Name: " + filter + u" Client Name " + clientName).c_str());
    const ArString name = ArNetUtil::asciiLower(clientName);
    const ArString suffix = ArNetUtil::asciiLower(filter);
    if (name == suffix)
        return true;
    const int at = name.length() - suffix.length();
    // A difference of zero means equal length but different names; leaving here also keeps at - 1
    // from going negative.
    if (suffix.isEmpty() || at <= 0 || name.mid(at) != suffix)
        return false;
    return name.charAt(at - 1) == u'.';
}

bool SockAddrStore::IsLocal() const
{
    // The configured name is only parsed, never looked up, so it adds something only when it is
    // itself a numeric address.
    return IsLoopback() || EqualsNumeric(ArNetInfo::instance().getLocalhostNameUTF8().c_str());
}

bool SockAddrStore::EqualsNumeric(const char* text) const
{
    // A scratch record takes the parse, so this record's error and texts stay untouched. Empty
    // text parses to the any address and so equals only an any address.
    SockAddrStore other;
    return other.ParseNumeric(text, 0, 0) == 0 && SameAddress(other);
}
