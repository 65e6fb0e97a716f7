/*
 * Drives the line parser of the caching proxy with plain strings and checks what it leaves behind
 * for request lines, status lines, header fields, body framing, chunk sizes, cookies and URL maps.
 * Most cases sit in tables whose rows get a fresh ArRequestResponse, so no flag leaks from one row
 * to the next. Header lines are fed in order with one shared ArDataContext and pair, because
 * finishHeaders() settles the framing from what the earlier lines stored there. Refusals are
 * compared by their printed text, which failureOf() takes from the captured console. The URL map
 * test touches process-wide state and resets it at both ends.
 */
#include "server/httpcache/ArHttpCacheTransportParser.h"

#include "server/httpcache/ArTunnelFailure.h"
#include "server/httpcache/HttpCacheKey.h"
#include "server/httpcache/HttpCacheMapper.h"
#include "tests/server/httpcache/ConsoleCapture.h"
#include "util/core/ArStringA.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Parser = ArHttpCacheTransportParser;

// The failure text a step gives up with; empty when it does not throw.
std::string failureOf(const std::function<void()>& step)
{
    // The capture has to exist before the step runs, since the text is taken from what was printed
    // and not from the exception.
    ConsoleCapture console;
    try {
        step();
    } catch (const ArTunnelReadError&) {
        const std::string line = console.text();
        // The text lies between the first " : " and the last " ***". For "x : Bad header line
        // ***", at is 1 and end is 19, so 15 characters from position 4 are returned.
        const size_t at = line.find(" : ");
        const size_t end = line.rfind(" ***");
        // A printed line without both marks gives "?", so a changed print format shows up as a
        // mismatch and cannot pass for "did not throw".
        return at == std::string::npos || end == std::string::npos ? "?" : line.substr(at + 3, end - at - 3);
    }
    return {};
}

// Lets expected values be written as plain bytes. The copy goes through a C string, so text after
// an embedded zero would not be compared.
std::string utf8(const ArString& text)
{
    return text.toUTF8().c_str();
}

// Among the GET rows, keep-alive follows the exact text HTTP/1.1, so lower-case "http/1.1" leaves
// it off. HEAD, "get" and POST come out not cacheable, without keep-alive and without a key.
TEST(ArHttpCacheTransportParser, RequestLines)
{
    struct Case {
        std::string line;
        int32_t cacheState;
        bool keepAlive;
        bool isHead;
        // Expected key as UTF-8 bytes: the path after the query or fragment is cut off and the
        // escapes are decoded.
        std::string key;
    };
    // "/a%20b+c" becomes "/a b c", as both %20 and the plus sign turn into a blank. An escape that
    // is cut short, not hexadecimal, zero or not valid UTF-8 does not fail the line: the request
    // merely stops being a candidate and its key stays empty. The row with two blanks after GET
    // has an empty target and is still a candidate.
    const Case cases[] = {
        {"GET /a?x=1 HTTP/1.1", ArRequestResponse::kCandidate, true, false, "/a"},
        {"GET /a#f HTTP/1.1", ArRequestResponse::kCandidate, true, false, "/a"},
        {"GET /a%20b+c HTTP/1.0", ArRequestResponse::kCandidate, false, false, "/a b c"},
        {"GET /a%2 HTTP/1.1", ArRequestResponse::kNotCacheable, true, false, ""},
        {"GET /a%zzX HTTP/1.1", ArRequestResponse::kNotCacheable, true, false, ""},
        {"GET /a%00X HTTP/1.1", ArRequestResponse::kNotCacheable, true, false, ""},
        {"GET /a%fe HTTP/1.1", ArRequestResponse::kNotCacheable, true, false, ""},
        {"GET /%C3%A9 HTTP/1.1", ArRequestResponse::kCandidate, true, false, "/\xC3\xA9"},
        {"GET  HTTP/1.1", ArRequestResponse::kCandidate, true, false, ""},
        {"GET / http/1.1", ArRequestResponse::kCandidate, false, false, "/"},
        {"HEAD / HTTP/1.1", ArRequestResponse::kNotCacheable, false, true, ""},
        {"get / HTTP/1.1", ArRequestResponse::kNotCacheable, false, false, ""},
        {"POST /x", ArRequestResponse::kNotCacheable, false, false, ""},
    };
    for (const Case& c : cases) {
        ArRequestResponse pair;
        Parser::parseRequestLine(c.line, pair);
        EXPECT_EQ(pair.m_cacheState, c.cacheState) << c.line;
        EXPECT_EQ(pair.m_keepAlive, c.keepAlive) << c.line;
        EXPECT_EQ(pair.m_isHead, c.isHead) << c.line;
        EXPECT_EQ(utf8(pair.m_keyText), c.key) << c.line;
    }
}

TEST(ArHttpCacheTransportParser, BadStartLines)
{
    // "GET /only" is refused for its missing version, although "POST /x" passes in the table
    // above. The explicit length 16 is needed because a plain literal would end at the zero byte
    // after "GET /a".
    const std::pair<std::string, std::string> requests[] = {
        {"GET", "Bad Request-Line"},
        {"GET /only", "Bad Request-Line"},
        {std::string("GET /a\0 HTTP/1.1", 16), "Bad header line"},
        {"GET /a\r HTTP/1.1", "Bad header line"},
        {"GET /a\n HTTP/1.1", "Bad header line"},
    };
    for (const auto& [line, failure] : requests) {
        ArRequestResponse pair;
        // The lambda captures line, which is a structured binding; standard C++ allows that from
        // C++20 on.
        EXPECT_EQ(failureOf([&] { Parser::parseRequestLine(line, pair); }), failure) << line;
    }
    // The code must be three digits with a blank after it. "HTTP/1.1 200" fails for want of that
    // blank, while "HTTP/1.0 200 " with an empty reason is accepted further down.
    const std::pair<std::string, std::string> statuses[] = {
        {"HTTP/1.1", "Bad Status-Line"},          {"HTTP/1.1 200", "Bad Status-Line"},
        {"HTTP/1.1 20 OK", "Bad Status-Line"},    {"HTTP/1.1 2x0 OK", "Bad Status-Line"},
        {"HTTP/1.1 200 O\rK", "Bad header line"},
    };
    for (const auto& [line, failure] : statuses) {
        bool keepAlive = false;
        EXPECT_EQ(failureOf([&] { Parser::parseStatusLine(line, keepAlive); }), failure) << line;
    }
    // One variable serves both calls on purpose: the 1.1 line has to set it and the 1.0 line has
    // to clear it again, so the parser must write it in both cases.
    bool keepAlive = false;
    EXPECT_EQ(Parser::parseStatusLine("HTTP/1.1 304 Not Modified", keepAlive), 304);
    EXPECT_TRUE(keepAlive);
    EXPECT_EQ(Parser::parseStatusLine("HTTP/1.0 200 ", keepAlive), 200);
    EXPECT_FALSE(keepAlive);
}

TEST(ArHttpCacheTransportParser, HeaderLineRefusals)
{
    // Malformed names and stray control bytes share one text, while an empty value is reported
    // under the name of its field. The twenty-digit length exceeds the largest 64-bit value, which
    // has nineteen digits. "Transfer-Encoding: chunked" is refused here because these lines are
    // parsed as a request; in a reply the same line is accepted. The map rows fail because "/a"
    // lacks the second, comma-separated part.
    const std::pair<std::string, std::string> cases[] = {
        {"NoColon", "Bad header line"},
        {" Folded: x", "Bad header line"},
        {"\tFolded: x", "Bad header line"},
        {"Host : x", "Bad header line"},
        {": x", "Bad header line"},
        {"Bad\tName: x", "Bad header line"},
        {std::string("A: b\0c", 6), "Bad header line"},
        {"A: b\rc", "Bad header line"},
        {"A: b\nc", "Bad header line"},
        {"Transfer-Encoding: chunked", "Unsupported Transfer-Encoding"},
        {"Transfer-Encoding:", "No Transfer-Encoding value"},
        {"Content-Length:", "No Content-Length value"},
        {"Content-Length: 5abc", "Bad Content-Length"},
        {"Content-Length: -5", "Bad Content-Length"},
        {"Content-Length: 5 6", "Bad Content-Length"},
        {"Content-Length: 99999999999999999999", "Bad Content-Length"},
        {"Connection:", "No Connection value"},
        {"Cache-Control:", "No Cache-Control value"},
        {"Pragma:", "No Pragma value"},
        {"Expires:", "No Expires value"},
        {"Last-Modified:", "No Last-Modified value"},
        {"If-Modified-Since:", "No If-Modified-Since value"},
        {"X-Kestra-Cache:", "No X-Kestra-Cache value"},
        {"X-Kestra-Private-Map: /a", "Invalid X-Kestra-Private-Map value"},
        {"X-Kestra-Public-Map: /a", "Invalid X-Kestra-Public-Map value"},
    };
    for (const auto& [line, failure] : cases) {
        // A new context for each row keeps a length stored by one line from clashing with the
        // next.
        ArDataContext context;
        ArRequestResponse pair;
        EXPECT_EQ(failureOf([&] { Parser::parseHeaderLine(line, false, "sid=", nullptr, context, pair); }),
                  failure)
            << line;
    }
    // Two Content-Length lines must agree; trailing blanks do not count.
    ArDataContext context;
    ArRequestResponse pair;
    // The three calls must share context and pair. The first stores 5, the second agrees with it
    // under a lower-case name, and the third brings 6 and is refused.
    EXPECT_EQ(Parser::parseHeaderLine("Content-Length: 5 \t", false, "", nullptr, context, pair),
              Parser::LineUse::kKeep);
    EXPECT_EQ(Parser::parseHeaderLine("content-length: 5", false, "", nullptr, context, pair),
              Parser::LineUse::kKeep);
    EXPECT_EQ(
        failureOf([&] { Parser::parseHeaderLine("Content-Length: 6", false, "", nullptr, context, pair); }),
        "Bad Content-Length");
}

// A name holds token bytes only: every other byte, wherever it stands in the name, fails the
// line with the text of the other malformed lines, in a request and in a reply.
TEST(ArHttpCacheTransportParser, FieldNameBytes)
{
    // The punctuation accepted in a name besides digits and letters.
    const std::string_view token = "!#$%&'*+-.^_`|~";
    // The counter is an int because an 8-bit char cannot reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // A colon ends the name instead of belonging to it: "X:Y: v" is the field X with the value
        // "Y: v", so the expectation below would not fit.
        if (c == ':')
            continue;
        // Explicit ranges keep the answer independent of the locale, and bytes from 128 up fall
        // outside them whether char is signed or not.
        const bool isToken = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             token.find(c) != std::string_view::npos;
        // Built by appends: g++ 12 at -O3 warns falsely on a literal + std::string.
        const std::string at(1, c);
        // The byte is tried first, in the middle and last, because a parser may treat a leading
        // blank as folding and a blank before the colon as padding.
        const std::string names[] = {at + 'X', std::string("X").append(at).append("Y"), std::string("X").append(at)};
        for (const std::string& name : names) {
            for (const bool isResponse : {false, true}) {
                ArDataContext context;
                ArRequestResponse pair;
                const std::string line = name + ": v";
                // For a token byte the expected text is empty, which is how failureOf() reports
                // that nothing was thrown.
                EXPECT_EQ(failureOf([&] { Parser::parseHeaderLine(line, isResponse, "", nullptr, context, pair); }),
                          isToken ? "" : "Bad header line")
                    << "byte " << b << " in " << (isResponse ? "a reply" : "a request");
            }
        }
    }
    // A name that a lenient peer reads as Transfer-Encoding changes no framing here either.
    ArDataContext context;
    ArRequestResponse pair;
    EXPECT_EQ(failureOf([&] { Parser::parseHeaderLine("Transfer-Encoding\x1f: chunked", true, "", nullptr, context, pair); }),
              "Bad header line");
    // The throw alone would not show that the line was without effect, so the stored coding is
    // checked as well.
    EXPECT_EQ(context.m_transferCoding, ArDataContext::kNoCoding);
    EXPECT_EQ(Parser::parseHeaderLine(std::string(token) + "09azAZ: v", false, "", nullptr, context, pair),
              Parser::LineUse::kKeep);
}

TEST(ArHttpCacheTransportParser, RequestHeaderEffects)
{
    struct Case {
        std::vector<std::string> lines;
        bool keepAliveBefore;
        int32_t cacheState;
        bool keepAlive;
    };
    const Case cases[] = {
        {{"Cache-Control: no-cache"}, true, ArRequestResponse::kNotCacheable, true},
        {{"Cache-Control: max-age=0"}, true, ArRequestResponse::kNotCacheable, true},
        {{"Cache-Control: NO-CACHE"}, true, ArRequestResponse::kNotCacheable, true},
        {{"Pragma: no-cache"}, true, ArRequestResponse::kNotCacheable, true},
        {{"Cache-Control: no-cache, x"}, true, ArRequestResponse::kCandidate, true},
        {{"Pragma: no-cache "}, true, ArRequestResponse::kCandidate, true},
        {{"Connection: keep-alive"}, false, ArRequestResponse::kCandidate, true},
        {{"Connection: Close"}, true, ArRequestResponse::kCandidate, false},
        {{"Connection: Upgrade"}, false, ArRequestResponse::kCandidate, false},
        {{"Connection: Keep-Alive", "Connection: close"}, false, ArRequestResponse::kCandidate, false},
    };
    for (const Case& c : cases) {
        ArDataContext context;
        ArRequestResponse pair;
        // The pair has to start as a candidate, otherwise a line that takes this state away could
        // not be seen to do so.
        pair.m_cacheState = ArRequestResponse::kCandidate;
        pair.m_keepAlive = c.keepAliveBefore;
        for (const std::string& line : c.lines)
            Parser::parseHeaderLine(line, false, "", nullptr, context, pair);
        EXPECT_EQ(pair.m_cacheState, c.cacheState) << c.lines[0];
        EXPECT_EQ(pair.m_keepAlive, c.keepAlive) << c.lines[0];
    }

    ArDataContext context;
    ArRequestResponse pair;
    // The proxy's own header names are taken out of a request in either letter case, so a client
    // cannot pass its own values on under them. In a reply the same line is kept.
    EXPECT_EQ(Parser::parseHeaderLine("X-HttpCache: v9", false, "", nullptr, context, pair),
              Parser::LineUse::kDrop);
    EXPECT_EQ(Parser::parseHeaderLine("x-httpcache-host: evil", false, "", nullptr, context, pair),
              Parser::LineUse::kDrop);
    EXPECT_EQ(Parser::parseHeaderLine("X-HttpCache: v9", true, "", nullptr, context, pair),
              Parser::LineUse::kKeep);
    Parser::parseHeaderLine("Authorization: Basic eA==", false, "", nullptr, context, pair);
    EXPECT_TRUE(pair.m_hasAuthorization);
    Parser::parseHeaderLine("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", false, "", nullptr, context,
                            pair);
    // The date becomes seconds since the start of 1970: 9075 full days are 784080000, and 08:49:37
    // adds 31777.
    EXPECT_EQ(pair.m_ifModifiedSince.seconds(), 784111777.0);
    Parser::parseHeaderLine("Content-Length: 5", false, "", nullptr, context, pair);
    // For a request the length lands in m_requestRemaining, whereas a reply's goes to m_remaining.
    // False means that no header line has to be taken out.
    EXPECT_FALSE(Parser::finishHeaders(false, false, context, pair));
    EXPECT_EQ(pair.m_bodyMode, ArRequestResponse::kByLength);
    EXPECT_EQ(pair.m_requestRemaining, 5);
}

TEST(ArHttpCacheTransportParser, ReplyFraming)
{
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool keepAlive;
        bool bodiless;
        int32_t bodyMode;
        int64_t remaining;
        bool storable;
        // Expected result of finishHeaders(): true when the Content-Length line must go because
        // chunked framing overrides it.
        bool dropLength;
    };
    // Chunked wins over a length whichever line comes first, and two Transfer-Encoding lines count
    // as one list. Any gzip coding rules out storing, even where chunked still marks the end. With
    // neither length nor chunking the body runs until the close, which cannot tell a whole body
    // from a cut one, and it is not stored. A bodiless reply keeps its length line although
    // nothing remains to be read.
    const Case cases[] = {
        {"length", {"Content-Length: 10"}, true, false, ArRequestResponse::kByLength, 10, true, false},
        {"chunked", {"Transfer-Encoding: chunked"}, true, false, ArRequestResponse::kChunked, 0, true, false},
        {"chunked after length",
         {"Content-Length: 10", "Transfer-Encoding: Chunked"},
         true,
         false,
         ArRequestResponse::kChunked,
         0,
         true,
         true},
        {"length after chunked",
         {"Transfer-Encoding: chunked", "Content-Length: 10"},
         true,
         false,
         ArRequestResponse::kChunked,
         0,
         true,
         true},
        {"gzip then chunked",
         {"Transfer-Encoding: gzip, chunked"},
         true,
         false,
         ArRequestResponse::kChunked,
         0,
         false,
         false},
        {"two lines",
         {"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"},
         true,
         false,
         ArRequestResponse::kChunked,
         0,
         false,
         false},
        {"gzip only",
         {"Transfer-Encoding: gzip"},
         true,
         false,
         ArRequestResponse::kUntilClose,
         0,
         false,
         false},
        {"keep-alive, no length", {}, true, false, ArRequestResponse::kUntilClose, 0, false, false},
        {"close-delimited", {}, false, false, ArRequestResponse::kUntilClose, 0, false, false},
        {"bodiless with length",
         {"Content-Length: 10"},
         true,
         true,
         ArRequestResponse::kNoBody,
         0,
         true,
         false},
        {"bodiless chunked",
         {"Transfer-Encoding: chunked"},
         false,
         true,
         ArRequestResponse::kNoBody,
         0,
         true,
         false},
    };
    for (const Case& c : cases) {
        ArDataContext context;
        ArRequestResponse pair;
        pair.m_cacheState = ArRequestResponse::kCandidate;
        pair.m_keepAlive = c.keepAlive;
        for (const std::string& line : c.lines)
            Parser::parseHeaderLine(line, true, "", nullptr, context, pair);
        EXPECT_EQ(Parser::finishHeaders(true, c.bodiless, context, pair), c.dropLength) << c.name;
        EXPECT_EQ(pair.m_bodyMode, c.bodyMode) << c.name;
        EXPECT_EQ(pair.m_remaining, c.remaining) << c.name;
        EXPECT_EQ(pair.m_cacheState == ArRequestResponse::kCandidate, c.storable) << c.name;
    }
    ArDataContext context;
    ArRequestResponse pair;
    pair.m_cacheState = ArRequestResponse::kCandidate;
    pair.m_keepAlive = true;
    // The flag comes from the request. The reply itself would be storable, like the "length" row
    // above, so the authorization alone makes the difference.
    pair.m_hasAuthorization = true;
    Parser::parseHeaderLine("Content-Length: 1", true, "", nullptr, context, pair);
    Parser::finishHeaders(true, false, context, pair);
    EXPECT_EQ(pair.m_cacheState, ArRequestResponse::kNotCacheable);
}

TEST(ArHttpCacheTransportParser, ChunkSizes)
{
    // Sizes are hexadecimal in either case, and whatever follows a semicolon is ignored, as are
    // blanks before it: "10 ; x" is 16. The largest size accepted is 2^62 - 1.
    const std::pair<std::string, int64_t> good[] = {
        {"0", 0},       {"a", 10},
        {"1F", 31},     {"10;name=value", 16},
        {"10 ; x", 16}, {"3fffffffffffffff", (int64_t{1} << 62) - 1},
    };
    for (const auto& [line, size] : good)
        EXPECT_EQ(Parser::parseChunkSize(line), size) << line;
    // "4000000000000000" is 2^62, one past the limit. A blank is refused in front of the digits or
    // between them.
    for (const char* line : {"", "-1", "g", " 1", "4000000000000000", "1x", "1 2"})
        EXPECT_EQ(failureOf([&] { Parser::parseChunkSize(line); }), "Bad chunk size") << line;
}

TEST(ArHttpCacheTransportParser, SessionCookie)
{
    // The first of two sid cookies wins. A missing cookie and one with an empty value both give an
    // empty id, so the result cannot tell them apart.
    const std::pair<std::string, std::string> cases[] = {
        {"sid=abc", "abc"},
        {"a=1; sid=abc; b=2", "abc"},
        {"a=1;sid=abc", "abc"},
        {"xsid=abc; sid=def", ""},
        {"a=1", ""},
        {"sid=", ""},
        {"sid=abc;sid=def", "abc"},
    };
    for (const auto& [value, id] : cases)
        EXPECT_EQ(std::string(Parser::sessionId(value, "sid=")), id) << value;
    // A prefix that is just the equals sign names no cookie, so no id is taken even though the
    // value begins with it.
    EXPECT_EQ(std::string(Parser::sessionId("=abc", "=")), "");

    ArDataContext context;
    ArRequestResponse pair;
    Parser::parseHeaderLine("Cookie: a=1; sid=xyz", false, "sid=", nullptr, context, pair);
    EXPECT_EQ(utf8(pair.m_sessionId), "xyz");
}

TEST(ArHttpCacheTransportParser, UrlMapsFromReplies)
{
    // The maps and the key mode outlive a pair, so they are reset here and again at the end to
    // keep other tests unaffected.
    HttpCacheMapper::clearForTest();
    setKeyMode(2);
    ArDataContext context;
    ArRequestResponse pair;
    // The value is a pair "from,to": a path that begins with the first part gets its key under the
    // second.
    Parser::parseHeaderLine("X-Kestra-Public-Map: /media/,/store/7/", true, "", nullptr, context, pair);
    Parser::parseHeaderLine("X-Kestra-Cache: /store/7/x", true, "", nullptr, context, pair);
    {
        ConsoleCapture console;
        // Without a session id there is nobody to own a private map, so the line is reported but
        // does not throw.
        Parser::parseHeaderLine("X-Kestra-Private-Map: /p/,/q/", true, "", nullptr, context, pair);
        EXPECT_NE(console.text().find("######## Got private mapping without session!"), std::string::npos);
    }
    pair.m_sessionId = ArString(u"S1");
    Parser::parseHeaderLine("X-Kestra-Private-Map: /p/,/q/", true, "", nullptr, context, pair);
    // In a request the maps are forwarded and change nothing.
    Parser::parseHeaderLine("X-Kestra-Public-Map: /r/,/s/", false, "", nullptr, context, pair);

    EXPECT_EQ(utf8(pair.m_kestraKey), "/store/7/x");
    ArString key;
    // The prefix /media/ is replaced by /store/7/ and the rest, "a.flv", is kept; a public map
    // needs no session.
    ASSERT_TRUE(getRequestKey(ArString(), ArString(u"/media/a.flv"), key));
    EXPECT_EQ(utf8(key), "/store/7/a.flv");
    ASSERT_TRUE(getRequestKey(ArString(u"S1"), ArString(u"/p/z"), key));
    EXPECT_EQ(utf8(key), "/q/z");
    // The private map belongs to S1, so the same path yields no key for S2.
    EXPECT_FALSE(getRequestKey(ArString(u"S2"), ArString(u"/p/z"), key));
    EXPECT_FALSE(getRequestKey(ArString(), ArString(u"/r/z"), key));
    HttpCacheMapper::clearForTest();
    setKeyMode(0);
}

} // namespace
