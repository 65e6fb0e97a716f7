// The server side of the caching transport: replies from the upstream, relayed in request
// order and stored when they may be.
#include "server/httpcache/ArHttpCacheTransportCore.h"

#include "server/httpcache/ArHttpCacheTransportParser.h"
#include "server/httpcache/ArTunnelFailure.h"
#include "server/httpcache/HttpCacheKey.h"
#include "util/thread/ScopedMutexLock.h"

#include <cstring>

namespace {

using Parser = ArHttpCacheTransportParser;

std::string_view textOf(const ArBuffer& line)
{
    return {reinterpret_cast<const char*>(line.beginPtr()), line.length()};
}

bool isInterim(int32_t status)
{
    return status >= 100 && status < 200 && status != 101;
}

} // namespace

void ArHttpCacheTransportCore::onServerData(const ArBuffer& data)
{
    ScopedMutexLock lock(&m_mutex);
    trace(u"[HttpCacheTransport %5d:%08x] onServerData    nbytes=%d, closing=%d, state=%d\n", data.length(),
          0, m_server.m_state);
    if (m_failed || m_closing)
        return;
    m_server.m_lines.append(data);
    try {
        while (!m_failed && !m_closing && stepServer()) {
        }
    } catch (const ArTunnelReadError&) {
        failServer();
    }
}

// One step of the reply state machine; false when it needs more bytes. Steps that need none
// (an empty body, the end of a reply) run at once, so a reply whose last byte ends a read
// completes on that read.
bool ArHttpCacheTransportCore::stepServer()
{
    switch (m_server.m_state) {
    case 1:
        return readStatusLine();
    case 2:
        return readResponseHeaders();
    case 3:
        return readChunkSize();
    case 4:
        return readChunkEnd();
    case 5:
        return readTrailers();
    case 6:
        return readServerBody();
    default:
        completeResponse();
        return true;
    }
}

bool ArHttpCacheTransportCore::readStatusLine()
{
    if (m_server.m_lines.isEmpty())
        return false;
    if (!m_server.m_pair) {
        // A stored reply at the front means no forwarded request waits for these bytes.
        if (m_responseQ.empty() || m_responseQ.front()->m_cacheState == ArRequestResponse::kFromCache)
            AR_TUNNEL_FAILURE("m_responseQ is empty");
        ArRequestResponse& pair = *m_responseQ.front();
        pair.m_relaying = true;
        pair.m_bodyMode = ArRequestResponse::kNoBody;
        pair.m_keepAlive = false;
        pair.m_remaining = 0;
        m_server.m_pair = m_responseQ.front();
        m_server.resetBlockFacts();
        resetHeader(m_server, nullptr);
    }
    ArBuffer line;
    if (nextLine(m_server, line) != ArBufferList::kLine)
        return false;
    if (line.isEmpty())
        return true; // a stray empty line before a reply
    bool keepAlive = false;
    m_server.m_status = Parser::parseStatusLine(textOf(line), keepAlive);
    m_interim = isInterim(m_server.m_status);
    if (m_interim) {
        m_scratch.m_keepAlive = keepAlive;
        m_scratch.m_cacheState = ArRequestResponse::kNotCacheable;
    } else {
        ArRequestResponse& pair = *m_server.m_pair;
        pair.m_keepAlive = keepAlive;
        if (m_server.m_status != 200)
            pair.m_cacheState = ArRequestResponse::kNotCacheable;
    }
    appendLine(m_server, line, proxyLinesLength());
    m_server.m_state = 2;
    return true;
}

bool ArHttpCacheTransportCore::readResponseHeaders()
{
    ArRequestResponse& pair = *m_server.m_pair;
    ArRequestResponse& target = m_interim ? m_scratch : pair;
    for (;;) {
        ArBuffer line;
        if (nextLine(m_server, line) != ArBufferList::kLine)
            return false;
        if (line.isEmpty())
            break;
        if (Parser::parseHeaderLine(textOf(line), true, std::string_view(m_cookiePrefix.c_str()), this,
                                    m_server, target) == Parser::LineUse::kContentLength) {
            m_server.m_contentLengthAt = m_server.m_header.end();
            m_server.m_contentLengthSize = line.length() + 2;
        }
        appendLine(m_server, line, proxyLinesLength());
    }
    const int32_t status = m_server.m_status;
    const bool bodiless = m_interim || pair.m_isHead || status == 101 || status == 204 || status == 304;
    if (Parser::finishHeaders(true, bodiless, m_server, target)) {
        // Transfer-Encoding wins: the length line must not reach the client.
        ArBuffer& header = m_server.m_header;
        uint8_t* at = header.data() + m_server.m_contentLengthAt;
        const uint32_t size = m_server.m_contentLengthSize;
        std::memmove(at, at + size, header.end() - m_server.m_contentLengthAt - size);
        header.setEnd(header.end() - size);
    }
    endBlock(m_server, true);

    if (m_interim) {
        // An interim reply is relayed; the final one follows for the same pair.
        ArBuffer block;
        resetHeader(m_server, &block);
        m_server.resetBlockFacts();
        m_link.writeToClient(block, true);
        m_interim = false;
        m_server.m_state = 1;
        return true;
    }

    resetHeader(m_server, &pair.m_header);
    if (pair.m_cacheState == ArRequestResponse::kCandidate) {
        pair.m_cacheState = ArRequestResponse::kNotCacheable;
        ArString key;
        if (getResponseKey(pair.m_keyText, pair.m_kestraKey, key)) {
            ArBuffer stored = pair.m_header;
            ArHttpCacheEntry::filterHeaderForCache(
                stored, m_protocol != nullptr ? m_protocol->largeMemoryPool() : nullptr);
            pair.m_entry = ArHttpCacheEntry::create(key, stored);
            if (pair.m_entry)
                pair.m_cacheState = ArRequestResponse::kStoring;
        }
    }
    m_link.writeToClient(pair.m_header, true);
    if (status == 101) {
        // The connection now speaks another protocol this proxy does not relay.
        m_closing = true;
        m_server.m_lines.clear();
        m_link.closeClientWhenDrained();
        return false;
    }
    if (pair.m_bodyMode == ArRequestResponse::kUntilClose) {
        // The rest of the upstream connection is this body, and its end closes the client
        // too: a request behind it could never get its own reply.
        stopClient();
    }
    m_server.m_state = pair.m_bodyMode == ArRequestResponse::kChunked ? 3 : 6;
    return true;
}

bool ArHttpCacheTransportCore::readChunkSize()
{
    ArBuffer line;
    if (nextLine(m_server, line) != ArBufferList::kLine)
        return false;
    ArRequestResponse& pair = *m_server.m_pair;
    pair.m_remaining = Parser::parseChunkSize(textOf(line));
    appendLine(m_server, line, 0);
    relayServerBlock();
    if (pair.m_remaining == 0) {
        m_server.resetBlockFacts();
        m_server.m_state = 5;
    } else {
        m_server.m_state = 6;
    }
    return true;
}

bool ArHttpCacheTransportCore::readServerBody()
{
    ArRequestResponse& pair = *m_server.m_pair;
    const bool untilClose = pair.m_bodyMode == ArRequestResponse::kUntilClose;
    while (!m_server.m_lines.isEmpty()) {
        const int64_t limit = untilClose ? m_server.m_lines.byteCount() : pair.m_remaining;
        if (limit < 1)
            break;
        ArBuffer view;
        const int64_t n = m_server.m_lines.readBytes(view, limit);
        trace(u"[HttpCacheTransport %5d:%08x] processServerData read=%lld/%lld\n", static_cast<long long>(n),
              static_cast<long long>(limit));
        // A failed write marks the entry failed, so it is relayed to the end but not committed.
        if (pair.m_entry)
            pair.m_entry->write(view);
        m_link.writeToClient(view, true);
        if (!untilClose)
            pair.m_remaining -= n;
    }
    if (untilClose || pair.m_remaining > 0)
        return false;
    m_server.m_state = pair.m_bodyMode == ArRequestResponse::kChunked ? 4 : 7;
    return true;
}

bool ArHttpCacheTransportCore::readChunkEnd()
{
    ArBuffer line;
    if (nextLine(m_server, line) != ArBufferList::kLine)
        return false;
    if (!line.isEmpty())
        AR_TUNNEL_FAILURE("Chunk-End: unespected data");
    appendHeader(m_server, "\r\n", 2, 0);
    relayServerBlock();
    m_server.m_state = 3;
    return true;
}

bool ArHttpCacheTransportCore::readTrailers()
{
    for (;;) {
        ArBuffer line;
        if (nextLine(m_server, line) != ArBufferList::kLine)
            return false;
        if (line.isEmpty())
            break;
        // Trailer lines keep the header rules but change nothing in the pair.
        ArDataContext& facts = m_server;
        const int64_t length = facts.m_contentLength;
        Parser::parseHeaderLine(textOf(line), true, {}, this, facts, m_scratch);
        facts.m_contentLength = length;
        appendLine(m_server, line, 2);
    }
    appendHeader(m_server, "\r\n", 2, 0);
    relayServerBlock();
    m_server.m_state = 7;
    return true;
}

void ArHttpCacheTransportCore::relayServerBlock()
{
    ArBuffer view;
    resetHeader(m_server, &view);
    m_link.writeToClient(view, true);
}

void ArHttpCacheTransportCore::completeResponse()
{
    ArRequestResponsePtr pair = m_server.m_pair;
    m_server.m_pair.reset();
    m_server.m_state = 1;
    if (!m_responseQ.empty() && m_responseQ.front().get() == pair.get())
        m_responseQ.pop_front();
    pair->m_relaying = false;
    if (pair->m_entry) {
        pair->m_entry->close();
        pair->m_entry->commit();
        pair->m_entry.reset();
    }
    if (!m_responseQ.empty())
        startFrontCachedReply();
    else if (m_closeAfterQueue)
        closeAfterQueue();
}
