/*
 * Turns the text lines of a proxied HTTP message into facts on two objects the caller owns: the
 * request/reply pair and the framing context of one direction. A start line comes first and sets
 * defaults, header lines then adjust them one at a time, and finishHeaders settles how the body is
 * framed from what has gathered. The functions keep no state of their own, so correct results
 * depend on that order and on the caller resetting the context between blocks. After the request
 * line has made a pair a storing candidate, later steps here can only withdraw that.
 */
#include "server/httpcache/ArHttpCacheTransportParser.h"

#include "server/httpcache/ArTunnelFailure.h"
#include "server/httpcache/HttpCacheMapper.h"
#include "util/core/ArDigitsRead.h"
#include "util/core/ArStrUtil.h"
#include "util/core/ArStringA.h"
#include "util/core/ArUtf8.h"
#include "util/platform/ArThreadId.h"

#include <algorithm>
#include <cstring>

namespace {

// Plain arithmetic on A to Z, so the result does not depend on the locale and bytes above 127 pass
// unchanged.
char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trimTrailingBlanks(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string_view trimBlanks(std::string_view text)
{
    // Both ends test for emptiness before touching a character, so text made only of blanks
    // shrinks to an empty view.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return trimTrailingBlanks(text);
}

// The token characters of a field name.
bool isTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    // strchr also matches the terminator of its search string, so without the first test a NUL
    // byte would count as a token character.
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool isUtf8(const char* bytes, size_t count)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count;) {
        char16_t unit;
        // Only the sequence length matters here; the decoded unit is ignored. A length of 0 marks
        // a malformed sequence and must end the loop, because i would otherwise never advance.
        const int n = ArUtf8::decodeSequence(p + i, static_cast<int64_t>(count - i), &unit);
        if (n == 0)
            return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

// The coding facts after one more Transfer-Encoding line.
int32_t nextCoding(int32_t previous, std::string_view value)
{
    // Tracks two things over the comma-separated list: whether each named coding is chunked, and
    // which one comes last. Empty elements are skipped, so "chunked," still ends in chunked.
    bool onlyChunked = true;
    std::string_view last;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        const std::string_view token = trimBlanks(value.substr(0, comma));
        if (!token.empty()) {
            last = token;
            if (!ArHttpCacheTransportParser::sameNoCase(token, "chunked"))
                onlyChunked = false;
        }
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    // The last coding decides whether chunk sizes delimit the body. "chunked, gzip" ends in gzip
    // and gives kOtherCoding, as does a value holding nothing but commas.
    if (!ArHttpCacheTransportParser::sameNoCase(last, "chunked"))
        return ArDataContext::kOtherCoding;
    // kChunkedOnly needs this to be the first such line and to name nothing else. "gzip, chunked"
    // gives kChunkedLast, and so does a "chunked" line that follows an earlier Transfer-Encoding
    // line: still framed by chunks, but finishHeaders will not let it be stored.
    return previous == ArDataContext::kNoCoding && onlyChunked ? ArDataContext::kChunkedOnly
                                                               : ArDataContext::kChunkedLast;
}

void requireValue(std::string_view value, const char* failure)
{
    if (value.empty())
        AR_TUNNEL_FAILURE(failure);
}

void addMapping(std::string_view value, bool isPrivate, const void* self, const ArRequestResponse& pair)
{
    const size_t comma = value.find(',');
    if (comma == std::string_view::npos)
        AR_TUNNEL_FAILURE(isPrivate ? "Invalid X-Kestra-Private-Map value"
                                    : "Invalid X-Kestra-Public-Map value");
    // A private mapping is filed under the session id, so without a session there is nothing to
    // file it under. The line is traced and skipped, and the reply goes on.
    if (isPrivate && pair.m_sessionId.isEmpty()) {
        ArStrUtil::wprintf(u"[HttpCacheTransport %5d:%08x] ######## Got private mapping without session!\n",
                           arCurrentThreadId(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self)));
        return;
    }
    // The line fits its 4096-byte block, so both parts fit these.
    char path[8192];
    char key[4096];
    size_t at = 0;
    if (isPrivate) {
        const ArStringA session = pair.m_sessionId.toUTF8();
        // Capping the session part at 4096 bytes leaves the other half of the path buffer for the
        // mapped path and its NUL.
        const size_t n = std::min<size_t>(static_cast<size_t>(session.length()), 4096);
        std::memcpy(path, session.c_str(), n);
        at = n;
    }
    // Only the first comma splits: "a/b,k,1" gives path "a/b" and key "k,1". For a private mapping
    // the path lands directly behind the session id, with no separator.
    const std::string_view pathPart = value.substr(0, comma);
    const std::string_view keyPart = value.substr(comma + 1);
    std::memcpy(path + at, pathPart.data(), pathPart.size());
    // The view ends at the comma, not at a NUL, and no lengths are passed to the mapper, so each
    // copy needs its own terminator.
    path[at + pathPart.size()] = '\0';
    std::memcpy(key, keyPart.data(), keyPart.size());
    key[keyPart.size()] = '\0';
    HttpCacheMapper::add(path, key, isPrivate);
}

} // namespace

bool ArHttpCacheTransportParser::sameNoCase(std::string_view a, std::string_view b)
{
    // Equal sizes are what let the loop index both views with one counter.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

bool ArHttpCacheTransportParser::startsNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && sameNoCase(text.substr(0, prefix.size()), prefix);
}

void ArHttpCacheTransportParser::checkLineBytes(std::string_view line)
{
    // Refusing NUL here also matters to later steps that read a value as NUL-terminated text, such
    // as the date of If-Modified-Since: such a read cannot stop early inside the line.
    for (const char c : line) {
        if (c == '\r' || c == '\n' || c == '\0')
            AR_TUNNEL_FAILURE("Bad header line");
    }
}

void ArHttpCacheTransportParser::parseRequestLine(std::string_view line, ArRequestResponse& pair)
{
    checkLineBytes(line);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        AR_TUNNEL_FAILURE("Bad Request-Line");
    const std::string_view method = line.substr(0, space);
    pair.m_isHead = method == "HEAD";
    // The comparison is case-sensitive, so "get" is not a candidate. A method other than GET
    // returns here, before the target is decoded or the second space is looked for.
    if (method != "GET") {
        pair.m_cacheState = ArRequestResponse::kNotCacheable;
        return;
    }
    pair.m_cacheState = ArRequestResponse::kCandidate;
    const size_t second = line.find(' ', space + 1);
    if (second == std::string_view::npos)
        AR_TUNNEL_FAILURE("Bad Request-Line");
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4, "/x".
    std::string_view target = line.substr(space + 1, second - space - 1);
    const size_t query = target.find('?');
    // When neither mark is found, find returns npos and substr keeps the whole target.
    target = target.substr(0, query != std::string_view::npos ? query : target.find('#'));
    if (!decodeTarget(target, pair.m_keyText))
        pair.m_cacheState = ArRequestResponse::kNotCacheable;
    // This is only the default drawn from the version; a Connection header parsed later can
    // override it.
    pair.m_keepAlive = line.substr(second + 1) == "HTTP/1.1";
}

int32_t ArHttpCacheTransportParser::parseStatusLine(std::string_view line, bool& keepAlive)
{
    checkLineBytes(line);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos)
        AR_TUNNEL_FAILURE("Bad Status-Line");
    const size_t second = line.find(' ', space + 1);
    if (second == std::string_view::npos)
        AR_TUNNEL_FAILURE("Bad Status-Line");
    int64_t code = 0;
    const std::string_view codeText = line.substr(space + 1, second - space - 1);
    // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, leaving "200". The length test refuses
    // "0200" and keeps the value small enough for the cast to int32_t.
    if (codeText.size() != 3 || !arReadDigits64(codeText, code))
        AR_TUNNEL_FAILURE("Bad Status-Line");
    // Handed back through the argument instead of a pair, because the caller must first see the
    // code: an interim reply's setting goes to a scratch pair and leaves the real one alone.
    keepAlive = line.substr(0, space) == "HTTP/1.1";
    return static_cast<int32_t>(code);
}

ArHttpCacheTransportParser::LineUse
ArHttpCacheTransportParser::parseHeaderLine(std::string_view line, bool isResponse,
                                            std::string_view cookiePrefix, const void* self,
                                            ArDataContext& context, ArRequestResponse& pair)
{
    checkLineBytes(line);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        AR_TUNNEL_FAILURE("Bad header line");
    // Only token bytes: a name another party could read differently (with a blank, a control
    // byte, a folded line's indent) would frame a message this proxy did not see.
    const std::string_view name = line.substr(0, colon);
    // The name runs right up to the colon, so "Host : x" fails on its blank, and a folded line
    // that contains a colon fails on its indent.
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
        AR_TUNNEL_FAILURE("Bad header line");
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);

    // A prefix match, so "X-HttpCache-Foo" from a client is dropped too. The same name in a reply
    // is kept.
    if (!isResponse && startsNoCase(name, "X-HttpCache"))
        return LineUse::kDrop;
    if (sameNoCase(name, "Transfer-Encoding")) {
        requireValue(value, "No Transfer-Encoding value");
        // With request codings refused here, finishHeaders can frame a request by Content-Length
        // alone.
        if (!isResponse)
            AR_TUNNEL_FAILURE("Unsupported Transfer-Encoding");
        // The previous state is passed in because several Transfer-Encoding lines act as one
        // continued list.
        context.m_transferCoding = nextCoding(context.m_transferCoding, value);
    } else if (sameNoCase(name, "Content-Length")) {
        requireValue(value, "No Content-Length value");
        int64_t length = 0;
        if (!arReadDigits64(trimTrailingBlanks(value), length))
            AR_TUNNEL_FAILURE("Bad Content-Length");
        // A negative m_contentLength means no length has been seen yet. A repeated line with the
        // same number passes, while "5" followed by "6" fails.
        if (context.m_contentLength >= 0 && context.m_contentLength != length)
            AR_TUNNEL_FAILURE("Bad Content-Length");
        context.m_contentLength = length;
        // Only replies report this, since a reply may also carry a Transfer-Encoding, before or
        // after this line, and the caller then has to find and cut the length line.
        if (isResponse)
            return LineUse::kContentLength;
    } else if (sameNoCase(name, "Connection")) {
        requireValue(value, "No Connection value");
        // A value other than these two leaves the default from the start line in force.
        if (sameNoCase(value, "Keep-Alive"))
            pair.m_keepAlive = true;
        else if (sameNoCase(value, "Close"))
            pair.m_keepAlive = false;
    } else if (sameNoCase(name, "Cache-Control")) {
        requireValue(value, "No Cache-Control value");
        if (sameNoCase(value, "no-cache") || sameNoCase(value, "max-age=0"))
            pair.m_cacheState = ArRequestResponse::kNotCacheable;
    } else if (sameNoCase(name, "Pragma")) {
        requireValue(value, "No Pragma value");
        if (sameNoCase(value, "no-cache"))
            pair.m_cacheState = ArRequestResponse::kNotCacheable;
    } else if (sameNoCase(name, "Expires")) {
        requireValue(value, "No Expires value");
    } else if (sameNoCase(name, "Last-Modified")) {
        requireValue(value, "No Last-Modified value");
    } else if (sameNoCase(name, "If-Modified-Since")) {
        requireValue(value, "No If-Modified-Since value");
        // The value ends the line, and the line's text is NUL-terminated.
        if (!isResponse)
            pair.m_ifModifiedSince = ArTime(ArTime::parseHttpDate(value.data()));
    } else if (sameNoCase(name, "X-Kestra-Cache")) {
        requireValue(value, "No X-Kestra-Cache value");
        if (isResponse)
            pair.m_kestraKey = ArString(value.data(), static_cast<int64_t>(value.size()));
    } else if (sameNoCase(name, "X-Kestra-Private-Map") || sameNoCase(name, "X-Kestra-Public-Map")) {
        const bool isPrivate = sameNoCase(name, "X-Kestra-Private-Map");
        // The form is checked in both directions, so a request with a malformed map line fails as
        // well, but only replies add mappings.
        if (value.find(',') == std::string_view::npos)
            AR_TUNNEL_FAILURE(isPrivate ? "Invalid X-Kestra-Private-Map value"
                                        : "Invalid X-Kestra-Public-Map value");
        if (isResponse)
            addMapping(value, isPrivate, self, pair);
    } else if (sameNoCase(name, "Cookie")) {
        // The first Cookie line that yields an id wins; later ones do not replace it.
        if (!isResponse && pair.m_sessionId.isEmpty()) {
            const std::string_view id = sessionId(value, cookiePrefix);
            if (!id.empty())
                pair.m_sessionId = ArString(id.data(), static_cast<int64_t>(id.size()));
        }
    } else if (sameNoCase(name, "Authorization")) {
        // Noted on the request and acted on when the reply's headers end, where it rules out
        // storing.
        if (!isResponse)
            pair.m_hasAuthorization = true;
    }
    return LineUse::kKeep;
}

bool ArHttpCacheTransportParser::finishHeaders(bool isResponse, bool bodiless, ArDataContext& context,
                                               ArRequestResponse& pair)
{
    if (!isResponse) {
        // "Content-Length: 0" gives kByLength with nothing remaining, while a missing length gives
        // kNoBody. The count goes into m_requestRemaining, apart from the m_remaining used for the
        // reply.
        pair.m_bodyMode =
            context.m_contentLength >= 0 ? ArRequestResponse::kByLength : ArRequestResponse::kNoBody;
        pair.m_requestRemaining = context.m_contentLength >= 0 ? context.m_contentLength : 0;
        return false;
    }
    bool dropLength = false;
    pair.m_remaining = 0;
    // Tested first so that headers cannot give such a reply a body. dropLength stays false, so a
    // reply to HEAD keeps its Content-Length line even beside a Transfer-Encoding.
    if (bodiless) {
        pair.m_bodyMode = ArRequestResponse::kNoBody;
    } else if (context.m_transferCoding != ArDataContext::kNoCoding) {
        dropLength = context.m_contentLength >= 0;
        if (context.m_transferCoding == ArDataContext::kOtherCoding)
            pair.m_bodyMode = ArRequestResponse::kUntilClose;
        else
            pair.m_bodyMode = ArRequestResponse::kChunked;
        // Covers kChunkedLast as well as kOtherCoding: a gzip-then-chunked body is relayed by its
        // chunks but not stored.
        if (context.m_transferCoding != ArDataContext::kChunkedOnly)
            pair.m_cacheState = ArRequestResponse::kNotCacheable;
    } else if (context.m_contentLength >= 0) {
        pair.m_bodyMode = ArRequestResponse::kByLength;
        pair.m_remaining = context.m_contentLength;
    } else {
        // Neither a length nor chunking: the body runs until the upstream closes, on a
        // keep-alive connection too.
        pair.m_bodyMode = ArRequestResponse::kUntilClose;
    }
    // A reply read until the upstream closes never completes, so it is never stored.
    if (pair.m_bodyMode == ArRequestResponse::kUntilClose || pair.m_hasAuthorization)
        pair.m_cacheState = ArRequestResponse::kNotCacheable;
    return dropLength;
}

int64_t ArHttpCacheTransportParser::parseChunkSize(std::string_view line)
{
    checkLineBytes(line);
    int64_t size = 0;
    // Returns how many hex digits were read, with 0 meaning no usable size. For "1a;x=y" it reads
    // 2 digits, giving 26, and the rest starts at ";". A size of 0 is valid and sends the caller
    // on to the trailers.
    const size_t digits = arReadHexPrefix64(line, kChunkSizeLimit, size);
    if (digits == 0)
        AR_TUNNEL_FAILURE("Bad chunk size");
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != ';')
        AR_TUNNEL_FAILURE("Bad chunk size");
    return size;
}

bool ArHttpCacheTransportParser::decodeTarget(std::string_view target, ArString& key)
{
    // A request line fits a 4096-byte line, and decoding only shortens it.
    char decoded[4096];
    size_t n = 0;
    bool valid = true;
    for (size_t i = 0; i < target.size() && n < sizeof decoded; ++i) {
        const char c = target[i];
        if (c == '+') {
            decoded[n++] = ' ';
        } else if (c == '%') {
            // At least three characters must remain from the "%", so neither digit is read past
            // the end of the target. The low digit is looked at only if the high one was valid.
            const int high = target.size() - i >= 3 ? hexValue(target[i + 1]) : -1;
            const int low = high >= 0 ? hexValue(target[i + 2]) : -1;
            if (low < 0 || (high == 0 && low == 0)) {
                valid = false;
                break;
            }
            // "%41" becomes 4 * 16 + 1 = 65, the letter A. The extra step of 2 skips the digits,
            // and the loop itself steps over the last of the three characters.
            decoded[n++] = static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            decoded[n++] = c;
        }
    }
    // Checked after decoding because one character may span several escapes: "%C3%A9" is valid as
    // a pair, "%C3" alone is not.
    if (valid && !isUtf8(decoded, n))
        valid = false;
    // An invalid target clears the key, so no earlier or half-decoded text stays behind in it.
    key = valid ? ArString(decoded, static_cast<int64_t>(n)) : ArString();
    return valid;
}

std::string_view ArHttpCacheTransportParser::sessionId(std::string_view value, std::string_view prefix)
{
    // A prefix that is empty or just "=" names no cookie; searching for it would match unrelated
    // text.
    if (prefix.size() <= 1)
        return {};
    const size_t at = value.find(prefix);
    // With prefix "SID=", "a=1; SID=xyz; b=2" matches at 5 behind a space and yields "xyz". In
    // "XSID=1" the match follows an X, so it belongs to another cookie and is refused.
    if (at == std::string_view::npos || (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';'))
        return {};
    std::string_view id = value.substr(at + prefix.size());
    return id.substr(0, id.find(';'));
}
