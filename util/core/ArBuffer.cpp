/*
 * Moves two offsets over a shared block: filling advances end, draining advances begin, and the
 * bytes stay where they are. Draining does not enlarge the free space, which starts at end; rewind
 * makes the whole block writable again.
 */
#include "util/core/ArBuffer.h"

#include "util/core/ArReport.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

void ArBuffer::attach(ArMemory* block, uint32_t begin, uint32_t end)
{
    // Without a block the size is 0, so just the window 0 to 0 passes the check.
    const uint32_t size = block != nullptr ? block->capacity() : 0;
    if (!AR_CHECK(begin <= end && end <= size))
        return;
    m_memory = block;
    m_data = block != nullptr ? block->data() : nullptr;
    m_size = size;
    m_end = end;
    m_begin = begin;
}

void ArBuffer::reset()
{
    m_begin = 0;
    m_end = 0;
    m_memory.reset();
    m_data = nullptr;
    m_size = 0;
}

void ArBuffer::rewind()
{
    m_begin = 0;
    m_end = 0;
}

void ArBuffer::setBegin(uint32_t offset)
{
    if (!AR_CHECK(offset <= m_end))
        return;
    m_begin = offset;
}

void ArBuffer::setEnd(uint32_t offset)
{
    if (!AR_CHECK(m_begin <= offset && offset <= m_size))
        return;
    m_end = offset;
}

void ArBuffer::addBegin(uint32_t n)
{
    // Summed in 64 bits: with begin 10, an n of 0xFFFFFFFF would wrap to 9 in 32 bits and pass.
    if (!AR_CHECK(uint64_t{m_begin} + n <= m_end))
        return;
    m_begin += n;
}

void ArBuffer::addEnd(uint32_t n)
{
    if (!AR_CHECK(uint64_t{m_end} + n <= m_size))
        return;
    m_end += n;
}

uint8_t ArBuffer::at(int64_t index) const
{
    if (index >= 0) {
        if (!AR_CHECK(index < int64_t{length()}))
            return 0;
        return m_data[m_begin + index];
    }
    if (!AR_CHECK(-index <= int64_t{length()}))
        return 0;
    // With begin 2 and end 6, index -1 reads offset 5 and -4 reads offset 2.
    return m_data[int64_t{m_end} + index];
}

void ArBuffer::setAt(uint8_t value, int64_t index)
{
    if (index >= 0) {
        if (!AR_CHECK(index < int64_t{length()}))
            return;
        m_data[m_begin + index] = value;
        return;
    }
    if (!AR_CHECK(-index <= int64_t{length()}))
        return;
    m_data[int64_t{m_end} + index] = value;
}

uint32_t ArBuffer::read(void* out, uint32_t n)
{
    const uint32_t count = n < length() ? n : length();
    // An empty view may have a null data pointer, which memcpy must not get even for 0 bytes.
    if (count > 0)
        std::memcpy(out, beginPtr(), count);
    m_begin += count;
    return count;
}

int64_t ArBuffer::readFrom(int fd, bool rewindFirst)
{
    if (rewindFirst)
        rewind();
    if (fd == -1)
        return -1;
    ssize_t n;
    do
        n = ::read(fd, endPtr(), freeSpace());
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    addEnd(static_cast<uint32_t>(n));
    return n;
}

bool ArBuffer::writeTo(int fd)
{
    if (fd == -1)
        return false;
    // Taken before addBegin shrinks length(), because the result compares the written count with
    // it.
    const uint32_t unread = length();
    ssize_t n;
    do
        n = ::write(fd, beginPtr(), unread);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    addBegin(static_cast<uint32_t>(n));
    return static_cast<uint64_t>(n) == unread;
}
