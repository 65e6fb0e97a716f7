// ArNetUtil: the free host utilities of the network layer.
//
// Splitting and parsing host-and-port texts, testing and bracketing numeric addresses, the
// registrable domain of a host name, the local adapters' addresses and their ranking, the
// first adapter's hardware address, socket options with error texts.
//
// Everything is static and reentrant. Texts from the network or the configuration are
// untrusted: every parser here reads within the text and refuses what it cannot take. The
// functions that resolve (hostNameOf, numericAddressOf, bestLocalAddress) block on the name
// service. Letter case is folded for ASCII letters only, so a name compares the same in any
// locale.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/net/SockAddrStore.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

struct ArNetUtil {
    // ---- host and port texts ----
    // Splits with splitHostPort. With a port part: port := its decimal value (0 for text that
    // is no number; clamped to the int range) and true. Without one: host := the whole
    // trimmed text, the port untouched, false.
    static bool parseHostPort(const ArString& text, ArString& host, int& port, int flags);
    // The split. IPv6 handling (IPv6 enabled, or flags bit 0 with IPv6 available): at "]:"
    // (the bracketed host without its brackets); a text with "]" but no "]:" has no port; a
    // text without "]" splits at the first ":". Without IPv6 handling at the first ":", so
    // "fe80::1" gives "fe80" and ":1". Host and port text are trimmed. True when there is a
    // port part; otherwise host := the whole trimmed text (brackets removed with IPv6
    // handling) and false.
    static bool splitHostPort(const ArString& text, ArString& host, ArString& portText, int flags);
    static bool splitHostPort(const ArStringA& text, ArStringA& host, ArStringA& portText, int flags);
    // False when the text does not begin with "["; otherwise the "[" goes, and a "]" that then
    // ends the text goes too; true.
    static bool stripBrackets(ArString& text);
    static bool stripBrackets(ArStringA& text);
    // Not empty, and SockAddrStore::ParseNumeric (port 0, flags 0) takes it.
    static bool isNumericHost(const ArString& text);
    // Exactly four "."-separated groups of one to three decimal digits, each at most 255 and
    // without a leading zero ("0" alone is a group). Null is false.
    static bool isDottedQuad(const char* text);
    // The full text is an IPv6 address in the RFC 3986 form: eight groups of one to four hex
    // digits (either case), "::" once at most, a dotted IPv4 tail allowed for the last 32
    // bits. Brackets, zone indices ("%3") and prefix lengths are refused, as is any text
    // longer than 45 characters. Null is false.
    static bool isIPv6Literal(const char* text);
    // When the text is not empty, does not begin with "[" and is an IPv6 literal, it becomes
    // "[text]" and the result is true; otherwise unchanged and false.
    static bool bracketIPv6(ArString& text);
    static bool bracketIPv6(ArStringA& text);
    // The name equals "localhost" or ArNetInfo's localhost name, ASCII case folded.
    static bool isLocalHostName(const ArString& name);
    // The registrable domain of a host name: empty for the empty text and for numeric hosts;
    // otherwise of the non-empty "."-separated labels, the last two when the last one is one of
    // the 13 generic names (com edu net org gov mil int aero biz coop info museum name, any
    // case), else the last three; the empty text when there are fewer labels. Labels keep
    // their letter case.
    static ArString registrableDomain(const ArString& host);
    // The reverse-lookup name of a numeric text; empty when the text does not parse or has
    // no name.
    static ArString hostNameOf(const ArString& numericText);
    // The first numeric text of a by-name lookup (flags 0): of any family for family 0, else
    // of the first address of that family; empty when the lookup fails or none fits.
    static ArString numericAddressOf(const ArString& name, int family);
    // True when a forward lookup of `name` (the IPv6 path where it is available) gives an
    // address equal to the client's (SockAddrStore::SameAddress). What a reverse-lookup name
    // must pass before it is trusted: whoever owns an address block controls its reverse
    // records, not the names they claim.
    static bool forwardConfirms(const ArString& name, const SockAddrStore& client);
    // The numeric parse succeeds and the address is the loopback, resp. any, address.
    static bool isLoopbackText(const ArString& text);
    static bool isAnyText(const ArString& text);
    // A numeric address with an optional port. A dotted quad or an IPv6 literal alone takes
    // the default port. Anything else must end in ":port" (the last ":"), with 1 to 5 decimal
    // digits as the port and a dotted quad or a bracketed IPv6 literal before it (other
    // numeric forms that inet_addr takes pass too); host names, bracketed dotted quads,
    // unbracketed IPv6 with a port and ports above 65535 are refused. `out` is the record made
    // by a numeric Resolve (flags 0), whose result decides.
    static bool parseAddressPort(const ArStringA& text, SockAddrStore& out);
    static bool parseAddressPort(const ArStringA& text, int defaultPort, SockAddrStore& out);
    // The host, then ":port" when a port is given.
    static ArStringA hostPortText(const ArStringA& host);
    static ArStringA hostPortText(const ArStringA& host, int port);

    // ---- the machine's addresses ----
    // Appends the addresses of every interface that is up and not a loopback, of the family
    // (0 for both), each with its interface index; the loopback, link-local IPv6 and
    // IPv4-mapped ones are skipped. Then for family 0 or AF_INET the IPv4 loopback record,
    // and for 0 or AF_INET6 the IPv6 one. Throws FailedException when the interfaces cannot be
    // read, ArException (a failed check) when a loopback text does not parse.
    static void localAddresses(std::vector<SockAddrStore>& out, short family);
    // The numeric text of the preferred local address of the family (AF_INET or AF_INET6):
    // the adapter addresses, those the host name resolves to, and the loopback address,
    // ordered by ArAddressPreference. At least the loopback text.
    static ArString bestLocalAddress(int family);
    // The numeric text of an IPv6 socket address's address (no port, no scope); the empty
    // text on failure.
    static ArString addressToText(const sockaddr_in6& address);
    // The 6-byte hardware address of the first interface (lowest index) that is not a
    // loopback and has a non-zero one, written to `out`, or to a new 6-byte buffer the caller
    // frees with delete[] when `out` is null; that buffer is returned. Null when there is none.
    static unsigned char* getMacAddress(unsigned char* out);

    // ---- socket options ----
    // getsockopt, resp. setsockopt. On failure error text := the system's text of errno
    // (NTEventLogger::systemErrorText) and false. Never throws.
    static bool getSockOpt(int socket, int level, int option, void* value, socklen_t* length,
                           ArString& errorText);
    static bool setSockOpt(int socket, int level, int option, const void* value, socklen_t length,
                           ArString& errorText);

    // ---- files ----
    // True when some line of the text file, trimmed of white space at both ends, has exactly
    // `key` before its first "=" and exactly `value` after it; lines that begin with "=" are
    // skipped. Reads at most the first 1 MiB; false when the file cannot be read.
    static bool fileHasKeyValue(const char* path, const char* key, const char* value);

    // ---- ASCII case folding ----
    static ArString asciiLower(const ArString& text);
    // Negative, 0 or positive, over units with A-Z folded to a-z.
    static int compareAsciiNoCase(const ArString& a, const ArString& b);
    static bool equalsAsciiNoCase(const ArString& a, const ArString& b)
    {
        return compareAsciiNoCase(a, b) == 0;
    }
};
