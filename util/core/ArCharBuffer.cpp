#include "util/core/ArCharBuffer.h"

#include "util/core/ArReport.h"
#include "util/core/ArString.h"
#include "util/core/ArStringA.h"

#include <cstring>
#include <utility>

namespace {

// Empty buffers share one static text, so a move never allocates.
char g_empty[1] = {0};

constexpr size_t kTooBig = 2147483647;

} // namespace

ArCharBuffer::ArCharBuffer(const char* text) : m_bytes(g_empty)
{
    if (!text)
        return;
    const size_t n = std::strlen(text);
    if (n >= kTooBig) {
        if (arreport::verboseLevel() == 4)
            arreport::trace(u"Error:  Very big input string, truncating to empty string!!!");
        return;
    }
    if (n == 0)
        return;
    m_bytes = new char[n + 1];
    std::memcpy(m_bytes, text, n + 1);
}

ArCharBuffer::ArCharBuffer(ArCharBuffer&& other) noexcept : m_bytes(std::exchange(other.m_bytes, g_empty)) {}

ArCharBuffer& ArCharBuffer::operator=(const ArCharBuffer& other)
{
    ArCharBuffer copy(other);
    swap(copy);
    return *this;
}

ArCharBuffer& ArCharBuffer::operator=(ArCharBuffer&& other) noexcept
{
    ArCharBuffer taken(std::move(other));
    swap(taken);
    return *this;
}

ArCharBuffer::~ArCharBuffer()
{
    if (m_bytes != g_empty)
        delete[] m_bytes;
}

void ArCharBuffer::swap(ArCharBuffer& other) noexcept { std::swap(m_bytes, other.m_bytes); }

ArCharBuffer ArCharBuffer::fromUTF8(const ArStringA& text) { return fromUTF8(text.c_str()); }

ArCharBuffer ArCharBuffer::fromUTF8(const char* text) { return ArString(text).toOEM(); }
