// The client side of the caching transport, and the helpers both sides share.
#include "server/httpcache/ArHttpCacheTransportCore.h"

#include "server/httpcache/ArHttpCacheTransportParser.h"
#include "server/httpcache/ArTunnelFailure.h"
#include "server/httpcache/HttpCacheKey.h"
#include "util/core/ArLocale.h"
#include "util/core/ArTime.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

using Parser = ArHttpCacheTransportParser;

constexpr std::string_view kProxyLine = "X-HttpCache: v1.0\r\n";
constexpr uint32_t kBlockSize = ArDataContext::kHeaderBlockSize;
// The most of a stored body one write completion queues when it goes out from the file.
constexpr int64_t kFileRangeBytes = 256 * 1024;

// Printable ASCII and tabs: bytes that read back unchanged from the wide form.
bool isPlainAscii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0')
            return false;
    }
    return true;
}

std::string_view textOf(const ArBuffer& line)
{
    return {reinterpret_cast<const char*>(line.beginPtr()), line.length()};
}

// The HTTP date of this second, formatted once a second on each thread in the "C" locale (as
// ArTime::format does, without wide texts); empty when the clock cannot be read.
std::string_view httpDateNow()
{
    thread_local double second = -1;
    thread_local char text[64];
    thread_local size_t length = 0;
    const ArTime now = ArTime::now();
    const double whole = std::floor(now.seconds());
    if (whole != second) {
        tm fields;
        length = now.utcFields(fields) ? strftime_l(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields,
                                                    ArLocale::c())
                                       : 0;
        second = whole;
    }
    return {text, length};
}

} // namespace

ArHttpCacheTransportCore::Link::~Link() = default;

ArHttpCacheTransportCore::ArHttpCacheTransportCore(Link& link, IHttpCacheProtocolSide* protocol,
                                                   const ArString& hostName, const ArString& sessionCookie)
    : m_link(link), m_protocol(protocol), m_mutex(true),
      m_cookiePrefix(sessionCookie.isEmpty() ? ArStringA() : (sessionCookie + u"=").toUTF8()),
      m_hostLine((ArString(u"X-HttpCache-Host: ") + hostName + u"\r\n").toUTF8())
{
}

ArHttpCacheTransportCore::~ArHttpCacheTransportCore() = default;

uint32_t ArHttpCacheTransportCore::proxyLinesLength() const
{
    return static_cast<uint32_t>(m_hostLine.length()) + static_cast<uint32_t>(kProxyLine.size()) + 2;
}

size_t ArHttpCacheTransportCore::queuedPairs()
{
    ScopedMutexLock lock(&m_mutex);
    return m_responseQ.size();
}

bool ArHttpCacheTransportCore::isClientHeld()
{
    ScopedMutexLock lock(&m_mutex);
    return m_clientHeld;
}

bool ArHttpCacheTransportCore::hasFailed()
{
    ScopedMutexLock lock(&m_mutex);
    return m_failed || (m_clientStopped && m_closeAfterQueue);
}

// ---- shared ----

void ArHttpCacheTransportCore::resetHeader(ArDataContext& context, ArBuffer* out)
{
    if (out != nullptr)
        *out = context.m_header;
    const ArMemoryPtr block(kBlockSize, m_protocol != nullptr ? m_protocol->largeMemoryPool() : nullptr);
    context.m_header.attach(block.get(), 0, 0);
}

void ArHttpCacheTransportCore::appendHeader(ArDataContext& context, const void* data, size_t length,
                                            uint32_t reserve)
{
    ArBuffer& header = context.m_header;
    if (length + reserve > header.freeSpace())
        AR_TUNNEL_FAILURE("Header too long");
    std::memcpy(header.endPtr(), data, length);
    header.addEnd(static_cast<uint32_t>(length));
}

void ArHttpCacheTransportCore::appendLine(ArDataContext& context, const ArBuffer& line, uint32_t reserve)
{
    appendHeader(context, line.beginPtr(), line.length(), reserve + 2);
    appendHeader(context, "\r\n", 2, reserve);
}

void ArHttpCacheTransportCore::endBlock(ArDataContext& context, bool proxyLines)
{
    if (proxyLines) {
        appendHeader(context, m_hostLine.c_str(), static_cast<size_t>(m_hostLine.length()), 0);
        appendHeader(context, kProxyLine.data(), kProxyLine.size(), 0);
    }
    appendHeader(context, "\r\n", 2, 0);
}

int32_t ArHttpCacheTransportCore::nextLine(ArDataContext& context, ArBuffer& line)
{
    const int32_t result = context.m_lines.readLine(line, true);
    if (result == ArBufferList::kLineTooLong)
        AR_TUNNEL_FAILURE("Line too long");
    // A bare LF or CR is a line end to some peers and text to others: refused at once.
    if (result == ArBufferList::kBadLineEnd)
        AR_TUNNEL_FAILURE("Bad line end");
    if (result == ArBufferList::kLine) {
        if (line.isEmpty())
            trace(u"[HttpCacheTransport %5d:%08x] nextHeaderLine  <empty line>\n");
        else
            trace(u"[HttpCacheTransport %5d:%08x] nextHeaderLine  %s\n",
                  reinterpret_cast<const char*>(line.beginPtr()));
    }
    return result;
}

void ArHttpCacheTransportCore::failServer()
{
    m_failed = true;
    m_client.m_lines.clear();
    m_server.m_lines.clear();
    m_client.m_pair.reset();
    m_server.m_pair.reset();
    // The reply in progress and every pair behind it get nothing more; a stored reply that
    // has begun would reach the client cut short, so it goes on and its end closes.
    const bool streaming = !m_responseQ.empty() &&
                           m_responseQ.front()->m_cacheState == ArRequestResponse::kFromCache &&
                           m_responseQ.front()->m_cachedStarted;
    m_responseQ.erase(streaming ? m_responseQ.begin() + 1 : m_responseQ.begin(), m_responseQ.end());
    closeAfterQueue();
}

void ArHttpCacheTransportCore::stopClient()
{
    m_clientStopped = true;
    m_client.m_lines.clear();
    m_client.m_pair.reset();
}

void ArHttpCacheTransportCore::closeAfterQueue()
{
    m_closeAfterQueue = true;
    if (!m_responseQ.empty() || m_closing)
        return;
    m_closing = true;
    m_client.m_lines.clear();
    m_link.closeClientWhenDrained();
}

void ArHttpCacheTransportCore::shutdown()
{
    ScopedMutexLock lock(&m_mutex);
    m_failed = true;
    m_responseQ.clear();
    m_client.m_pair.reset();
    m_server.m_pair.reset();
    m_client.m_lines.clear();
    m_server.m_lines.clear();
}

// ---- client side ----

void ArHttpCacheTransportCore::onClientData(const ArBuffer& data)
{
    ScopedMutexLock lock(&m_mutex);
    trace(u"[HttpCacheTransport %5d:%08x] onClientData    nbytes=%d\n", data.length());
    // Bytes behind a failure or a close are never parsed, so they are not kept either.
    if (m_failed || m_clientStopped || m_closing || m_link.clientConnectionId() == 0)
        return;
    m_client.m_lines.append(data);
    runClient();
}

void ArHttpCacheTransportCore::runClient()
{
    try {
        while (!m_failed && !m_clientStopped && !m_clientHeld && !m_closing && stepClient()) {
        }
    } catch (const ArTunnelReadError&) {
        // The requests before the failed one were forwarded whole: their replies still go
        // out, and the connection closes after the last of them.
        stopClient();
        closeAfterQueue();
    }
}

// One step of the client state machine; false when it needs more bytes.
bool ArHttpCacheTransportCore::stepClient()
{
    switch (m_client.m_state) {
    case 1:
        return readRequestLine();
    case 2:
        return readRequestHeaders();
    default:
        return readRequestBody();
    }
}

bool ArHttpCacheTransportCore::readRequestLine()
{
    if (m_client.m_lines.isEmpty())
        return false;
    if (!m_client.m_pair) {
        m_client.m_pair = ArRequestResponsePtr(new ArRequestResponse());
        m_client.resetBlockFacts();
        resetHeader(m_client, nullptr);
    }
    ArBuffer line;
    if (nextLine(m_client, line) != ArBufferList::kLine)
        return false;
    if (line.isEmpty())
        return true; // a stray empty line between requests
    Parser::parseRequestLine(textOf(line), *m_client.m_pair);
    appendLine(m_client, line, proxyLinesLength());
    m_client.m_state = 2;
    return true;
}

bool ArHttpCacheTransportCore::readRequestHeaders()
{
    ArRequestResponse& pair = *m_client.m_pair;
    for (;;) {
        ArBuffer line;
        if (nextLine(m_client, line) != ArBufferList::kLine)
            return false;
        if (line.isEmpty())
            break;
        if (Parser::parseHeaderLine(textOf(line), false, std::string_view(m_cookiePrefix.c_str()), this,
                                    m_client, pair) != Parser::LineUse::kDrop)
            appendLine(m_client, line, proxyLinesLength());
    }
    Parser::finishHeaders(false, false, m_client, pair);
    endBlock(m_client, true);
    if (m_link.clientConnectionId() == 0)
        AR_TUNNEL_FAILURE("No handle");

    if (pair.m_cacheState == ArRequestResponse::kCandidate) {
        pair.m_cacheState = ArRequestResponse::kNotCacheable;
        ArString mappedKey;
        if (const ArString* key = requestKeyOf(pair.m_sessionId, pair.m_keyText, mappedKey)) {
            const ArMemoryPtr block(kBlockSize,
                                    m_protocol != nullptr ? m_protocol->largeMemoryPool() : nullptr);
            ArHttpCacheEntryPtr entry = ArHttpCacheEntry::open(*key, block);
            if (entry) {
                trace(u"[HttpCacheTransport %5d:%08x] cached entry      size=%lld\n",
                      static_cast<long long>(entry->bodySize()));
                pair.m_entry = entry;
                pair.m_cacheState = ArRequestResponse::kFromCache;
            }
        }
        // A miss may still be stored when its reply allows it.
        if (!pair.m_entry)
            pair.m_cacheState = ArRequestResponse::kCandidate;
    }
    resetHeader(m_client, &pair.m_header);
    if (!pair.m_entry) {
        if (!m_link.connectUpstream())
            AR_TUNNEL_FAILURE("Cannot connect to server");
        m_responseQ.push_back(m_client.m_pair);
        m_link.writeToUpstream(pair.m_header);
    }
    m_client.m_state = 6;
    return true;
}

bool ArHttpCacheTransportCore::readRequestBody()
{
    ArRequestResponse& pair = *m_client.m_pair;
    if (m_link.clientConnectionId() == 0)
        AR_TUNNEL_FAILURE("No handle");
    if (pair.m_entry && !m_client.m_lines.isEmpty())
        AR_TUNNEL_FAILURE("Request data for cached request");
    while (!m_client.m_lines.isEmpty() && pair.m_requestRemaining > 0) {
        ArBuffer view;
        const int64_t n = m_client.m_lines.readBytes(view, pair.m_requestRemaining);
        trace(u"[HttpCacheTransport %5d:%08x] processClientData read=%lld/%lld\n", static_cast<long long>(n),
              static_cast<long long>(pair.m_requestRemaining));
        m_link.writeToUpstream(view);
        pair.m_requestRemaining -= n;
    }
    if (pair.m_requestRemaining > 0)
        return false;
    completeRequest();
    return true;
}

void ArHttpCacheTransportCore::completeRequest()
{
    ArRequestResponsePtr pair = m_client.m_pair;
    m_client.m_pair.reset();
    m_client.m_state = 1;
    if (!pair->m_entry)
        return;
    parseCachedHeader(*pair);
    // Nothing more is parsed until this stored reply is done, so it stays the last pair.
    m_responseQ.push_back(pair);
    m_clientHeld = true;
    m_link.pauseClientReads();
    if (m_responseQ.size() == 1)
        startFrontCachedReply();
}

void ArHttpCacheTransportCore::parseCachedHeader(ArRequestResponse& pair)
{
    ArHttpCacheEntry& entry = *pair.m_entry;
    const ArBuffer& header = entry.header();
    pair.m_storedContentType = {};
    const char* at = reinterpret_cast<const char*>(header.beginPtr());
    const char* const end = at + header.length();
    while (at < end) {
        const char* cr = static_cast<const char*>(std::memchr(at, '\r', static_cast<size_t>(end - at)));
        if (cr == nullptr)
            AR_TUNNEL_FAILURE("Header not terminated");
        const std::string_view line(at, static_cast<size_t>(cr - at));
        at = cr + 1;
        if (at < end && *at == '\n')
            ++at;
        if (line.empty())
            break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // The stored date is compared only with a request's If-Modified-Since.
        if (pair.m_ifModifiedSince.seconds() != 0 && Parser::sameNoCase(name, "Last-Modified")) {
            char text[1024];
            const size_t n = std::min<size_t>(value.size(), sizeof text - 1);
            std::memcpy(text, value.data(), n);
            text[n] = '\0';
            entry.setLastModified(ArTime(ArTime::parseHttpDate(text)));
        } else if (Parser::sameNoCase(name, "Content-Type")) {
            // Plain ASCII goes out as it is stored; anything else takes the wide form, which
            // decides how odd bytes are written.
            if (isPlainAscii(value)) {
                pair.m_storedContentType = value;
                entry.setContentType(ArString());
            } else {
                pair.m_storedContentType = {};
                entry.setContentType(ArString(value.data(), static_cast<int64_t>(value.size())));
            }
        }
    }
}

void ArHttpCacheTransportCore::startFrontCachedReply()
{
    ArRequestResponsePtr pair = m_responseQ.front();
    if (pair->m_cacheState != ArRequestResponse::kFromCache || pair->m_cachedStarted)
        return;
    pair->m_cachedStarted = true;
    if (sendCachedReply(*pair))
        return;
    pair->m_entry->close();
    pair->m_entry.reset();
    pair->m_cacheState = ArRequestResponse::kNotCacheable;
    trace(u"[HttpCacheTransport %5d:%08x] NOT MODIFIED\n");
    finishCachedPair(!pair->m_keepAlive);
}

bool ArHttpCacheTransportCore::sendCachedReply(ArRequestResponse& pair)
{
    ArHttpCacheEntry& entry = *pair.m_entry;
    const ArMemoryPtr block(kBlockSize, m_protocol != nullptr ? m_protocol->largeMemoryPool() : nullptr);
    ArGatherBuffer gather(ArSegmentsPtr(24, m_protocol != nullptr ? m_protocol->segmentsPool() : nullptr));
    char* text = reinterpret_cast<char*>(block->data());
    size_t n = 0;
    const bool notModified = pair.m_ifModifiedSince.seconds() != 0 &&
                             pair.m_ifModifiedSince.seconds() == entry.lastModified().seconds();
    // The block is far larger than the fixed lines; the content type comes from a stored line,
    // which fits a 4096-byte block too, so every snprintf below is bounded by the block.
    auto add = [&](const char* format, const char* value) {
        const int written = std::snprintf(text + n, kBlockSize - n, format, value);
        if (written > 0)
            n = std::min<size_t>(kBlockSize - 1, n + static_cast<size_t>(written));
    };
    // As add("%s", ...) of bytes that hold no NUL, without making a C text of them.
    auto addBytes = [&](std::string_view bytes) {
        const size_t count = std::min(bytes.size(), kBlockSize - 1 - n);
        std::memcpy(text + n, bytes.data(), count);
        n += count;
    };
    if (notModified) {
        add("%s", "HTTP/1.1 304 Not Modified\r\nServer: HttpCache/1.0\r\n");
        if (!pair.m_storedContentType.empty()) {
            add("%s", "Content-Type: ");
            addBytes(pair.m_storedContentType);
            add("%s", "\r\n");
        } else if (!entry.contentType().isEmpty()) {
            add("Content-Type: %s\r\n", entry.contentType().toUTF8().c_str());
        }
    } else {
        gather.appendMemory(entry.header());
        const int written = std::snprintf(text + n, kBlockSize - n, "Content-Length: %lld\r\n",
                                          static_cast<long long>(entry.bodySize()));
        if (written > 0)
            n = std::min<size_t>(kBlockSize - 1, n + static_cast<size_t>(written));
    }
    addBytes("Date: ");
    addBytes(httpDateNow());
    addBytes(pair.m_keepAlive ? "\r\nConnection: Keep-Alive\r\n" : "\r\nConnection: Close\r\n");
    addBytes(kProxyLine);
    addBytes("\r\n");
    gather.appendMemory(ArBuffer(block.get(), 0, static_cast<uint32_t>(n)));
    if (notModified) {
        m_link.writeGatherToClient(gather);
        return false;
    }
    // The header block leaves with the first range of the body.
    pair.m_remaining = entry.bodySize();
    pair.m_bodyOffset = 0;
    ArFileRange range = nextBodyRange(pair);
    m_link.writeFileToClient(gather, range);
    return true;
}

ArFileRange ArHttpCacheTransportCore::nextBodyRange(ArRequestResponse& pair)
{
    ArFileRange range;
    ArHttpCacheEntry& entry = *pair.m_entry;
    const int64_t limit =
        m_link.canSendFileToClient() ? kFileRangeBytes : int64_t{DzBufferedTransport::kReadRangeBytes};
    const int64_t length = std::min(pair.m_remaining, limit);
    if (length <= 0 || entry.bodyDescriptor() < 0)
        return range;
    range.m_owner = ArObjectPtr(pair.m_entry.get());
    range.m_fd = entry.bodyDescriptor();
    range.m_offset = pair.m_bodyOffset;
    range.m_length = static_cast<uint32_t>(length);
    pair.m_rangeOut = true;
    return range;
}

void ArHttpCacheTransportCore::onClientWriteComplete(unsigned bytes)
{
    ScopedMutexLock lock(&m_mutex);
    const DzBufferedTransport::FileRangeOutcome outcome = m_link.clientFileOutcome(bytes);
    if (m_responseQ.empty() || m_responseQ.front()->m_cacheState != ArRequestResponse::kFromCache ||
        !m_responseQ.front()->m_cachedStarted) {
        trace(u"[HttpCacheTransport %5d:%08x] onWriteToClientComplete (from server) nbytes=%d\n", bytes);
        return;
    }
    ArRequestResponse& pair = *m_responseQ.front();
    if (outcome.carried && pair.m_rangeOut) {
        pair.m_remaining -= std::min<int64_t>(pair.m_remaining, outcome.fileBytes);
        pair.m_bodyOffset += outcome.fileBytes;
        if (outcome.finished)
            pair.m_rangeOut = false;
    }
    // A write ahead of the range (or one part of it) completed: the range is still to come.
    if (pair.m_rangeOut) {
        trace(u"[HttpCacheTransport %5d:%08x] onWriteToClientComplete (from CACHE) nbytes=%d/next=%lld\n", bytes,
              0LL);
        return;
    }
    if (!outcome.shortRange && pair.m_remaining > 0) {
        ArFileRange range = nextBodyRange(pair);
        const long long next = range.m_length;
        if (next > 0) {
            ArGatherBuffer none;
            m_link.writeFileToClient(none, range);
        }
        trace(u"[HttpCacheTransport %5d:%08x] onWriteToClientComplete (from CACHE) nbytes=%d/next=%lld\n", bytes,
              next);
        if (next > 0)
            return;
    } else {
        trace(u"[HttpCacheTransport %5d:%08x] onWriteToClientComplete (from CACHE) nbytes=%d/next=%lld\n", bytes,
              0LL);
    }
    // An end of file or a read error before the announced size leaves the client a reply it
    // cannot frame, so the connection ends after what was sent.
    const bool shortBody = pair.m_remaining > 0;
    pair.m_entry->close();
    pair.m_entry.reset();
    finishCachedPair(shortBody || !pair.m_keepAlive);
}

void ArHttpCacheTransportCore::finishCachedPair(bool closeAfter)
{
    m_responseQ.pop_front();
    m_clientHeld = false;
    if (closeAfter || m_closeAfterQueue) {
        closeAfterQueue();
        return;
    }
    m_link.resumeClientReads();
    runClient();
}
