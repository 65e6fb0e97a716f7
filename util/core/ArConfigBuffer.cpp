// ArConfigBuffer: growth by the needed size plus a fixed step, with 32-bit bounds.
#include "util/core/ArConfigBuffer.h"

#include "util/core/ArReport.h"
#include "util/core/ArString.h"

#include <cstring>

namespace {
constexpr int32_t kGrowthStep = 4096;
constexpr int32_t kMaxLength = INT32_MAX - kGrowthStep;
} // namespace

ArConfigBuffer::ArConfigBuffer(int32_t initialCapacity)
    : m_data(nullptr), m_capacity(initialCapacity > 0 ? initialCapacity : 0), m_length(0)
{
    // One byte at least, so data() is never null.
    m_data = new char[m_capacity > 0 ? m_capacity : 1];
}

ArConfigBuffer::~ArConfigBuffer()
{
    delete[] m_data;
}

bool ArConfigBuffer::append(const void* bytes, int32_t count)
{
    if (count == 0)
        return true;
    if (!AR_CHECK(count > 0 && bytes != nullptr && count <= kMaxLength - m_length))
        return false;
    if (m_capacity < m_length + count) {
        const int32_t capacity = m_length + count + kGrowthStep;
        char* block = new char[capacity];
        std::memcpy(block, m_data, static_cast<size_t>(m_length));
        delete[] m_data;
        m_data = block;
        m_capacity = capacity;
    }
    std::memcpy(m_data + m_length, bytes, static_cast<size_t>(count));
    m_length += count;
    return true;
}

bool ArConfigBuffer::appendString(const ArString& text)
{
    const ArStringA utf8 = text.toUTF8();
    return append(utf8.c_str(), utf8.length());
}

bool ArConfigBuffer::indent(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        if (!append("    ", 4))
            return false;
    }
    return true;
}
