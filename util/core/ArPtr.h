// ArPtr: the owning smart pointer of reference-counted objects.
//
// ArPtr<T> holds one reference to a T derived from ArObject (the count lives in the object, so
// wrapping the same raw pointer twice is safe). Every change of the held object takes the new
// reference before it drops the old one, and clears the stored pointer before the old object's
// release runs: a destructor reached from that release may read or reset this very pointer,
// or the new object may be owned by the old one, and neither may see a dangling pointer.
//
// One ArPtr variable is not thread-safe; two threads may each hold their own ArPtr to one
// object. There is no null check on access.
//
// Named pointers: `AR_DECLARE_PTR(ArFoo)` declares `ArFooPtr`, a thin subclass of ArPtr<ArFoo>
// with the same layout. The two convert into each other implicitly (no count change beyond the
// copy's own reference), so either name may be used anywhere. A named pointer that needs its
// own constructors is written out by hand with AR_PTR_MEMBERS in its body:
//
//     class ArMemoryPtr : public ArPtr<ArMemory> {
//     public:
//         AR_PTR_MEMBERS(ArMemoryPtr, ArMemory)
//         ArMemoryPtr(int64_t length, ArMemoryPool* pool);
//     };
#pragma once

#include "util/core/ArObject.h"

#include <cstddef>
#include <type_traits>
#include <utility>

template <class T, class B = ArObject>
class ArPtr {
public:
    ArPtr() noexcept : m_ptr(nullptr) {}

    // Takes a reference on `p` when it is not null. Implicit on purpose: a raw pointer may be
    // handed wherever a pointer is taken. Note that a new object (count 0) handed to a
    // temporary ArPtr is deleted when that temporary goes.
    ArPtr(T* p) : m_ptr(p) { addRefOf(m_ptr); }

    ArPtr(const ArPtr& other) : m_ptr(other.m_ptr) { addRefOf(m_ptr); }

    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    ArPtr(const ArPtr<U, B>& other) : m_ptr(other.get())
    {
        addRefOf(m_ptr);
    }

    // Moves take the reference over; no count changes and the source is left empty.
    ArPtr(ArPtr&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr)) {}

    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    ArPtr(ArPtr<U, B>&& other) noexcept : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }

    // Clears the stored pointer, then releases the old object.
    virtual ~ArPtr() { reset(); }

    // Same object (both empty included): nothing happens. Otherwise stores the new object,
    // takes a reference on it and only then releases the old one. Returns *this.
    ArPtr& operator=(const ArPtr& other)
    {
        assign(other.m_ptr);
        return *this;
    }

    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    ArPtr& operator=(const ArPtr<U, B>& other)
    {
        assign(other.get());
        return *this;
    }

    // Same rule as the copy, from a raw pointer.
    ArPtr& operator=(T* p)
    {
        assign(p);
        return *this;
    }

    // Takes the source's reference over and leaves the source empty; releases the old object
    // (even when it is the same object, since the source's reference is then surplus).
    ArPtr& operator=(ArPtr&& other) noexcept
    {
        if (this != &other)
            moveAssign(std::exchange(other.m_ptr, nullptr));
        return *this;
    }

    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    ArPtr& operator=(ArPtr<U, B>&& other) noexcept
    {
        moveAssign(std::exchange(other.m_ptr, nullptr));
        return *this;
    }

    // With no argument, or null: clears the stored pointer, then releases the old object.
    // Otherwise the assignment rule applies.
    void reset(T* p = nullptr) { assign(p); }

    T* get() const noexcept { return m_ptr; }
    T* operator->() const noexcept { return m_ptr; }
    T& operator*() const noexcept { return *m_ptr; }
    explicit operator bool() const noexcept { return m_ptr != nullptr; }
    bool isNull() const noexcept { return m_ptr == nullptr; }

    // Identity of the held objects; != and the reversed forms follow from these.
    template <class U>
    bool operator==(const ArPtr<U, B>& other) const noexcept
    {
        return m_ptr == other.get();
    }
    bool operator==(const T* p) const noexcept { return m_ptr == p; }

private:
    template <class, class>
    friend class ArPtr;

    static void addRefOf(T* p)
    {
        if (p)
            static_cast<B*>(p)->addRef();
    }
    static void releaseOf(T* p)
    {
        if (p)
            static_cast<B*>(p)->release();
    }

    void assign(T* p)
    {
        if (p == m_ptr)
            return;
        T* old = m_ptr;
        m_ptr = p;
        addRefOf(p);
        releaseOf(old);
    }

    void moveAssign(T* p) noexcept
    {
        T* old = m_ptr;
        m_ptr = p;
        releaseOf(old);
    }

    T* m_ptr;
};

// The members every named pointer class repeats: the inherited constructors plus conversion
// from and assignment of its ArPtr base (inheriting constructors does not bring those along).
#define AR_PTR_MEMBERS(Name, T)                                                                             \
    using ArPtr<T>::ArPtr;                                                                                  \
    Name() noexcept = default;                                                                              \
    Name(const Name&) = default;                                                                            \
    Name(Name&&) noexcept = default;                                                                        \
    Name(const ArPtr<T>& other) : ArPtr<T>(other) {}                                                        \
    Name(ArPtr<T>&& other) noexcept : ArPtr<T>(std::move(other)) {}                                         \
    ~Name() override = default;                                                                             \
    Name& operator=(const Name&) = default;                                                                 \
    Name& operator=(Name&&) noexcept = default;                                                             \
    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>                            \
    Name& operator=(const ArPtr<U>& other)                                                                  \
    {                                                                                                       \
        ArPtr<T>::operator=(other);                                                                         \
        return *this;                                                                                       \
    }                                                                                                       \
    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>                            \
    Name& operator=(ArPtr<U>&& other) noexcept                                                              \
    {                                                                                                       \
        ArPtr<T>::operator=(std::move(other));                                                              \
        return *this;                                                                                       \
    }                                                                                                       \
    Name& operator=(T* p)                                                                                   \
    {                                                                                                       \
        ArPtr<T>::operator=(p);                                                                             \
        return *this;                                                                                       \
    }

// Declares `<Class>Ptr` as a named pointer with no constructors of its own.
#define AR_DECLARE_PTR(Class)                                                                               \
    class Class##Ptr : public ArPtr<Class> {                                                                \
    public:                                                                                                 \
        AR_PTR_MEMBERS(Class##Ptr, Class)                                                                   \
    }

AR_DECLARE_PTR(ArObject);
