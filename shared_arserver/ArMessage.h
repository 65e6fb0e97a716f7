// ArMessage: the message family of the streaming protocol.
//
// A message is an 11-byte tag header (shared_arserver/ArMessageHeader.h), a payload in a
// reference-counted memory block and a time value. Three classes:
//   wdx::Message        the abstract base: header, payload, flags, time value;
//   wdx::SingleMessage  one message with its own payload, a pool link and a shared lock;
//   ArMessage           the concrete message that is allocated, written and read, and that
//                       goes back to its pool (ArPool<ArMessage>) when its last user lets go.
// Composite messages are the other kind of wdx::Message (server/CompositeMessage.h).
//
// Bodies are plain heap buffers of the message's capacity, never pooled: the pool recycles
// message objects only, and every reuse gets a fresh body. A body is made with
// new (std::nothrow) through ArAllocationFailure, so a failed allocation is a result (false,
// a null copy, a message without a body) and tests can force one.
//
// The reference count is atomic; everything else of a message belongs to whoever holds it,
// one thread at a time.
#pragma once

#include "shared_arserver/ArMessageHeader.h"
#include "util/core/ArBuffer.h"
#include "util/core/ArMemory.h"
#include "util/core/ArObject.h"
#include "util/core/ArPoolTraits.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/core/ArTimestamp.h"
#include "util/thread/IMutex.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class ArMessage;
using ArMessagePool = ArPool<ArMessage>;

namespace armessage {
// What the pool books: the message object, and the object with its body's block object.
constexpr uint32_t kObjectCost = 152;
constexpr uint32_t kUnitCost = kObjectCost + armemory::kOverhead;
static_assert(kUnitCost == 224, "a message and its block object are booked as 224 bytes");
// The size of a thread cache record of the message pool, as the pool's reports count it.
constexpr uint32_t kThreadCacheRecordSize = 184;
// The size of a default message (ArMessagePtr()).
constexpr int kDefaultSize = 256;
// The number of counters of a type histogram (countTypes).
constexpr size_t kTypeCounters = 24;

// The body capacity for a message of `size` bytes: size - (size & 3) + 4 (256 gives 260).
inline uint32_t capacityFor(uint32_t size)
{
    return size - (size & 3) + 4;
}
} // namespace armessage

namespace wdx {

class Message : public ArObject {
public:
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() override;

    // The message's time value (a composite answers with its last record's).
    virtual const ArTimestamp& timestamp() const = 0;
    virtual bool isKeyFrame() const = 0;
    virtual bool hasNoVideoPicture() const = 0;
    virtual bool isDisposable() const = 0;
    // Adds this message to a histogram of armessage::kTypeCounters counters indexed by type.
    // Fewer counters: a failed check, nothing counted. Types outside the histogram are not
    // counted.
    virtual void countTypes(std::vector<uint64_t>& counters) const = 0;

    // --- the header (see ArMessageHeader.h) ---------------------------------------------
    const uint8_t* header() const { return m_header; }
    uint8_t* header() { return m_header; }
    uint8_t typeByte() const { return m_header[0]; }
    uint8_t type() const { return arheader::type(m_header); }
    void setType(uint8_t t) { arheader::setType(m_header, t); }
    uint32_t size() const { return arheader::size(m_header); }
    // The header's size field alone (above 0xFFFFFF: a failed check, the low 24 bits stored).
    // ArMessage::setSize also sizes the body.
    void setHeaderSize(uint32_t n) { arheader::setSize(m_header, n); }
    uint32_t timestamp32() const { return arheader::timestamp32(m_header); }
    void setTimestamp32(uint32_t t) { arheader::setTimestamp32(m_header, t); }
    uint32_t streamId() const { return arheader::streamId(m_header); }
    void setStreamId(uint32_t id) { arheader::setStreamId(m_header, id); }
    // Moves bit 0x20 of the type byte into the filter flag; answers it.
    uint8_t takeFilterFlag();
    uint8_t highTypeBit() const { return arheader::highTypeBit(m_header); }
    bool isExType() const { return arheader::isExType(m_header); }
    int kind() const { return arheader::kind(m_header); }
    bool isSharedObject() const { return arheader::isSharedObject(m_header); }
    uint8_t codecOf() const { return arheader::codecOf(m_header, payloadData(), payloadLength()); }
    uint16_t userControlEvent() const
    {
        return arheader::userControlEvent(m_header, payloadData(), payloadLength());
    }

    // --- payload and fields ---------------------------------------------------------------
    const ArMemoryPtr& payload() const { return m_payload; }
    void setPayload(const ArMemoryPtr& block) { m_payload = block; }
    // The body's bytes (null without a body) and how many of them are valid: the block's
    // length, never more than its capacity.
    uint8_t* payloadData() const { return m_payload ? m_payload->data() : nullptr; }
    uint32_t payloadLength() const;
    // The body's capacity, 0 without a body.
    uint32_t payloadCapacity() const { return m_payload ? m_payload->capacity() : 0; }

    uint8_t flag() const { return m_flag; }
    void setFlag(uint8_t value) { m_flag = value; }
    uint8_t filter() const { return m_filter; }
    const ArTimestamp& time() const { return m_time; }

protected:
    // Count 0 for an unowned message; 1 for a pooled one (the pool's hold).
    explicit Message(int32_t initialCount);

    uint8_t m_header[arheader::kHeaderSize]; // cleared by ArMessage::reset
    ArMemoryPtr m_payload;
    uint8_t m_flag = 0;
    uint8_t m_filter = 0;
    ArTimestamp m_time{0, 1000};
};

class SingleMessage : public Message {
public:
    ~SingleMessage() override;

    const ArTimestamp& timestamp() const override { return m_time; }
    // Video (9) with frame kind 0x10.
    bool isKeyFrame() const override;
    // Anything but video, or video with frame kind 0x50.
    bool hasNoVideoPicture() const override;
    // Video with frame kind 0x30.
    bool isDisposable() const override;
    void countTypes(std::vector<uint64_t>& counters) const override;

    // The shared lock given at construction (taken by no code of this process).
    IMutex* lock() const { return m_lock; }
    uint8_t mark() const { return m_mark; }
    uint8_t lockFlag() const { return m_lockFlag; }
    const ArObjectPtr& attachment1() const { return m_attachment1; }
    const ArObjectPtr& attachment2() const { return m_attachment2; }
    void setAttachments(const ArObjectPtr& first, const ArObjectPtr& second);
    // The pool's free-list link; null off the lists.
    ArMessage* next() const { return m_next; }

protected:
    explicit SingleMessage(int32_t initialCount);

    ArMessage* m_next = nullptr;
    ArObjectPtr m_attachment1;
    uint8_t m_mark = 0;
    IMutex* m_lock;
    uint8_t m_lockFlag = 0;
    ArObjectPtr m_attachment2;
};

} // namespace wdx

class ArMessage : public wdx::SingleMessage {
public:
    // A message with a body for `size` bytes (see reset). With a pool the count starts at 1,
    // the pool's own hold (the first ArMessagePtr raises it to 2); else at 0. The body may be
    // missing when memory ran out (payload() null): setSize then tries again.
    ArMessage(int size, ArMessagePool* pool);
    ~ArMessage() override;

    // A message of `size` bytes from `pool` (through the calling thread's cache), or a new
    // unpooled one when `pool` is null; held by the pool alone (count 1) or by nobody (count
    // 0). A negative size is a failed check and counts as 0. Throws std::bad_alloc when the
    // message object cannot be made.
    static ArMessage* allocMessage(ArMessagePool* pool, int size);

    // Drops one reference. At 0 or below the message is destroyed (below 0 also a failed
    // check) and the result is 0. A pooled message left with only the pool's hold (1) drops
    // its body and attachments, clears its flag, counts one reuse and goes back to the pool
    // (into the calling thread's cache). Answers the new count.
    int32_t release() override;

    // A fresh body of armessage::capacityFor(size) bytes, length and fill position 0; the
    // header, the filter flag, the mark, the lock flag and the time value's ticks are cleared
    // (its rate is kept). A negative size is a failed check and counts as 0. False when the
    // body could not be made: the message then has none.
    bool reset(int size);
    // reset, after clearing the pool link.
    bool resetUnlinked(int size);

    // Sizes the message to `size` bytes: the body grows when its capacity is below the size
    // (the content is kept), then the header size and the body's length become `size`.
    // Above 0xFFFFFF: a failed check and false. When the body cannot grow: false, the message
    // unchanged (a trace line at trace level 4).
    bool setSize(uint32_t size);

    // Appends: each sizes the message by its width and writes at the old end, numbers
    // big-endian. False (message unchanged, a trace line at trace level 4) when it cannot grow
    // or would pass 0xFFFFFF bytes; a null `bytes` with n above 0 is a failed check and false.
    bool write(const uint8_t* bytes, uint32_t n);
    bool writeU8(uint8_t v);
    bool writeU16(uint16_t v);
    bool writeU32(uint32_t v);
    bool writeU64(uint64_t v);
    // The UTF-8 form as a u32 length and its bytes.
    bool writeText(const ArString& text);
    // The buffer's unread bytes (end - begin) as a u32 length and the bytes.
    bool writeBuffer(const ArBuffer& buffer);

    // Copies the time value and writes its low 32 bits into the header.
    void setTimestamp(const ArTimestamp& t);

    // A copy from this message's pool, else the process message pool, else unpooled, with the
    // header, the flag and the filter flag. Shallow: the copy shares the body. Deep: a body of
    // its own with the `size` bytes and the source body's length. Null when the deep body
    // cannot be made. The result is held as allocMessage's are (take it into an ArMessagePtr).
    ArMessage* clone(bool deep) const;

    // Reads a u32 big-endian length at `cursor` and that many bytes after it into `out`, a new
    // unpooled block; the cursor moves past both. Reads nothing beyond `end`. A null cursor:
    // `out` empty, cursor unchanged. Length 0: `out` empty, cursor past the length. Fewer
    // bytes than the length (or than the prefix) before `end`, or no memory for the block:
    // `out` empty, cursor at `end`.
    static void readBlock(ArBuffer& out, const uint8_t*& cursor, const uint8_t* end);
    // Reads a u32 big-endian length and that many bytes of UTF-8 text; the cursor moves past
    // both. A length of 0x1000001 or more, one beyond `end`, a prefix that does not fit, or a
    // null cursor: the empty text, cursor unchanged.
    static ArString readLongText(const uint8_t*& cursor, const uint8_t* end);

    // A one-line description for traces: type name, idByte, streamId, time and the type's
    // details (user-control event and payload in hex; sound format and rate; video codec).
    static ArString describe(const ArMessage& message);

    ArMessagePool* pool() const { return m_pool; }
    uint32_t reuseCount() const { return m_reuseCount; }

private:
    friend struct ArPoolTraits<ArMessage>;

    // Replaces the body by one of armessage::capacityFor(size) bytes holding the old
    // content; nothing when the capacity is already that. False when it cannot be made.
    bool reallocate(uint32_t size);
    bool append(const void* bytes, uint32_t n);

    ArMessagePool* const m_pool;
    uint32_t m_reuseCount = 0;
};

template <> struct ArPoolTraits<ArMessage> : ArPoolStandardPoints<ArMessage> {
    // Body capacity + 224, 224 without a body.
    static uint64_t accountedSize(const ArMessage& m)
    {
        return uint64_t{m.payloadCapacity()} + armessage::kUnitCost;
    }
    static int64_t handedOutBytes(uint32_t request) { return int64_t{request} + armessage::kObjectCost; }
    static ArMessage* create(uint32_t request, ArMessagePool* pool)
    {
        return new ArMessage(static_cast<int>(request > 0x7FFFFFFFu ? 0x7FFFFFFFu : request), pool);
    }
    static void prepareReuse(ArMessage& m, uint32_t request)
    {
        m.resetUnlinked(static_cast<int>(request > 0x7FFFFFFFu ? 0x7FFFFFFFu : request));
    }
    static ArMessage*& link(ArMessage& m) { return m.m_next; }
    // A thread list grown past its maximum goes back whole.
    static uint32_t giveBackBatch(uint32_t, uint32_t, uint32_t count) { return count; }
};

// The counted pointer of messages. Its default constructor makes a 256-byte message from the
// process message pool (ArProcessMessagePool), or an unpooled one without a pool; an empty
// pointer is made from nullptr.
class ArMessagePtr : public ArPtr<ArMessage> {
public:
    using ArPtr<ArMessage>::ArPtr;
    // A new 256-byte message. Throws std::bad_alloc when the object cannot be made.
    ArMessagePtr();
    ArMessagePtr(std::nullptr_t) noexcept : ArPtr<ArMessage>() {}
    ArMessagePtr(const ArMessagePtr&) = default;
    ArMessagePtr(ArMessagePtr&&) noexcept = default;
    ArMessagePtr(const ArPtr<ArMessage>& other) : ArPtr<ArMessage>(other) {}
    ArMessagePtr(ArPtr<ArMessage>&& other) noexcept : ArPtr<ArMessage>(std::move(other)) {}
    ~ArMessagePtr() override = default;
    ArMessagePtr& operator=(const ArMessagePtr&) = default;
    ArMessagePtr& operator=(ArMessagePtr&&) noexcept = default;
    ArMessagePtr& operator=(ArMessage* p)
    {
        ArPtr<ArMessage>::operator=(p);
        return *this;
    }
};
