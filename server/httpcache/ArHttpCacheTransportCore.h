// ArHttpCacheTransportCore: the caching HTTP proxy logic of one client connection, apart from
// the transport that carries its bytes.
//
// The client side parses the pipelined requests of the client, answers cacheable ones that
// have an entry from the cache folder (the full reply or 304) and forwards the others over
// one upstream connection; the server side parses the upstream's replies, relays them to the
// client with their framing and stores the cacheable 200s de-chunked. The transport passes
// every received block and every client write completion in, and gives the core its ways
// out through Link.
//
// A stored body never passes through a user-space block where the client connection can send
// a file: each write completion queues its next range (up to 256 KiB), the first one behind
// the header block; elsewhere the buffered transport reads each range into pooled blocks.
//
// Replies leave in request order: a pair stays in the response queue until its reply is
// complete; a stored reply starts only when its pair is at the front (otherwise when the pair
// before it completes), and while a stored reply waits or streams the client side parses
// nothing more (client reads pause), so at most one such pair is queued, at the back.
//
// Locking: one re-entrant mutex guards everything here; the client side and the server side
// run under it, and Link's operations are called while it is held, so it comes before the
// buffered transports' own locks.
//
// A failure never cuts what was already accepted for the client: the failed message and
// everything behind it get nothing more, and the client connection closes once its output has
// been written. A bad request stops the client side only: the replies to the requests before
// it are still relayed, and the close follows the last of them. A bad reply stops both sides;
// a stored reply already going out is sent to its end first.
#pragma once

#include "server/common/DzBufferedTransport.h"
#include "server/httpcache/ArDataContext.h"
#include "server/httpcache/ArRequestResponse.h"
#include "server/httpcache/IHttpCacheProtocolSide.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArStrUtil.h"
#include "util/core/ArStringA.h"
#include "util/net/ArFileRange.h"
#include "util/net/ArGatherBuffer.h"
#include "util/platform/ArThreadId.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <cstdint>
#include <deque>
#include <string_view>

class ArHttpCacheTransportCore {
public:
    // The connection's ways out; implemented by the transport. Called under the core's mutex.
    class Link {
    public:
        virtual ~Link();
        // The client connection's id; 0 once it is gone.
        virtual unsigned clientConnectionId() = 0;
        // Buffered writes to the client; `fromUpstream` names the upstream transport as the
        // producer, whose reads pause while the client's output is above its high-water mark.
        virtual void writeToClient(const ArBuffer& data, bool fromUpstream) = 0;
        virtual void writeGatherToClient(ArGatherBuffer& data) = 0;
        // Whether a stored body may go to the client straight from its file.
        virtual bool canSendFileToClient() = 0;
        // The pieces, then the bytes of `range` (both taken over), as the next client output.
        virtual void writeFileToClient(ArGatherBuffer& pieces, ArFileRange& range) = 0;
        // What the client write that completed with `bytes` carried of a range; once.
        virtual DzBufferedTransport::FileRangeOutcome clientFileOutcome(unsigned bytes) = 0;
        // Opens the upstream connection unless there is one; false when none can be had.
        virtual bool connectUpstream() = 0;
        // A buffered write to the upstream, with the client's transport as the producer.
        virtual void writeToUpstream(const ArBuffer& data) = 0;
        // Closes the client connection once its output is written.
        virtual void closeClientWhenDrained() = 0;
        virtual void pauseClientReads() = 0;
        virtual void resumeClientReads() = 0;
    };

    // `hostName` goes into the proxy line of forwarded and relayed header blocks;
    // `sessionCookie` (may be empty) names the session cookie. Throws std::bad_alloc.
    ArHttpCacheTransportCore(Link& link, IHttpCacheProtocolSide* protocol, const ArString& hostName,
                             const ArString& sessionCookie);
    ~ArHttpCacheTransportCore();

    ArHttpCacheTransportCore(const ArHttpCacheTransportCore&) = delete;
    ArHttpCacheTransportCore& operator=(const ArHttpCacheTransportCore&) = delete;

    // ---- Client side (ArHttpCacheTransportClient.cpp) ----

    // A read of the client connection: the view of the received bytes (a fresh block per
    // read, never written again by the engine).
    void onClientData(const ArBuffer& data);
    // A write to the client completed: queues the next range of a stored body.
    void onClientWriteComplete(unsigned bytes);
    // The client connection is gone: drops every pair, entry and held byte.
    void shutdown();

    // ---- Server side (ArHttpCacheTransportServer.cpp) ----

    // A read of the upstream connection.
    void onServerData(const ArBuffer& data);

    // ---- State, for the transport and tests ----

    // Pairs waiting for or receiving their reply.
    size_t queuedPairs();
    // Whether the client side stopped parsing behind a stored reply.
    bool isClientHeld();
    // Whether a failure ended the parsing (the connection closes after what it was sent).
    bool hasFailed();
    ArThreadOnlyMutex& mutex() { return m_mutex; }

    // Length of the two proxy lines and the empty line closing a forwarded block.
    uint32_t proxyLinesLength() const;

private:
    // Shared by both sides.
    // A console trace: the format's first two conversions take the thread id and the low 32
    // bits of the core's address.
    template <class... A> void trace(const char16_t* format, const A&... args) const
    {
        if (ArStrUtil::consoleOutput())
            ArStrUtil::wprintf(format, arCurrentThreadId(),
                               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)), args...);
    }
    void resetHeader(ArDataContext& context, ArBuffer* out);
    void appendHeader(ArDataContext& context, const void* data, size_t length, uint32_t reserve);
    void appendLine(ArDataContext& context, const ArBuffer& line, uint32_t reserve);
    void endBlock(ArDataContext& context, bool proxyLines);
    int32_t nextLine(ArDataContext& context, ArBuffer& line);
    // After a failure text of the server side: stops both sides and drops every pair but a
    // stored reply already going out; the client closes when drained (after that reply).
    void failServer();
    // The client side parses nothing more; what it holds is dropped.
    void stopClient();
    // The client closes once the response queue is empty and its output drained; at once
    // when the queue is empty now.
    void closeAfterQueue();

    // Client side.
    void runClient();
    bool stepClient();
    bool readRequestLine();
    bool readRequestHeaders();
    bool readRequestBody();
    void completeRequest();
    void parseCachedHeader(ArRequestResponse& pair);
    bool sendCachedReply(ArRequestResponse& pair);
    // Under the mutex: the front pair is a stored reply not yet started: starts it.
    void startFrontCachedReply();
    // The next range of the pair's stored body, at most the per-completion limit (256 KiB
    // sent from the file, 64 KiB read into blocks where the file cannot be sent); the pair's
    // range is then out. Empty when nothing is left.
    ArFileRange nextBodyRange(ArRequestResponse& pair);
    // A stored reply is done: the front pair leaves; the client side resumes or closes.
    void finishCachedPair(bool closeAfter);

    // Server side.
    bool stepServer();
    bool readStatusLine();
    bool readResponseHeaders();
    bool readChunkSize();
    bool readServerBody();
    bool readChunkEnd();
    bool readTrailers();
    // The server header block gathered so far goes to the client; a fresh block takes its place.
    void relayServerBlock();
    void completeResponse();

    Link& m_link;
    IHttpCacheProtocolSide* m_protocol;
    ArDataContext m_client;
    ArDataContext m_server;
    std::deque<ArRequestResponsePtr> m_responseQ;
    ArThreadOnlyMutex m_mutex;
    ArStringA m_cookiePrefix;
    ArStringA m_hostLine;
    // Effects of an interim reply's lines land here, so they change nothing in the pair.
    ArRequestResponse m_scratch;
    bool m_clientHeld = false;
    bool m_failed = false;
    bool m_clientStopped = false;
    bool m_closeAfterQueue = false;
    bool m_closing = false;
    bool m_interim = false;
};
