#include "util/core/ArStringPool.h"

#include "util/core/ArStringBuffer.h"

#include <cstring>

namespace buf = arstringbuffer;

namespace {

// The operations are written once for both unit types; ArStringA uses the char forms.
template <class U>
U* internUnits(const U* text, int64_t length)
{
    const int n = buf::resolveLength(text, length);
    if (n == 0)
        return buf::emptyText<U>();
    return buf::privateCopy(text, n);
}

template <class U>
void releaseBuffer(U* buffer)
{
    // Pooled buffers stay with the pool; the shared empty buffer is never freed.
    if (buf::flag(buffer) == buf::kPrivate)
        buf::freeBlock(buffer);
}

template <class U>
U* makePrivateBuffer(U* buffer)
{
    if (buf::flag(buffer) == buf::kPrivate)
        return buffer;
    U* copy = buf::privateCopy(buffer, buf::length(buffer));
    releaseBuffer(buffer);
    return copy;
}

template <class U>
U* assignUnits(U* buffer, const U* text, int64_t length)
{
    const int n = buf::resolveLength(text, length);
    if (buf::flag(buffer) == buf::kPrivate && buf::fitsInPlace(buf::length(buffer), n)) {
        if (n > 0)
            std::memmove(buffer, text, sizeof(U) * static_cast<size_t>(n));
        buffer[n] = 0;
        buf::storeLength(buffer, n);
        return buffer;
    }
    U* fresh = internUnits(text, n);
    releaseBuffer(buffer);
    return fresh;
}

template <class U>
U* appendUnits(U* buffer, const U* text, int64_t length)
{
    const int oldLength = buf::length(buffer);
    int added = buf::resolveLength(text, length);
    if (added > buf::kMaxLength - oldLength) {
        AR_CHECK_FAILED();
        added = buf::kMaxLength - oldLength;
    }
    const int joined = oldLength + added;
    if (buf::flag(buffer) == buf::kPrivate && buf::fitsInPlace(oldLength, joined)) {
        if (added > 0)
            std::memmove(buffer + oldLength, text, sizeof(U) * static_cast<size_t>(added));
        buffer[joined] = 0;
        buf::storeLength(buffer, joined);
        return buffer;
    }
    U* fresh = buf::allocatePrivate<U>(buf::capacityFor(joined));
    if (oldLength > 0)
        std::memcpy(fresh, buffer, sizeof(U) * static_cast<size_t>(oldLength));
    if (added > 0)
        std::memcpy(fresh + oldLength, text, sizeof(U) * static_cast<size_t>(added));
    fresh[joined] = 0;
    buf::storeLength(fresh, joined);
    releaseBuffer(buffer);
    return fresh;
}

template <class U>
void setBufferLength(U* buffer, int length)
{
    if (buf::flag(buffer) != buf::kPrivate)
        return;
    const int oldLength = buf::length(buffer);
    // Growing is allowed only as far as an in-place append could go.
    if (length < 0 || (length > oldLength && !buf::fitsInPlace(oldLength, length))) {
        AR_CHECK_FAILED();
        return;
    }
    buffer[length] = 0;
    buf::storeLength(buffer, length);
}

template <class U>
int recomputeBufferLength(U* buffer)
{
    const int stored = buf::length(buffer);
    int n = 0;
    while (n < stored && buffer[n] != 0)
        ++n;
    setBufferLength(buffer, n);
    return n;
}

} // namespace

char16_t* ArStringPool::intern(const char16_t* text, int64_t length) { return internUnits(text, length); }

void ArStringPool::release(char16_t* buffer) { releaseBuffer(buffer); }

char16_t* ArStringPool::makePrivate(char16_t* buffer) { return makePrivateBuffer(buffer); }

char16_t* ArStringPool::assign(char16_t* buffer, const char16_t* text, int64_t length)
{
    return assignUnits(buffer, text, length);
}

char16_t* ArStringPool::append(char16_t* buffer, const char16_t* text, int64_t length)
{
    return appendUnits(buffer, text, length);
}

int ArStringPool::length(const char16_t* buffer) { return buf::length(buffer); }

int ArStringPool::flag(const char16_t* buffer) { return buf::flag(buffer); }

void ArStringPool::setLength(char16_t* buffer, int length) { setBufferLength(buffer, length); }

int ArStringPool::recomputeLength(char16_t* buffer) { return recomputeBufferLength(buffer); }
