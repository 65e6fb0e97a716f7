// ArObject: the base of every shared, reference-counted object.
//
// The count is intrusive and atomic; ownership is expressed through ArPtr (util/core/ArPtr.h).
// A new object has count 0 and belongs to nobody until the first ArPtr takes it. The release
// that takes the count to 0 (or below) deletes the object through its virtual destructor.
// Pooled types override release() to hand the object back to their pool instead, and start
// from count 1 (the pool's own hold) through the protected constructor.
//
// Only the count is thread-safe: getRefCount, addRef and release may be called from any
// thread without a lock. Everything else in a derived class is guarded by that class's locks.
#pragma once

#include <atomic>
#include <cstdint>

class ArObject {
public:
    ArObject() : m_refCount(0) {}
    // A copy is a new object: it starts unowned instead of inheriting the source's holders.
    ArObject(const ArObject&) : m_refCount(0) {}
    // Assigning the contents of another object leaves this object's holders alone.
    ArObject& operator=(const ArObject&) { return *this; }

    // Clean-up lives in the derived destructors.
    virtual ~ArObject();

    // The current count (an atomic read). Only a hint once other threads hold the object.
    virtual int32_t getRefCount() const;

    // Adds one reference; returns the new count.
    virtual int32_t addRef();

    // Drops one reference; returns the new count when it is still above 0. Otherwise deletes
    // the object and returns 0: the caller must not touch the object after a result of 0.
    // A new count below 0 (a release without a matching addRef, a double release or a corrupted
    // count) is reported as a failed check before the object is deleted all the same.
    virtual int32_t release();

    // The object's own address.
    virtual ArObject* self();

    // Always true; kept as an extension point of the base.
    virtual bool check();

    // Does nothing; kept as an extension point of the base.
    virtual void hook();

protected:
    // For pooled types, which start with the pool's own hold (initialCount 1).
    explicit ArObject(int32_t initialCount) : m_refCount(initialCount) {}

private:
    std::atomic<int32_t> m_refCount;
};

// Atomically decrements the counter at `counter` (must not be null) and returns the new value.
// Acquire-release ordering, so a caller that sees 0 also sees every write made before the other
// holders' decrements and may free what the counter guards.
int32_t arInterlockedDecrement(std::atomic<int32_t>* counter);
