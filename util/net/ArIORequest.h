// ArIORequest: the record of one direction's asynchronous request of a connection.
//
// Every connection has two, one for reads (kind 0) and one for writes (kind 1), made by its
// constructor and freed by its destructor. The record keeps what the request needs while it
// is in flight: a counted reference to the connection's handle (so the handle outlives the
// request), the single buffer view (the block being read into, or the one being sent), the
// gathered pieces of a write, the file range that follows them (sent from the file, never
// through a user-space block), the raw area of the request as one iovec, and, for datagrams,
// the peer address with its length. The handle back pointer is not counted.
//
// The pending bytes are set by the issuing thread before the request is issued and cleared by
// the engine when it completes; they are atomic so that other threads may look at them. The
// other fields belong to whoever issues or completes the request, one at a time.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/net/ArFileRange.h"
#include "util/net/ArGatherBuffer.h"
#include "util/net/SockAddrStore.h"

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

class ArIOHandle;

struct ArIORequest {
    enum Kind : uint8_t { kRead = 0, kWrite = 1 };

    explicit ArIORequest(Kind kind);
    ArIORequest(const ArIORequest&) = delete;
    ArIORequest& operator=(const ArIORequest&) = delete;
    // Lets go of the view, the gathered pieces, the handle reference and the address.
    ~ArIORequest();

    // Drops the view, the gathered pieces and the file range and empties the raw area (the
    // request is done).
    void clearData();

    // The connection's handle, counted.
    ArObjectPtr m_handleRef;
    // The single buffer of the request: read into its free space, or sent from begin to end.
    ArBuffer m_buffer;
    // The gathered pieces of a write.
    ArGatherBuffer m_gather;
    // The file bytes of a write that follow its gathered pieces; what is left of them while
    // the write is in flight.
    ArFileRange m_range;
    const Kind m_kind;
    std::atomic<uint8_t> m_readPending{0};
    std::atomic<uint8_t> m_writePending{0};
    // The raw area of the request (the single buffer's part, or the caller's area).
    struct iovec m_single {
        nullptr, 0
    };
    // Datagram requests: the peer and its length (0: a stream request).
    SockAddrStore m_address;
    int32_t m_addressLength = 0;
    // The owning handle, set by the handle; not counted.
    ArIOHandle* m_handle = nullptr;
};
