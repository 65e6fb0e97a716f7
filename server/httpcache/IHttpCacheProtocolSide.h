// IHttpCacheProtocolSide: what a caching transport needs from the listener protocol that made
// it: the upstream connector for its connection and the memory pools of its blocks.
//
// Implemented by the HTTP cache's listener protocol; faked in tests. Called from any of the
// transport's threads, so an implementation answers without locks of the transport's.
#pragma once

#include "util/core/ArMemory.h"
#include "util/core/ArSegments.h"

class IHttpCacheConnectorSide;

class IHttpCacheProtocolSide {
public:
    virtual ~IHttpCacheProtocolSide();

    // The connector that opens the upstream connection for client connection `connectionId`;
    // null when there is none.
    virtual IHttpCacheConnectorSide* selectConnector(unsigned connectionId) = 0;
    // The pool of the 4096-byte header and reply blocks; null: unpooled blocks.
    virtual ArMemoryPool* largeMemoryPool() = 0;
    // The pool of segment tables for stored replies; null: unpooled tables.
    virtual ArSegmentsPool* segmentsPool() = 0;
};
