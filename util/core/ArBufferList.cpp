#include "util/core/ArBufferList.h"

#include "util/core/ArReport.h"

#include <algorithm>
#include <cstring>

namespace {

// Room for the views that are usually pending at once: a header split over a few reads.
constexpr size_t kInitialViews = 4;

} // namespace

ArBufferList::ArBufferList(uint32_t maxLineLength) : m_ring(kInitialViews), m_maxLineLength(maxLineLength) {}

void ArBufferList::append(const ArBuffer& view)
{
    if (view.isEmpty())
        return;
    pushBack(view);
    m_byteCount += view.length();
}

int32_t ArBufferList::readLine(ArBuffer& out, bool crRequired)
{
    for (;;) {
        dropEmptyFront();
        if (m_count == 0)
            return kNoLine;
        ArBuffer& view = front();
        const uint8_t* bytes = view.beginPtr();
        const uint32_t length = view.length();
        const uint32_t held = m_partial.length();
        // Byte i of this view is the (held + i)-th of the line; the line may hold bytes up to
        // number maxLineLength, so a CR LF line carries at most maxLineLength - 1 of text.
        const int64_t examinable = int64_t{m_maxLineLength} + 1 - held;
        const uint32_t scan = static_cast<uint32_t>(std::clamp<int64_t>(examinable, 0, length));
        if (crRequired) {
            const int32_t result = scanCrLf(bytes, scan, held > 0 && m_partial.at(-1) == '\r');
            if (result > 0) {
                takeLine(out, static_cast<uint32_t>(result), true);
                return kLine;
            }
            if (result == kBadLineEnd)
                return kBadLineEnd;
        } else if (const void* lf = std::memchr(bytes, '\n', scan)) {
            takeLine(out, static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - bytes) + 1, false);
            return kLine;
        }
        if (scan < length)
            return kLineTooLong;
        holdFrontAsPartial();
    }
}

int32_t ArBufferList::scanCrLf(const uint8_t* bytes, uint32_t scan, bool pendingCr)
{
    if (scan == 0)
        return kNoLine;
    // A CR that ended the bytes held so far wants this view's first byte.
    if (pendingCr)
        return bytes[0] == '\n' ? 1 : kBadLineEnd;
    const void* lfAt = std::memchr(bytes, '\n', scan);
    const uint32_t lf = lfAt != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(lfAt) - bytes) : scan;
    const void* crAt = std::memchr(bytes, '\r', lf);
    if (crAt == nullptr)
        return lf < scan ? kBadLineEnd : kNoLine;
    const uint32_t cr = static_cast<uint32_t>(static_cast<const uint8_t*>(crAt) - bytes);
    if (cr + 1 < scan)
        return cr + 1 == lf ? static_cast<int32_t>(lf) + 1 : kBadLineEnd;
    // The CR is the last byte that may belong to the line: the next byte decides, once it has
    // arrived and fits the line.
    return kNoLine;
}

int64_t ArBufferList::readBytes(ArBuffer& out, int64_t maximum)
{
    if (m_partial.length() > 0) {
        pushFront(m_partial);
        m_partial.reset();
    }
    dropEmptyFront();
    if (m_count == 0 || maximum <= 0) {
        out.reset();
        return 0;
    }
    ArBuffer& view = front();
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(maximum, view.length()));
    out.attach(view.memory().get(), view.begin(), view.begin() + count);
    view.addBegin(count);
    m_byteCount -= count;
    if (view.isEmpty())
        popFront();
    return count;
}

void ArBufferList::clear()
{
    while (m_count > 0)
        popFront();
    m_partial.reset();
    m_byteCount = 0;
}

void ArBufferList::takeLine(ArBuffer& out, uint32_t part, bool crRequired)
{
    ArBuffer& view = front();
    const uint32_t held = m_partial.length();
    if (held == 0) {
        out.attach(view.memory().get(), view.begin(), view.begin() + part);
    } else if (part < m_partial.freeSpace()) {
        std::memcpy(m_partial.endPtr(), view.beginPtr(), part);
        m_partial.addEnd(part);
        out = m_partial;
    } else {
        ArMemoryPtr block(held + part, nullptr);
        std::memcpy(block->data(), m_partial.beginPtr(), held);
        std::memcpy(block->data() + held, view.beginPtr(), part);
        out.attach(block.get(), 0, held + part);
    }
    m_partial.reset();
    view.addBegin(part);
    m_byteCount -= int64_t{held} + part;
    // A consumed view lets go of its block at once, so the block can go back to its pool.
    if (view.isEmpty())
        popFront();

    // The terminator goes; a NUL over its first byte ends the text in place.
    const uint32_t length = out.length();
    const bool crLf = length >= 2 && out.at(-2) == '\r' && out.at(-1) == '\n';
    if (crRequired ? !AR_CHECK(crLf) : !AR_CHECK(length >= 1 && out.at(-1) == '\n'))
        return;
    const uint32_t cut = crLf ? 2 : 1;
    out.setAt(0, -int64_t{cut});
    out.setEnd(out.end() - cut);
}

void ArBufferList::holdFrontAsPartial()
{
    ArBuffer& view = front();
    const uint32_t length = view.length();
    const uint32_t held = m_partial.length();
    if (held == 0) {
        m_partial = view;
    } else if (length < m_partial.freeSpace()) {
        std::memcpy(m_partial.endPtr(), view.beginPtr(), length);
        m_partial.addEnd(length);
    } else {
        // readLine never holds more than maxLineLength + 1 bytes, so nothing is cut here.
        ArMemoryPtr block(std::max(m_maxLineLength, held + length), nullptr);
        std::memcpy(block->data(), m_partial.beginPtr(), held);
        std::memcpy(block->data() + held, view.beginPtr(), length);
        m_partial.attach(block.get(), 0, held + length);
    }
    popFront();
}

void ArBufferList::dropEmptyFront()
{
    while (m_count > 0 && front().isEmpty())
        popFront();
}

void ArBufferList::popFront()
{
    m_ring[m_head].reset();
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
}

void ArBufferList::pushFront(const ArBuffer& view)
{
    if (m_count == m_ring.size())
        grow();
    m_head = (m_head + m_ring.size() - 1) % m_ring.size();
    m_ring[m_head] = view;
    ++m_count;
}

void ArBufferList::pushBack(const ArBuffer& view)
{
    if (m_count == m_ring.size())
        grow();
    m_ring[(m_head + m_count) % m_ring.size()] = view;
    ++m_count;
}

void ArBufferList::grow()
{
    std::vector<ArBuffer> bigger(std::max(kInitialViews, m_ring.size() * 2));
    for (size_t i = 0; i < m_count; ++i)
        bigger[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
    m_ring.swap(bigger);
    m_head = 0;
}
