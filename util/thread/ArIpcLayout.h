// ArIpcLayout: the byte layout of the inter-process queue's shared segment.
//
// Every process of the family maps the segment at its own address and reads and writes these
// records, so the layout is a format: fixed offsets, little-endian integers, and places in
// the segment named by their byte offset from its start (0: none). Fields are only ever read
// and written through the load and store helpers below (memcpy, no casts to structs, no
// atomics): a record may sit at any 4-byte boundary and its bytes may be anything.
#pragma once

#include <cstdint>
#include <cstring>
#include <endian.h>

namespace aripc {

// ---- loads and stores at byte offset `at` of `base` ----------------------------------------
inline uint32_t load32(const uint8_t* base, uint64_t at)
{
    uint32_t v;
    std::memcpy(&v, base + at, sizeof v);
    return le32toh(v);
}
inline uint64_t load64(const uint8_t* base, uint64_t at)
{
    uint64_t v;
    std::memcpy(&v, base + at, sizeof v);
    return le64toh(v);
}
inline void store32(uint8_t* base, uint64_t at, uint32_t value)
{
    const uint32_t v = htole32(value);
    std::memcpy(base + at, &v, sizeof v);
}
inline void store64(uint8_t* base, uint64_t at, uint64_t value)
{
    const uint64_t v = htole64(value);
    std::memcpy(base + at, &v, sizeof v);
}

// ---- segment header (at offset 0) ------------------------------------------------------------
constexpr uint64_t kMark = 0;          // 1 byte: 1 once laid out
constexpr uint64_t kTop = 4;           // u32: first byte not handed out
constexpr uint64_t kBlockListHead = 8; // next (8), previous (16): circular through itself
constexpr uint64_t kBinHeads = 24;     // 18 heads of 16 bytes: next, previous
constexpr int kBinCount = 18;
constexpr uint64_t kHighestBin = 312;     // u64: offset of the highest bin head that may hold a block
constexpr uint64_t kUserAreaOffset = 320; // u64
constexpr uint64_t kHeaderSize = 328;

inline constexpr uint32_t kBinBounds[kBinCount] = {0,      64,     128,    256,     512,     1024,
                                                   2048,   4096,   8192,   16384,   32768,   65536,
                                                   131072, 262144, 524288, 1048576, 2097152, 4194304};

inline constexpr uint64_t binHead(int bin)
{
    return kBinHeads + 16 * static_cast<uint64_t>(bin);
}

// The bin of a block size: the first whose bound is at least the size; sizes above the last
// bound go to the last bin.
inline int binOf(uint64_t size)
{
    for (int i = 0; i < kBinCount; ++i)
        if (kBinBounds[i] >= size)
            return i;
    return kBinCount - 1;
}

// ---- block (a 40-byte header, then the caller's bytes) -------------------------------------
constexpr uint64_t kBlockNext = 0; // block list, in address order
constexpr uint64_t kBlockPrev = 8;
constexpr uint64_t kBinLink = 16;   // bin list: next (16), previous (24); links name bin links or heads
constexpr uint64_t kBlockTag = 32;  // u32
constexpr uint64_t kBlockSize = 36; // u32: whole block, header included
constexpr uint64_t kBlockHeader = 40;
constexpr uint32_t kTagUsed = 0xC139569A;
constexpr uint32_t kTagFree = 0x548A934C;
constexpr uint32_t kTagMerged = 0;

// A list element's links (block list head, bin head, block or bin link): next at +0, previous
// at +8.
constexpr uint64_t kLinkNext = 0;
constexpr uint64_t kLinkPrev = 8;

// ---- queue root (the 24-byte user area) --------------------------------------------------
constexpr uint32_t kRootSize = 24;
constexpr uint64_t kRootProcesses = 0;
constexpr uint64_t kRootReserved = 8;
constexpr uint64_t kRootDurable = 16;

// ---- process record (72 bytes) ------------------------------------------------------------
constexpr uint32_t kProcSize = 72;
constexpr uint64_t kProcState = 0;   // u32: 1 active, 2 closing, 4 reader failed
constexpr uint64_t kProcType = 4;    // u32
constexpr uint64_t kProcSubtype = 8; // u32
constexpr uint64_t kProcPid = 12;    // u32
constexpr uint64_t kProcName = 16;   // offset of a UTF-8 text with its zero byte
constexpr uint64_t kProcStart = 24;  // i64: seconds since 1970
constexpr uint64_t kProcInboxFirst = 32;
constexpr uint64_t kProcInboxLast = 40;
constexpr uint64_t kProcInitData = 48;
constexpr uint64_t kProcInitLength = 56; // u32
constexpr uint64_t kProcNext = 64;

constexpr uint32_t kStateActive = 1;
constexpr uint32_t kStateClosing = 2;
constexpr uint32_t kStateReaderFailed = 4;

// ---- message (40 bytes) -------------------------------------------------------------------
constexpr uint32_t kMsgSize = 40;
constexpr uint64_t kMsgSender = 0; // u32
constexpr uint64_t kMsgNumber = 4; // u32
constexpr uint64_t kMsgValue = 8;  // u32
constexpr uint64_t kMsgPayload = 16;
constexpr uint64_t kMsgLength = 24; // u32
constexpr uint64_t kMsgNext = 32;

// ---- durable queue record (40 bytes) -------------------------------------------------------
constexpr uint32_t kDurSize = 40;
constexpr uint64_t kDurName = 0;
constexpr uint64_t kDurFirst = 8;
constexpr uint64_t kDurLast = 16;
constexpr uint64_t kDurCount = 24; // i32
constexpr uint64_t kDurNext = 32;

} // namespace aripc
