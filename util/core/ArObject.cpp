#include "util/core/ArObject.h"

#include "util/core/ArReport.h"

ArObject::~ArObject() = default;

int32_t ArObject::getRefCount() const
{
    return m_refCount.load(std::memory_order_acquire);
}

int32_t ArObject::addRef()
{
    // A new reference is always taken through an existing one, so it needs no ordering.
    return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

int32_t ArObject::release()
{
    const int32_t count = arInterlockedDecrement(&m_refCount);
    if (count > 0)
        return count;
    if (count < 0)
        AR_CHECK_FAILED();
    // Deleting even on a negative count: leaving the object alive would only defer the fault.
    delete this;
    return 0;
}

ArObject* ArObject::self()
{
    return this;
}

bool ArObject::check()
{
    return true;
}

void ArObject::hook() {}

int32_t arInterlockedDecrement(std::atomic<int32_t>* counter)
{
    return counter->fetch_sub(1, std::memory_order_acq_rel) - 1;
}
