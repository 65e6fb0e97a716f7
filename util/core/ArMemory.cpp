#include "util/core/ArMemory.h"

#include "util/core/ArPool.h"

#include <cstring>

namespace {

std::atomic<ArMemory::AllocationHook> g_allocationHook{nullptr};

} // namespace

ArMemory::ArMemory(uint32_t length, ArMemoryPool* pool)
    : ArObject(pool != nullptr ? 1 : 0), m_data(newBuffer(length)), m_capacity(length), m_length(0),
      m_fillPosition(0), m_pool(pool), m_reuseCount(0), m_link(nullptr), m_free(&ArMemory::deleteArray)
{
}

ArMemory::ArMemory(uint8_t* data, uint32_t length, FreeFunction freeFunction)
    : ArObject(0), m_data(data), m_capacity(length), m_length(0), m_fillPosition(0), m_pool(nullptr),
      m_reuseCount(0), m_link(nullptr), m_free(freeFunction)
{
}

ArMemory::~ArMemory()
{
    if (m_free != nullptr)
        m_free(m_data);
}

int32_t ArMemory::release()
{
    return arpool::releaseUnit(this, m_pool, m_reuseCount);
}

void ArMemory::ensureCapacity(uint32_t n)
{
    if (m_capacity >= n)
        return;
    uint8_t* fresh = newBuffer(n);
    if (m_free != nullptr)
        m_free(m_data);
    m_data = fresh;
    m_capacity = n;
    m_free = &ArMemory::deleteArray;
}

uint32_t ArMemory::append(const void* source, uint32_t n)
{
    const uint32_t fill = fillPosition();
    const uint32_t room = fill < m_capacity ? m_capacity - fill : 0;
    const uint32_t count = n < room ? n : room;
    if (count > 0)
        std::memcpy(m_data + fill, source, count);
    setFillPosition(fill + count);
    return count;
}

void ArMemory::deleteArray(uint8_t* data)
{
    delete[] data;
}

void ArMemory::setAllocationHookForTest(AllocationHook hook)
{
    g_allocationHook.store(hook, std::memory_order_release);
}

uint8_t* ArMemory::newBuffer(uint32_t size)
{
    if (AllocationHook hook = g_allocationHook.load(std::memory_order_acquire))
        hook(size);
    return new uint8_t[size];
}

ArMemoryPtr::ArMemoryPtr(uint32_t length, ArMemoryPool* pool)
    : ArPtr<ArMemory>(pool != nullptr ? pool->allocate(length) : new ArMemory(length, nullptr))
{
}
