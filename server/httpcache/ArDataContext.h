// ArDataContext: the parse state of one direction of a caching transport (the client's
// requests or the upstream's replies).
//
// Holds the received bytes not yet consumed, the pair being parsed, the header block being
// rebuilt from the received lines, the state of the direction's state machine and what the
// header lines of the current block said about its framing. Used by one side of the transport
// only, one thread at a time.
#pragma once

#include "server/httpcache/ArRequestResponse.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArBufferList.h"
#include "util/core/ArObject.h"

#include <cstdint>

class ArDataContext : public ArObject {
public:
    // Longest line, terminator included, and size of a rebuilt header block.
    static constexpr uint32_t kLineLimit = 4096;
    static constexpr uint32_t kHeaderBlockSize = 4096;

    // What Transfer-Encoding lines of the current block said.
    enum TransferCoding : int32_t {
        kNoCoding = 0,
        kChunkedOnly = 1, // "chunked" and nothing else
        kChunkedLast = 2, // other codings, chunked last
        kOtherCoding = 3, // the last coding is not chunked
    };

    // State 1 (start line), lists a 4096-byte line limit. Throws std::bad_alloc.
    ArDataContext();

    // Forgets the framing facts of the previous header block.
    void resetBlockFacts();

    ArBufferList m_lines;
    ArRequestResponsePtr m_pair;
    ArBuffer m_header;
    int32_t m_state = 1;

    // -1 until a Content-Length line is read in the current block.
    int64_t m_contentLength = -1;
    // Where that line starts in m_header and its length with CR LF, so it can be left out of a
    // reply whose Transfer-Encoding wins over it.
    uint32_t m_contentLengthAt = 0;
    uint32_t m_contentLengthSize = 0;
    int32_t m_transferCoding = kNoCoding;
    // The status code of the reply being read; 0 on the client side.
    int32_t m_status = 0;
};

AR_DECLARE_PTR(ArDataContext);
