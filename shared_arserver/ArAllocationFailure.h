// ArAllocationFailure: the buffers of the message layer, and a test seam that fails one of them.
//
// Message bodies, deep copies and the data parser's writer buffers are made here with
// new (std::nothrow), so running out of memory is an ordinary result (null) that the callers
// turn into false, a null copy or ArOutOfMemory. Tests arm the seam to make the n-th
// allocation from now fail, which reaches those paths without exhausting real memory.
//
// Thread-safe: the countdown is one process-wide atomic, shared by all threads (a test that
// arms it should keep other threads of its own from allocating meanwhile).
#pragma once

#include <cstddef>
#include <cstdint>

class ArAllocationFailure {
public:
    // `count` bytes from the heap (new[]; free with delete[]), or null when the heap refuses or
    // the seam makes this allocation fail.
    static uint8_t* allocate(size_t count);

    // Test seam: the n-th allocation from now fails (1: the next one); the seam then disarms
    // itself. 0 disarms it at once.
    static void failNthForTest(uint32_t n);
    // Allocations left before the armed failure (0 while disarmed).
    static uint32_t pendingForTest();

    // Counts one allocation against the armed seam; true when this one is to fail. For other
    // allocation sites of the message layer that do not go through allocate().
    static bool shouldFail();
};

// Arms the seam for a scope and disarms it when the scope ends.
class ArAllocationFailureScope {
public:
    explicit ArAllocationFailureScope(uint32_t n) { ArAllocationFailure::failNthForTest(n); }
    ~ArAllocationFailureScope() { ArAllocationFailure::failNthForTest(0); }
    ArAllocationFailureScope(const ArAllocationFailureScope&) = delete;
    ArAllocationFailureScope& operator=(const ArAllocationFailureScope&) = delete;
};
