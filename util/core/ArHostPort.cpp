#include "util/core/ArHostPort.h"

#include <atomic>

namespace {

std::atomic<bool> g_ipv6Switch{false};

template <class S, class C> bool stripText(S& text)
{
    if (text.charAt(0) != C('['))
        return false;
    S inner = text.mid(1);
    if (inner.charAt(inner.length() - 1) == C(']'))
        inner = inner.left(inner.length() - 1);
    text = inner;
    return true;
}

// The text's host part, trimmed, with brackets removed where IPv6 texts are understood.
template <class S> void cleanHost(S& host, bool ipv6)
{
    host.trim();
    if (ipv6 && ArHostPort::stripBrackets(host))
        host.trim();
}

template <class S, class C> bool splitText(const S& text, S& host, S& portText, bool ipv6)
{
    static const C bracketColon[] = {C(']'), C(':'), C(0)};
    int hostEnd = -1;
    int portStart = -1;
    const int close = ipv6 ? text.find(bracketColon) : -1;
    if (close >= 0) {
        hostEnd = close + 1; // the "]" stays with the host until the brackets go
        portStart = close + 2;
    } else if (!ipv6 || text.find(C(']')) < 0) {
        hostEnd = text.find(C(':'));
        portStart = hostEnd + 1;
    }
    if (hostEnd < 0) {
        host = text;
        cleanHost(host, ipv6);
        return false;
    }
    S before = text.left(hostEnd);
    S after = text.mid(portStart);
    cleanHost(before, ipv6);
    after.trim();
    host = before;
    portText = after;
    return true;
}

} // namespace

bool ArHostPort::split(const ArString& text, ArString& host, ArString& portText, bool ipv6)
{
    return splitText<ArString, char16_t>(text, host, portText, ipv6);
}

bool ArHostPort::split(const ArStringA& text, ArStringA& host, ArStringA& portText, bool ipv6)
{
    return splitText<ArStringA, char>(text, host, portText, ipv6);
}

bool ArHostPort::parse(const ArString& text, ArString& host, int& port, bool ipv6)
{
    ArString portText;
    if (!split(text, host, portText, ipv6))
        return false;
    port = portText.toInt();
    return true;
}

bool ArHostPort::stripBrackets(ArString& text)
{
    return stripText<ArString, char16_t>(text);
}

bool ArHostPort::stripBrackets(ArStringA& text)
{
    return stripText<ArStringA, char>(text);
}

bool ArHostPort::ipv6Switch()
{
    return g_ipv6Switch.load(std::memory_order_relaxed);
}

void ArHostPort::storeIpv6Switch(bool enabled)
{
    g_ipv6Switch.store(enabled, std::memory_order_relaxed);
}
