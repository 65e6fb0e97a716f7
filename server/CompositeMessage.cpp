/*
 * Splits the body of an aggregate message into records and presents ranges of them as messages of
 * their own, without copying payload bytes. The constructor that takes a source message parses the
 * body once and owns the record list. Ranges made by split, before and after point at that same
 * list, hold their parent so that it stays alive, and differ only in their bounds and their view
 * of the bytes. Bounds and record offsets always refer to the top-level list and body, so code
 * working on a range subtracts the offset of its first record.
 */
#include "server/CompositeMessage.h"

#include "server/PartialMemory.h"
#include "server/ProxyMemory.h"
#include "server/SubMessage.h"
#include "util/core/ArReport.h"

#include <algorithm>
#include <cstring>

namespace wdx {

namespace {

// Allocated once and never destroyed, so the reference that timestamp returns for an empty range
// stays valid even during process exit.
const ArTimestamp& defaultTime()
{
    static const ArTimestamp* const time = new ArTimestamp;
    return *time;
}

} // namespace

CompositeMessage::CompositeMessage(const ArMessagePtr& source, int size, const ArTimestamp& base)
    : Message(0), m_list(&m_records)
{
    uint32_t length = 0;
    if (!AR_CHECK(source)) {
        m_time = base;
    } else {
        m_payload = source->payload();
        if (size < 0) {
            AR_CHECK_FAILED();
            size = 0;
        }
        // Limiting the length to the payload's capacity keeps parse within the memory that is
        // really there, whatever size the caller passed.
        length = std::min(static_cast<uint32_t>(size), payloadCapacity());
        if (m_payload)
            m_payload->setLength(length);
    }
    parse(length, base);
    if (m_records.empty())
        AR_CHECK_FAILED();
}

CompositeMessage::CompositeMessage(CompositeMessage* parent, const ArMemoryPtr& bytes, size_t begin,
                                   size_t end)
    : Message(0), m_parent(parent), m_list(parent->m_list), m_begin(begin), m_end(end)
{
    // An empty or reversed range fails the check and becomes empty, and the time below is then
    // taken from the parent, as there is no first record to read.
    if (!AR_CHECK(begin < end))
        m_end = m_begin;
    m_payload = bytes;
    arheader::setType(m_header, arheader::kTypeAggregate);
    setHeaderSize(payloadCapacity());
    m_time = m_begin < m_end ? list()[m_begin]->timestamp() : parent->time();
    recount();
}

CompositeMessage::~CompositeMessage() = default;

CompositeMessage* CompositeMessage::makeComposite(const ArMessagePtr& message)
{
    if (!AR_CHECK(message))
        return nullptr;
    if (message->type() != arheader::kTypeAggregate)
        AR_CHECK_FAILED();
    const uint32_t length = message->payloadLength();
    // The constructor takes a signed size and treats a negative one as 0, so a length above
    // 0x7FFFFFFF is capped rather than allowed to turn negative.
    return new CompositeMessage(message, static_cast<int>(std::min<uint32_t>(length, 0x7FFFFFFF)),
                                message->time());
}

void CompositeMessage::parse(uint32_t length, const ArTimestamp& base)
{
    std::memset(m_header, 0, sizeof m_header);
    arheader::setType(m_header, arheader::kTypeAggregate);
    setHeaderSize(length);
    const uint8_t* bytes = payloadData();
    if (bytes == nullptr)
        length = 0;

    // Where the records are; a record whose header or payload does not fit ends the list.
    struct Found {
        uint32_t offset;
        uint32_t size;
    };
    std::vector<Found> found;
    uint64_t offset = 0;
    while (offset < length) {
        const uint64_t left = length - offset;
        // A remainder of exactly one header fails the check but is still read; the next test then
        // accepts it only with a payload size of 0.
        if (!AR_CHECK(left > arheader::kHeaderSize) && left < arheader::kHeaderSize)
            break;
        const uint32_t n = arheader::size(bytes + offset);
        if (n > left - arheader::kHeaderSize)
            break;
        found.push_back(Found{static_cast<uint32_t>(offset), n});
        // Only header and payload have to fit. If the rest of the overhead runs past the end, the
        // record is kept and the loop simply stops.
        offset += uint64_t{n} + kRecordOverhead;
    }

    // The time base: the first record's timestamp, unless it is the base's own low 32 bits.
    m_time = base;
    if (!found.empty()) {
        const uint32_t first = arheader::timestamp32(bytes);
        // When the low 32 bits agree, the base is kept because it may carry more than the 32 bits
        // a record header can give.
        if (first != base.low32())
            m_time = ArTimestamp(first, 1000);
    }

    m_records.reserve(found.size());
    uint32_t index = 0;
    for (const Found& f : found) {
        uint8_t* payload = const_cast<uint8_t*>(bytes) + f.offset + arheader::kHeaderSize;
        // The view refers to the record's bytes inside the shared payload, which it is given as
        // its owner, so nothing is copied.
        const ArMemoryPtr view(new ProxyMemory(m_payload, payload, f.size));
        m_records.push_back(std::make_unique<SubMessage>(this, bytes + f.offset, view, f.offset, index++));
    }
    m_begin = 0;
    m_end = m_records.size();
    recount();
}

// Rebuilds the count, histogram, codec masks and data flags from the current bounds, so m_begin
// and m_end must be set before it runs.
void CompositeMessage::recount()
{
    m_count = static_cast<uint32_t>(m_end - m_begin);
    m_counters.fill(0);
    m_audioMask = 0;
    m_videoMask = 0;
    m_dataFlags = 0;
    for (size_t i = m_begin; i < m_end; ++i) {
        const SubMessage& r = *list()[i];
        const uint8_t t = r.type();
        // Types outside the histogram are not counted.
        if (t < m_counters.size())
            ++m_counters[t];
        switch (t) {
        case arheader::kTypeAudio:
            m_audioMask |= static_cast<uint16_t>(arheader::audioCodecBit(r.codecOf()));
            break;
        case arheader::kTypeVideo:
            m_videoMask |= static_cast<uint16_t>(arheader::videoCodecBit(r.codecOf()));
            break;
        case arheader::kTypeDataEx:
            m_dataFlags |= kHoldsDataEx;
            break;
        case arheader::kTypeData:
            m_dataFlags |= kHoldsData;
            break;
        default:
            break;
        }
    }
}

// Gives the time of the last record in the range, whereas m_time is set from the first.
const ArTimestamp& CompositeMessage::timestamp() const
{
    if (m_begin >= m_end) {
        AR_CHECK_FAILED();
        return defaultTime();
    }
    return list()[m_end - 1]->timestamp();
}

void CompositeMessage::countTypes(std::vector<uint64_t>& counters) const
{
    if (!AR_CHECK(counters.size() >= m_counters.size()))
        return;
    // Adds to the caller's counters instead of replacing them, so totals can be gathered over
    // several messages.
    for (size_t i = 0; i < m_counters.size(); ++i)
        counters[i] += m_counters[i];
}

// `i` counts from the start of this range: for the range 3 to 7, record(0) is list entry 3 and
// record(4) is null.
SubMessage* CompositeMessage::record(uint32_t i) const
{
    return i < m_count ? list()[m_begin + i].get() : nullptr;
}

uint32_t CompositeMessage::offsetOf(size_t index) const
{
    return list()[index]->offset();
}

void CompositeMessage::split(size_t at, CompositeMessagePtr& first, CompositeMessagePtr& second)
{
    first.reset();
    second.reset();
    if (!AR_CHECK(at >= m_begin && at <= m_end))
        return;
    // A cut at either edge creates nothing: this object itself is returned on one side and the
    // other stays null.
    if (at == m_begin) {
        second = this;
        return;
    }
    if (at == m_end) {
        first = this;
        return;
    }
    // This body begins at the top-level offset of the range's first record.
    const uint32_t cut = offsetOf(at) - offsetOf(m_begin);
    const uint32_t length = payloadLength();
    // With records at offsets 0, 100 and 250, a range starting at record 1 and cut at record 2 has
    // its cut at 250 - 100 = 150 bytes into its own body.
    const ArMemoryPtr head(new PartialMemory(m_payload, 0, cut));
    const ArMemoryPtr tail(new PartialMemory(m_payload, cut, length > cut ? length - cut : 0));
    first = new CompositeMessage(this, head, m_begin, at);
    second = new CompositeMessage(this, tail, at, m_end);
}

void CompositeMessage::splitAtIndex(uint32_t n, CompositeMessagePtr& first, CompositeMessagePtr& second)
{
    split(n < m_count ? m_begin + n : m_end, first, second);
}

void CompositeMessage::splitAtTime(const ArTimestamp& t, CompositeMessagePtr& first,
                                   CompositeMessagePtr& second)
{
    size_t at = m_begin;
    // Stops at the first record that is not earlier than `t`, so a record exactly at `t` opens the
    // second part. If all are earlier, everything goes to the first.
    while (at < m_end && list()[at]->timestamp() < t)
        ++at;
    split(at, first, second);
}

CompositeMessage* CompositeMessage::after()
{
    CompositeMessage* ancestor = m_parent.get();
    // Climbs to the nearest ancestor that reaches beyond this range. If 0 to 10 was cut at 4 and
    // its first part at 2, the range 2 to 4 passes its parent, which also ends at 4, and gets 4 to
    // 10.
    while (ancestor != nullptr && ancestor->m_end <= m_end)
        ancestor = ancestor->m_parent.get();
    if (ancestor == nullptr)
        return nullptr;
    const uint32_t from = offsetOf(m_end) - ancestor->offsetOf(ancestor->m_begin);
    const uint32_t length = ancestor->payloadLength();
    const ArMemoryPtr bytes(new PartialMemory(ancestor->m_payload, from, length > from ? length - from : 0));
    return new CompositeMessage(ancestor, bytes, m_end, ancestor->m_end);
}

CompositeMessage* CompositeMessage::before()
{
    CompositeMessage* ancestor = m_parent.get();
    // The mirror of after: the nearest ancestor that starts earlier supplies the bytes from its
    // own beginning up to this range's first record. Null means nothing precedes this range.
    while (ancestor != nullptr && ancestor->m_begin >= m_begin)
        ancestor = ancestor->m_parent.get();
    if (ancestor == nullptr)
        return nullptr;
    const uint32_t to = offsetOf(m_begin) - ancestor->offsetOf(ancestor->m_begin);
    const ArMemoryPtr bytes(new PartialMemory(ancestor->m_payload, 0, to));
    return new CompositeMessage(ancestor, bytes, ancestor->m_begin, m_begin);
}

} // namespace wdx
