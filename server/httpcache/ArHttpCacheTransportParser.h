// ArHttpCacheTransportParser: the line rules of the caching transport, shared by requests
// (client side) and replies (server side).
//
// Each operation reads one received line (without its terminator; the byte behind the text is
// a NUL, as ArBufferList hands lines out) and records what it says in the pair or the
// direction's context. A line that breaks the rules throws ArTunnelReadError through
// AR_TUNNEL_FAILURE with the failure text, after which the connection closes. The rules are
// stricter than the protocol's tolerance on purpose: the cache relays messages to a second
// party, so any framing that two parties could read differently (a bare CR or LF, a folded
// line, a length that is not plain digits, two different lengths, an unknown request coding)
// is refused rather than guessed.
#pragma once

#include "server/httpcache/ArDataContext.h"
#include "server/httpcache/ArRequestResponse.h"
#include "util/core/ArString.h"

#include <cstdint>
#include <string_view>

class ArHttpCacheTransportParser {
public:
    // Chunk sizes must stay below this.
    static constexpr uint64_t kChunkSizeLimit = uint64_t{1} << 62;

    // What the caller does with a header line it passed to parseHeaderLine.
    enum class LineUse {
        kKeep,          // forwarded as received
        kDrop,          // left out (a client's own X-HttpCache line)
        kContentLength, // forwarded, but remembered: a winning Transfer-Encoding removes it
    };

    // "Bad header line" when the line holds a CR, an LF or a NUL.
    static void checkLineBytes(std::string_view line);

    // A non-empty request line: the method (HEAD noted; only exactly "GET" is a candidate),
    // for a GET the key text of the target and keep-alive (exactly "HTTP/1.1"). Failure "Bad
    // Request-Line" without a space, or for a GET without a second space.
    static void parseRequestLine(std::string_view line, ArRequestResponse& pair);

    // A non-empty status line: the code (three digits) and whether the version is exactly
    // "HTTP/1.1". Changes nothing else. Failure "Bad Status-Line" without two spaces or
    // without a three-digit code between them.
    static int32_t parseStatusLine(std::string_view line, bool& keepAlive);

    // A non-empty header line of a request (`isResponse` false) or reply: checks its form and
    // records its effect in the pair and the context's framing facts. `cookiePrefix` is the
    // session cookie name followed by "=" (empty: no session cookie); `self` names the
    // transport in traces. Failures: "Bad header line" (no ":", a name that is empty or holds
    // a byte other than letters, digits and !#$%&'*+-.^_`|~, or a CR, LF or NUL anywhere in
    // the line), the empty-value failures, "Bad Content-Length", "Unsupported
    // Transfer-Encoding" (any coding of a request) and the two invalid-map failures.
    static LineUse parseHeaderLine(std::string_view line, bool isResponse, std::string_view cookiePrefix,
                                   const void* self, ArDataContext& context, ArRequestResponse& pair);

    // The empty line ending a request or reply header block: sets the body mode (and for a
    // reply the remaining count) from the block's facts. A reply that is `bodiless` (to a HEAD,
    // 1xx, 204, 304) has no body whatever its headers say; a Transfer-Encoding wins over
    // Content-Length; a close-delimited reply or one whose coding is not plain chunked is
    // never stored. Answers whether the Content-Length line is to be removed from the block.
    static bool finishHeaders(bool isResponse, bool bodiless, ArDataContext& context,
                              ArRequestResponse& pair);

    // A chunk-size line: hex digits (below 2^62), optional spaces or tabs, then nothing or a
    // ";" and extensions. Failure "Bad chunk size" otherwise (an empty line included).
    static int64_t parseChunkSize(std::string_view line);

    // The key text of a GET target: cut at its first "?" (or, without one, at its first "#"),
    // "+" read as a space and "%" with two hex digits as that byte. False when the key could
    // collide with another target's: a "%" without two hex digits, "%00", or bytes that are
    // not UTF-8; the request is then forwarded and never stored. `key` is set either way.
    static bool decodeTarget(std::string_view target, ArString& key);

    // The session id in a Cookie value: the text after the first occurrence of `prefix` up to
    // the next ";" (or the end), only when that occurrence starts the value or follows a space
    // or ";". Empty otherwise.
    static std::string_view sessionId(std::string_view value, std::string_view prefix);

    // ASCII case-insensitive equality.
    static bool sameNoCase(std::string_view a, std::string_view b);
    // Whether `text` begins with `prefix`, ASCII case-insensitively.
    static bool startsNoCase(std::string_view text, std::string_view prefix);
};
