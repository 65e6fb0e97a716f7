#include "util/net/ArNetUtil.h"

#include "util/core/ArHostPort.h"
#include "util/core/ArReport.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArAddressPreference.h"
#include "util/net/ArNetInfo.h"
#include "util/net/FailedException.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <boost/regex.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <locale>
#include <string>
#include <string_view>

namespace {

bool onIpv6Path(int flags)
{
    const ArNetInfo& info = ArNetInfo::instance();
    return info.ipv6Enabled() || ((flags & SockAddrStore::kIpv6IfAvailable) && info.ipv6Available());
}

// Joins pieces into one text.
std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::string out;
    for (const std::string_view p : pieces)
        out.append(p);
    return out;
}

// RFC 3986 IPv6address; explicit character ranges keep it independent of any locale.
std::string ipv6Pattern()
{
    const std::string h16 = "[0-9A-Fa-f]{1,4}";
    const std::string dec = "(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9][0-9]|[0-9])";
    const std::string ls32 =
        joined({"(?:", h16, ":", h16, "|", dec, "\\.", dec, "\\.", dec, "\\.", dec, ")"});
    const auto groups = [&h16](int n) { return joined({"(?:", h16, ":){", std::to_string(n), "}"}); };
    const auto head = [&h16](int n) {
        return joined({"(?:(?:", h16, ":){0,", std::to_string(n), "}", h16, ")?"});
    };
    const std::string forms[] = {
        joined({groups(6), ls32}),
        joined({"::", groups(5), ls32}),
        joined({"(?:", h16, ")?::", groups(4), ls32}),
        joined({head(1), "::", groups(3), ls32}),
        joined({head(2), "::", groups(2), ls32}),
        joined({head(3), "::", h16, ":", ls32}),
        joined({head(4), "::", ls32}),
        joined({head(5), "::", h16}),
        joined({head(6), "::"}),
    };
    std::string pattern;
    for (const std::string& f : forms) {
        if (!pattern.empty())
            pattern.append("|");
        pattern.append(joined({"(?:", f, ")"}));
    }
    return pattern;
}

const boost::regex& ipv6Regex()
{
    // Built once and never released: matching on a shared const pattern is thread-safe, and
    // threads may still test texts while the process exits.
    static const boost::regex* const re = [] {
        auto* r = new boost::regex();
        r->imbue(std::locale::classic());
        r->assign(ipv6Pattern(), boost::regex::perl);
        return r;
    }();
    return *re;
}

bool isGenericTopLevel(const ArString& label)
{
    static const char16_t* const names[] = {u"com",  u"edu", u"net",  u"org",  u"gov",    u"mil", u"int",
                                            u"aero", u"biz", u"coop", u"info", u"museum", u"name"};
    for (const char16_t* n : names)
        if (ArNetUtil::equalsAsciiNoCase(label, ArString(n)))
            return true;
    return false;
}

char16_t asciiFold(char16_t u)
{
    return u >= u'A' && u <= u'Z' ? char16_t(u + (u'a' - u'A')) : u;
}

// The loopback record of a family from its text; a text that does not parse is a fault of
// this process, not of the machine.
SockAddrStore loopbackRecord(const ArString& text, int family)
{
    sockaddr_storage raw{};
    void* address = family == AF_INET ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(raw).sin_addr)
                                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(raw).sin6_addr);
    raw.ss_family = static_cast<sa_family_t>(family);
    AR_CHECK_THROW(::inet_pton(family, text.toUTF8().c_str(), address) == 1);
    SockAddrStore record(reinterpret_cast<const sockaddr*>(&raw), SockAddrStore::lengthOf(family));
    return record;
}

bool allDigits(const ArStringA& text)
{
    for (int i = 0; i < text.length(); ++i)
        if (text.charAt(i) < '0' || text.charAt(i) > '9')
            return false;
    return true;
}

// errorText := the system's text of errno; false.
bool failedWithErrnoText(ArString& errorText)
{
    const int code = errno; // before anything else can change it
    errorText = NTEventLogger::instance()->systemErrorText(code);
    return false;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

// ---- host and port texts ---------------------------------------------------------------------

bool ArNetUtil::parseHostPort(const ArString& text, ArString& host, int& port, int flags)
{
    return ArHostPort::parse(text, host, port, onIpv6Path(flags));
}

bool ArNetUtil::splitHostPort(const ArString& text, ArString& host, ArString& portText, int flags)
{
    return ArHostPort::split(text, host, portText, onIpv6Path(flags));
}

bool ArNetUtil::splitHostPort(const ArStringA& text, ArStringA& host, ArStringA& portText, int flags)
{
    return ArHostPort::split(text, host, portText, onIpv6Path(flags));
}

bool ArNetUtil::stripBrackets(ArString& text)
{
    return ArHostPort::stripBrackets(text);
}

bool ArNetUtil::stripBrackets(ArStringA& text)
{
    return ArHostPort::stripBrackets(text);
}

bool ArNetUtil::isNumericHost(const ArString& text)
{
    SockAddrStore record;
    return !text.isEmpty() && record.ParseNumeric(text.toUTF8().c_str(), 0, 0) == 0;
}

bool ArNetUtil::isDottedQuad(const char* text)
{
    if (!text)
        return false;
    const char* p = text;
    for (int group = 1;; ++group) {
        const char* start = p;
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            if (p - start == 3)
                return false;
            value = value * 10 + (*p - '0');
            ++p;
        }
        const long digits = p - start;
        if (digits == 0 || value > 255 || (digits > 1 && *start == '0'))
            return false;
        if (group == 4)
            return *p == 0;
        if (*p != '.')
            return false;
        ++p;
    }
}

bool ArNetUtil::isIPv6Literal(const char* text)
{
    // The longest literal is six groups and a dotted quad; anything longer is refused before
    // the pattern sees it.
    if (!text || std::strlen(text) > 45)
        return false;
    try {
        return boost::regex_match(text, ipv6Regex());
    } catch (const std::exception&) {
        return false;
    }
}

bool ArNetUtil::bracketIPv6(ArString& text)
{
    if (text.isEmpty() || text.charAt(0) == u'[' || !isIPv6Literal(text.toUTF8().c_str()))
        return false;
    text = ArString(arFormatted, u"[%S]", text);
    return true;
}

bool ArNetUtil::bracketIPv6(ArStringA& text)
{
    if (text.isEmpty() || text.charAt(0) == '[' || !isIPv6Literal(text.c_str()))
        return false;
    text = ArStringA("[") + text + ']';
    return true;
}

bool ArNetUtil::isLocalHostName(const ArString& name)
{
    const ArNetInfo& info = ArNetInfo::instance();
    return equalsAsciiNoCase(name, info.getLocalhostText()) ||
           equalsAsciiNoCase(name, info.getLocalhostName());
}

ArString ArNetUtil::registrableDomain(const ArString& host)
{
    if (host.isEmpty() || isNumericHost(host) || isIPv6Literal(host.toUTF8().c_str()))
        return ArString();
    std::vector<ArString> labels;
    for (int start = 0; start <= host.length();) {
        int end = host.find(u'.', start);
        if (end < 0)
            end = host.length();
        if (end > start)
            labels.push_back(host.mid(start, end - start));
        start = end + 1;
    }
    const size_t keep = !labels.empty() && isGenericTopLevel(labels.back()) ? 2 : 3;
    if (labels.size() < keep)
        return ArString();
    ArString result;
    for (size_t i = labels.size() - keep; i < labels.size(); ++i)
        result += (result.isEmpty() ? ArString() : ArString(u".")) + labels[i];
    return result;
}

ArString ArNetUtil::hostNameOf(const ArString& numericText)
{
    SockAddrStore record(numericText, SockAddrStore::kNumeric, 0, 0, 0);
    if (record.GetError() != 0)
        return ArString();
    return record.GetHostName(0);
}

ArString ArNetUtil::numericAddressOf(const ArString& name, int family)
{
    SockAddrStore record(name, SockAddrStore::kByName, 0, 0, 0);
    if (record.GetError() != 0)
        return ArString();
    for (int i = 0; i <= static_cast<int>(record.GetAliases().size()); ++i) {
        const int f =
            i == 0 ? record.GetFamily() : record.GetAliases()[static_cast<size_t>(i) - 1].GetFamily();
        if (family != 0 && f != family)
            continue;
        const ArString& text = record.GetNumericHost(i);
        if (!text.isEmpty())
            return text;
    }
    return ArString();
}

bool ArNetUtil::forwardConfirms(const ArString& name, const SockAddrStore& client)
{
    if (name.isEmpty())
        return false;
    const SockAddrStore forward(name, SockAddrStore::kByName, 0, 0,
                                SockAddrStore::kIpv6IfAvailable | SockAddrStore::kUseGetAddrInfo);
    if (forward.GetError() != 0)
        return false;
    const auto same = [&client](const SockAddrStore& r) {
        return r.GetFamily() == client.GetFamily() && r.SameAddress(client);
    };
    return same(forward) || std::any_of(forward.GetAliases().begin(), forward.GetAliases().end(), same);
}

bool ArNetUtil::isLoopbackText(const ArString& text)
{
    const SockAddrStore record(text, SockAddrStore::kNumeric, 0, 0, 0);
    return record.GetError() == 0 && record.IsLoopback();
}

bool ArNetUtil::isAnyText(const ArString& text)
{
    const SockAddrStore record(text, SockAddrStore::kNumeric, 0, 0, 0);
    return record.GetError() == 0 && record.IsAny();
}

bool ArNetUtil::parseAddressPort(const ArStringA& text, SockAddrStore& out)
{
    return parseAddressPort(text, 0, out);
}

bool ArNetUtil::parseAddressPort(const ArStringA& text, int defaultPort, SockAddrStore& out)
{
    // A zero byte inside would cut the text the parser sees from the text that was checked.
    if (static_cast<int>(std::strlen(text.c_str())) != text.length())
        return false;
    int port = defaultPort;
    ArStringA address = text;
    if (!isDottedQuad(text.c_str()) && !isIPv6Literal(text.c_str())) {
        const int colon = text.findLast(':');
        if (colon < 0)
            return false;
        const ArStringA portText = text.mid(colon + 1);
        if (portText.isEmpty() || portText.length() > 5 || !allDigits(portText))
            return false;
        port = portText.toInt();
        address = text.left(colon);
        if (address.charAt(0) == '[') {
            if (address.charAt(address.length() - 1) != ']')
                return false;
            stripBrackets(address);
            if (isDottedQuad(address.c_str()))
                return false;
        } else if (isIPv6Literal(address.c_str())) {
            return false;
        }
    }
    if (port < 0 || port > 65535)
        return false;
    SockAddrStore record;
    const bool ok = record.ParseNumeric(address.c_str(), port, 0) == 0;
    out = record;
    return ok;
}

ArStringA ArNetUtil::hostPortText(const ArStringA& host)
{
    return host;
}

ArStringA ArNetUtil::hostPortText(const ArStringA& host, int port)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%d", port);
    return host + ArStringA(buf);
}

// ---- the machine's addresses -----------------------------------------------------------------

void ArNetUtil::localAddresses(std::vector<SockAddrStore>& out, short family)
{
    std::vector<arplatform::InterfaceAddress> found;
    const int rc = ArNetInfo::adapterLister()(found);
    if (rc != 0)
        throw FailedException(rc);
    for (const arplatform::InterfaceAddress& a : found) {
        if (!(a.flags & IFF_UP) || (a.flags & IFF_LOOPBACK))
            continue;
        if (family != 0 && a.address.ss_family != family)
            continue;
        SockAddrStore record(reinterpret_cast<const sockaddr*>(&a.address), static_cast<int>(a.length));
        if (record.GetFamily() != AF_INET && record.GetFamily() != AF_INET6)
            continue;
        if (record.IsLoopback() || record.IsLinkLocal() || record.IsV4Mapped())
            continue;
        record.SetInterfaceIndex(a.index);
        out.push_back(record);
    }
    const ArNetInfo& info = ArNetInfo::instance();
    if (family == 0 || family == AF_INET)
        out.push_back(loopbackRecord(info.getLoopback(AF_INET), AF_INET));
    if (family == 0 || family == AF_INET6)
        out.push_back(loopbackRecord(info.getLoopback(AF_INET6), AF_INET6));
}

ArString ArNetUtil::bestLocalAddress(int family)
{
    std::vector<SockAddrStore> adapters;
    try {
        localAddresses(adapters, static_cast<short>(family));
    } catch (const FailedException&) {
        adapters.clear();
    }
    std::vector<SockAddrStore> named;
    const ArString& hostName = ArNetInfo::instance().getHostName();
    if (!hostName.isEmpty()) {
        const SockAddrStore resolved(hostName, SockAddrStore::kByName, 0, family,
                                     SockAddrStore::kUseGetAddrInfo);
        if (resolved.GetError() == 0) {
            if (family == 0 || resolved.GetFamily() == family)
                named.push_back(resolved);
            for (const SockAddrStore& alias : resolved.GetAliases())
                if (family == 0 || alias.GetFamily() == family)
                    named.push_back(alias);
        }
    }
    std::vector<SockAddrStore> candidates = adapters;
    candidates.insert(candidates.end(), named.begin(), named.end());
    candidates.push_back(family == AF_INET6 ? loopbackRecord(ArString(u"::1"), AF_INET6)
                                            : loopbackRecord(ArString(u"127.0.0.1"), AF_INET));
    std::sort(candidates.begin(), candidates.end(), ArAddressPreference(&adapters, &named));
    return candidates.front().GetNumericHost(0);
}

ArString ArNetUtil::addressToText(const sockaddr_in6& address)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (!::inet_ntop(AF_INET6, &address.sin6_addr, buf, sizeof buf))
        return ArString();
    return ArString(buf);
}

unsigned char* ArNetUtil::getMacAddress(unsigned char* out)
{
    unsigned char mac[6];
    if (!arplatform::firstHardwareAddress(mac))
        return nullptr;
    unsigned char* target = out ? out : new unsigned char[6];
    std::memcpy(target, mac, sizeof mac);
    return target;
}

// ---- socket options --------------------------------------------------------------------------

bool ArNetUtil::getSockOpt(int socket, int level, int option, void* value, socklen_t* length,
                           ArString& errorText)
{
    return ::getsockopt(socket, level, option, value, length) == 0 || failedWithErrnoText(errorText);
}

bool ArNetUtil::setSockOpt(int socket, int level, int option, const void* value, socklen_t length,
                           ArString& errorText)
{
    return ::setsockopt(socket, level, option, value, length) == 0 || failedWithErrnoText(errorText);
}

// ---- files -----------------------------------------------------------------------------------

bool ArNetUtil::fileHasKeyValue(const char* path, const char* key, const char* value)
{
    if (!path || !key || !value)
        return false;
    FILE* f = std::fopen(path, "re");
    if (!f)
        return false;
    constexpr size_t kLimit = 1 << 20;
    std::string content(kLimit, '\0');
    const size_t n = std::fread(content.data(), 1, kLimit, f);
    std::fclose(f);
    content.resize(n);
    const std::string wantedKey(key);
    const std::string wantedValue(value);
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        size_t first = start;
        size_t last = end;
        while (first < last && isBlank(content[first]))
            ++first;
        while (last > first && isBlank(content[last - 1]))
            --last;
        const std::string line = content.substr(first, last - first);
        const size_t eq = line.find('=');
        if (eq != std::string::npos && eq > 0 && line.compare(0, eq, wantedKey) == 0 &&
            line.compare(eq + 1, std::string::npos, wantedValue) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// ---- ASCII case folding ----------------------------------------------------------------------

ArString ArNetUtil::asciiLower(const ArString& text)
{
    std::u16string units(text.c_str(), static_cast<size_t>(text.length()));
    for (char16_t& u : units)
        u = asciiFold(u);
    return ArString(units.c_str(), static_cast<int64_t>(units.size()));
}

int ArNetUtil::compareAsciiNoCase(const ArString& a, const ArString& b)
{
    const int n = std::min(a.length(), b.length());
    const char16_t* pa = a.c_str();
    const char16_t* pb = b.c_str();
    for (int i = 0; i < n; ++i) {
        const char16_t ua = asciiFold(pa[i]);
        const char16_t ub = asciiFold(pb[i]);
        if (ua != ub)
            return ua < ub ? -1 : 1;
    }
    return a.length() < b.length() ? -1 : a.length() > b.length() ? 1 : 0;
}
