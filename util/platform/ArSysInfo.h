// ArSysInfo: the process and machine figures that ArSysUtil turns into its results.
//
// Everything here is a plain reading of the kernel's own accounts (/proc, getrusage,
// getrlimit, sched_getaffinity, uname, CLOCK_MONOTONIC); nothing is cached and no figure is
// derived from another. Each call is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace arplatform {

// The calling process's memory, in bytes (from /proc/self/status).
struct ProcessMemory {
    uint64_t vmRss = 0;   // resident set
    uint64_t rssAnon = 0; // resident anonymous memory
    uint64_t vmSwap = 0;  // swapped-out anonymous memory
    uint64_t vmSize = 0;  // address space in use
};

// The machine's memory, in bytes (from /proc/meminfo).
struct SystemMemory {
    uint64_t total = 0;     // MemTotal
    uint64_t available = 0; // MemAvailable
};

// Fills `out`; false (with `out` zeroed) when the file cannot be read or a field is missing.
bool readProcessMemory(ProcessMemory& out);
bool readSystemMemory(SystemMemory& out);

// The size limit of the process's address space: RLIMIT_AS when finite, else 2^47 (the user
// half of a 48-bit address space).
uint64_t addressSpaceLimit();

// User + system CPU time of the whole process so far, in 100-ns units.
uint64_t processCpuTime100ns();

// Processors this process may run on (its affinity mask), else the processors online; at
// least 1.
int processorCount();

// The kernel's release text (uname's release field); empty when uname fails.
std::string kernelRelease();

// CLOCK_MONOTONIC in milliseconds, truncated to 32 bits (wraps after about 49 days).
uint32_t monotonicMs32();

// Reads the decimal number after `key` in a "Key:   1234 kB" listing such as /proc/self/status,
// scaled to bytes when a "kB" unit follows. `key` must include the colon. False when the key
// does not start a line of `text` or no number follows it. Exposed for tests.
bool parseKbField(const std::string& text, const char* key, uint64_t& out);

} // namespace arplatform
