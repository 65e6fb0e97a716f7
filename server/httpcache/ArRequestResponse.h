// ArRequestResponse: one request of a client connection and the response that answers it.
//
// Filled by the caching transport's client side while the request is parsed, then queued in
// request order; the server side fills the response half while it relays the reply. A plain
// record: the transport's mutex and its queue decide who may touch it (see
// ArHttpCacheTransport). Counts are 64-bit.
#pragma once

#include "server/httpcache/ArHttpCacheEntry.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/core/ArTime.h"

#include <cstdint>
#include <string_view>

class ArRequestResponse : public ArObject {
public:
    // How the body of the block being read is framed.
    enum BodyMode : int32_t {
        kNoBody = 0,     // no body at all
        kByLength = 1,   // exactly Content-Length bytes
        kChunked = 2,    // chunks up to a size of 0, then trailers
        kUntilClose = 3, // everything until the upstream closes
    };
    // Whether the pair takes part in the cache.
    enum CacheState : int32_t {
        kNotCacheable = 0,
        kCandidate = 1, // a cacheable GET, until its response says otherwise
        kStoring = 2,   // the response is being written into m_entry
        kFromCache = 3, // answered from m_entry
    };

    ArRequestResponse() = default;

    int32_t m_bodyMode = kNoBody;
    bool m_keepAlive = false;
    int32_t m_cacheState = kNotCacheable;
    // Request-body bytes still to relay upstream.
    int64_t m_requestRemaining = 0;
    // Response-body (or current chunk) bytes still expected.
    int64_t m_remaining = 0;
    // 0 unless the request carried If-Modified-Since (seconds since 1970).
    ArTime m_ifModifiedSince;
    // The %-decoded path of a GET.
    ArString m_keyText;
    // The rebuilt request header block until the response begins, then the response's.
    ArBuffer m_header;
    // The response's X-Kestra-Cache value.
    ArString m_kestraKey;
    // The request's session cookie value.
    ArString m_sessionId;
    // The open entry: read (kFromCache) or written (kStoring).
    ArHttpCacheEntryPtr m_entry;
    // A plain-ASCII stored Content-Type value, a view into m_entry's header block; empty when
    // there is none or it is kept in m_entry's contentType instead.
    std::string_view m_storedContentType;

    // The request was a HEAD: its reply has no body whatever its headers say.
    bool m_isHead = false;
    // The request carried Authorization: its reply is never stored.
    bool m_hasAuthorization = false;
    // The server side is relaying this pair's reply (it stays at the front of the queue).
    bool m_relaying = false;
    // The stored reply (full or 304) has been started on the client connection.
    bool m_cachedStarted = false;
    // A stored body: the offset of its next byte in the body file, and whether a range of it
    // has been written to the client and not yet completed.
    int64_t m_bodyOffset = 0;
    bool m_rangeOut = false;
};

AR_DECLARE_PTR(ArRequestResponse);
