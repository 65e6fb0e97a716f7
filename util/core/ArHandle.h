// ArHandle: scope holders for operating-system resources and thin system-call wrappers.
//
// ScopedHandle owns a file descriptor (-1 for none), ScopedLibrary a module from dlopen
// (null for none), ScopedHeapObject<T> a heap object (null for none). Each frees what it holds
// exactly once: on destruction, on reset to another value, or on being assigned over. The raw
// value is stored as it is, without a validity test. Holders are movable, not copyable.
#pragma once

#include <cstdint>
#include <utility>

// One holder shape for every resource kind; Traits supplies the empty value and the release.
template <class Traits>
class ArScopedResource {
public:
    using Value = typename Traits::Value;

    explicit ArScopedResource(Value value = Traits::none()) noexcept : m_value(value) {}
    ~ArScopedResource() { freeValue(m_value); }

    ArScopedResource(const ArScopedResource&) = delete;
    ArScopedResource& operator=(const ArScopedResource&) = delete;

    ArScopedResource(ArScopedResource&& other) noexcept : m_value(other.release()) {}
    // Frees the held value, then takes the source's over (the source is left empty).
    ArScopedResource& operator=(ArScopedResource&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    // The raw value (still owned by the holder).
    Value get() const noexcept { return m_value; }
    // Same as get().
    Value handle() const noexcept { return get(); }

    // Gives ownership up without freeing and returns the value; the holder is left empty.
    Value release() noexcept { return std::exchange(m_value, Traits::none()); }

    // Frees the held value and stores `value`. Resetting to the value already held changes
    // nothing (freeing it first would leave the holder with a dead value).
    void reset(Value value = Traits::none()) noexcept
    {
        if (value == m_value)
            return;
        freeValue(std::exchange(m_value, value));
    }

private:
    static void freeValue(Value value) noexcept
    {
        if (value != Traits::none())
            Traits::free(value);
    }

    Value m_value;
};

struct ArFdTraits {
    using Value = int;
    static constexpr int none() noexcept { return -1; }
    // close() once, never again on EINTR: Linux has released the descriptor by then, and a
    // second close could hit a descriptor another thread has just been given.
    static void free(int fd) noexcept;
};

struct ArLibraryTraits {
    using Value = void*;
    static constexpr void* none() noexcept { return nullptr; }
    static void free(void* module) noexcept;
};

template <class T>
struct ArHeapTraits {
    using Value = T*;
    static constexpr T* none() noexcept { return nullptr; }
    static void free(T* p) noexcept { delete p; }
};

using ScopedHandle = ArScopedResource<ArFdTraits>;
using ScopedLibrary = ArScopedResource<ArLibraryTraits>;
template <class T>
using ScopedHeapObject = ArScopedResource<ArHeapTraits<T>>;

// close(fd) once (no retry on EINTR, see ArFdTraits); true when it returned 0.
bool closeHandle(int fd);

// dlclose(module); true when it returned 0. A null module is false without a call, since
// dlclose does not accept null.
bool freeLibrary(void* module);

struct ArSystemInfo {
    uint32_t pageSize;
    // The unit of address-space reservations; the page size on Linux.
    uint32_t allocationGranularity;
    // Processors online, at least 1.
    uint32_t processorCount;
};

// Fills `info` from sysconf; a value sysconf cannot give falls back to 4096 bytes per page
// and one processor.
void getSystemInfo(ArSystemInfo& info);
