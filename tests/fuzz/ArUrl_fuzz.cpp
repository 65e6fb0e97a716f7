// Fuzz target: the URL parser and the URL text helpers, which read what clients send. The
// first byte picks the IPv6 switch and the character class; the rest is the text, taken once
// as UTF-8 and once unit by unit (Latin-1), so every code unit below 256 reaches the parser.
#include "tests/fuzz/FuzzQuiet.h"
#include "util/core/ArStringA.h"
#include "util/core/ArUrl.h"
#include "util/net/ArNetInfo.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

void exercise(const ArString& text, uint16_t mask)
{
    try {
        const ArUrl url(text);
        // What the parser accepted has a scheme, a host and no port 0, and its parts add up.
        if (url.getScheme().isEmpty() || url.getHost().isEmpty() || url.getPort() == 0)
            __builtin_trap();
        if (url.getAppInstance() != url.getApp() + u'/' + url.getInstance())
            __builtin_trap();
        url.getPathWithQuery();
        url.getParameter(url.getApp());
        try {
            url.resolve();
        } catch (const wdx::util::InvalidURLException&) {
        }
    } catch (const wdx::util::InvalidURLException& e) {
        if (e.url() != text)
            __builtin_trap();
    }
    ArUrl::split(text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ArUrl::hostOf(text);
    ArUrl::isLqexUrl(text);
    ArUrl::isValidText(text, mask);
    ArUrl::getQueryParameter(ArUrl::queryOf(text), ArUrl::withoutQuery(text));
    ArString wide(text);
    wide.urlEncode();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = (installQuietReporting(), true);
    (void)once;
    if (size == 0)
        return 0;
    const bool ipv6 = data[0] & 1;
    ArNetInfo::instance().setIpv6FlagsForTest(ipv6, ipv6, ipv6);
    const uint16_t mask = static_cast<uint16_t>(data[0] >> 1);
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    exercise(ArString(bytes), mask);
    std::u16string units;
    for (unsigned char c : bytes)
        units += static_cast<char16_t>(c);
    exercise(ArString(units.c_str(), static_cast<int64_t>(units.size())), mask);

    // The byte encoders; "%xx" decoding undoes the unreserved escaping of a text without NUL.
    const ArStringA narrow(bytes.c_str());
    ArStringA unreserved(narrow);
    unreserved.urlEncodeUnreserved();
    ArStringA back(unreserved);
    back.urlDecode();
    if (back != narrow)
        __builtin_trap();
    narrow.urlEncode(data[0] & 2);
    ArStringA xml(narrow);
    xml.xmlEscape();
    return 0;
}
