// CompositeMessage: a type-22 message that carries complete messages back to back.
//
// Each record of the payload is an 11-byte tag header, n payload bytes and a 4-byte trailer
// (never read; the last record's may be missing), so the next record starts n + 15 bytes on.
// Parsing makes one SubMessage per record whose bytes are a view of the composite's body (no
// copy); splitting makes two slices, each a composite over a byte range of its parent's body
// and a range of the same records (again no copy).
//
// Lifetimes: records forward their reference counts to their composite, so a held record
// keeps it alive; a slice holds its parent; every view holds the body it looks into.
//
// Parsing is bounded: it stops at the first record whose header or payload does not fit in
// what is left. A composite belongs to one thread at a time, like any message.
#pragma once

#include "shared_arserver/ArMessage.h"
#include "util/core/ArMemory.h"
#include "util/core/ArPtr.h"
#include "util/core/ArTimestamp.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace wdx {

class SubMessage;
class CompositeMessage;
using CompositeMessagePtr = ArPtr<CompositeMessage>;

class CompositeMessage : public Message {
public:
    class ProxyMemory;   // server/ProxyMemory.h
    class PartialMemory; // server/PartialMemory.h

    // The bytes a record takes besides its payload: header and trailer.
    static constexpr uint32_t kRecordOverhead = arheader::kHeaderSize + 4;
    // Data flags.
    static constexpr uint8_t kHoldsData = 1;   // a type-18 record
    static constexpr uint8_t kHoldsDataEx = 2; // a type-15 record

    // Parses `size` bytes of the source's body (its block shared, its length set to `size`,
    // at most the block's capacity) with `base` as the time base. A null source, or no record
    // found, is a failed check (the composite is then empty).
    CompositeMessage(const ArMessagePtr& source, int size, const ArTimestamp& base);
    ~CompositeMessage() override;

    // The composite of a type-22 message: its body, the body's length as size and its time
    // value as base. Another type is a failed check (parsed all the same); a null message is
    // a failed check and null. Held by nobody yet: take it into a CompositeMessagePtr.
    static CompositeMessage* makeComposite(const ArMessagePtr& message);

    // The time of the last record in the range. An empty range: a failed check and a shared
    // default (-1 ticks at 1000 per second).
    const ArTimestamp& timestamp() const override;
    bool isKeyFrame() const override { return false; }
    bool isDisposable() const override { return false; }
    // Audio and no video.
    bool hasNoVideoPicture() const override { return m_audioMask != 0 && m_videoMask == 0; }
    // Adds the composite's counters to the caller's (fewer than 24: a failed check, nothing).
    void countTypes(std::vector<uint64_t>& counters) const override;

    // Splits at record `at` (an index of the owning list within [begin, end]): at the
    // range's begin, first null and second this; at its end, first this and second null;
    // else two slices [begin, at) and [at, end) over this body. Outside the range: a failed
    // check and both null.
    void split(size_t at, CompositeMessagePtr& first, CompositeMessagePtr& second);
    // At the n-th record of the range, or at its end when n is not below the record count.
    void splitAtIndex(uint32_t n, CompositeMessagePtr& first, CompositeMessagePtr& second);
    // At the first record whose time is at least `t` (compared at a common rate), else at the
    // end.
    void splitAtTime(const ArTimestamp& t, CompositeMessagePtr& first, CompositeMessagePtr& second);
    // The records after this slice's range as a slice of the nearest ancestor whose range
    // ends later; null when there is none. Held by nobody yet.
    CompositeMessage* after();
    // The records before this slice's range as a slice of the nearest ancestor whose range
    // begins earlier; null when there is none.
    CompositeMessage* before();

    // --- the records ----------------------------------------------------------------------
    uint32_t recordCount() const { return m_count; }
    // Record i of the range (i below recordCount), else null.
    SubMessage* record(uint32_t i) const;
    // The range as indexes of the owning list.
    size_t rangeBegin() const { return m_begin; }
    size_t rangeEnd() const { return m_end; }
    const CompositeMessagePtr& parent() const { return m_parent; }

    uint16_t audioMask() const { return m_audioMask; }
    uint16_t videoMask() const { return m_videoMask; }
    uint8_t dataFlags() const { return m_dataFlags; }
    const std::array<uint64_t, armessage::kTypeCounters>& counters() const { return m_counters; }

private:
    using RecordList = std::vector<std::unique_ptr<SubMessage>>;

    // A slice of `parent` over `bytes` with the parent's records [begin, end).
    CompositeMessage(CompositeMessage* parent, const ArMemoryPtr& bytes, size_t begin, size_t end);

    void parse(uint32_t length, const ArTimestamp& base);
    void recount();
    // The top-level payload offset of record `index` of the owning list.
    uint32_t offsetOf(size_t index) const;
    const RecordList& list() const { return *m_list; }

    uint16_t m_audioMask = 0;
    uint16_t m_videoMask = 0;
    uint8_t m_dataFlags = 0;
    CompositeMessagePtr m_parent;
    const RecordList* m_list;
    size_t m_begin = 0;
    size_t m_end = 0;
    RecordList m_records;
    uint32_t m_count = 0;
    std::array<uint64_t, armessage::kTypeCounters> m_counters{};
};

} // namespace wdx
