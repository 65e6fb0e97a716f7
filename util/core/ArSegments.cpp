/*
 * Builds, grows and recycles the entry tables of gathered sends; release leaves it to the shared
 * pool code whether a table is deleted or kept for reuse.
 */
#include "util/core/ArSegments.h"

#include "util/core/ArPool.h"

#include <utility>

ArSegments::ArSegments(uint32_t entries, ArSegmentsPool* pool)
    : ArObject(pool != nullptr ? 1 : 0), m_capacity(entries), m_used(0),
      m_entries(new struct iovec[entries]()), m_blocks(new ArMemory*[entries]()),
      m_scratch(arsegments::kScratchSize, nullptr), m_pool(pool), m_reuseCount(0), m_link(nullptr)
{
}

ArSegments::~ArSegments() = default;

int32_t ArSegments::release()
{
    return arpool::releaseUnit(this, m_pool, m_reuseCount);
}

void ArSegments::reserve(uint32_t n)
{
    if (m_capacity >= n)
        return;
    // Both new arrays exist before either member changes, so when the second allocation throws,
    // the first is freed and the table is untouched.
    std::unique_ptr<struct iovec[]> entries(new struct iovec[n]());
    std::unique_ptr<ArMemory*[]> blocks(new ArMemory*[n]());
    m_entries = std::move(entries);
    m_blocks = std::move(blocks);
    m_capacity = n;
}

void ArSegments::swapScratch(ArSegments& other)
{
    ArMemoryPtr mine = std::move(m_scratch);
    m_scratch = std::move(other.m_scratch);
    other.m_scratch = std::move(mine);
}

ArSegmentsPtr::ArSegmentsPtr(uint32_t entries, ArSegmentsPool* pool)
    : ArPtr<ArSegments>(pool != nullptr ? pool->allocate(entries) : new ArSegments(entries, nullptr))
{
}
