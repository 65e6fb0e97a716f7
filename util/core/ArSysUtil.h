// ArSysUtil: the process and machine figures the server watches.
//
// Static functions only. The root's periodic sample reads CPU and memory use, thread-count
// settings scale with the processor count, and pool collection compares cached memory with
// the free address space (getAvailVirtual). No function reports an error: a figure that cannot
// be read is 0.
//
// Every memory and CPU figure comes through one source of readings, which tests replace
// (setSourceForTest); the processor count and the OS version are always read for real.
#pragma once

#include "util/core/ArString.h"
#include "util/platform/ArSysInfo.h"

#include <cstdint>

class ArSysUtil {
public:
    // Processors this process may use. Read once and kept without a lock (concurrent first
    // callers store the same value); a kept 0 is read again.
    static int getNumberOfProcessors();

    // Resident set of the process in bytes; 0 when it cannot be read.
    static uint64_t getWorkingSetSize();

    // Private memory the process commits (resident anonymous + swapped) in bytes; 0 when it
    // cannot be read.
    static uint64_t getPagefileUsage();

    // Working set × 100 ÷ physical memory, truncated; 0 when either cannot be read.
    static int getMemoryUsagePercent();

    // Free address space of the process in bytes: (RLIMIT_AS when finite, else 2^47) minus the
    // address space in use, at least 0. Deliberately not free RAM: pool collection measures
    // the room the process can still grow into.
    static uint64_t getAvailVirtual();

    // Memory in use on the machine in percent: (total − available) × 100 ÷ total; 0 when it
    // cannot be read.
    static int getMemoryLoad();

    // CPU use of the process since the previous sample, in percent of one processor (above 100
    // when several processors work for it). A call less than 999 ms after the last sample
    // answers that sample's value; a later one takes a new sample. The first sample measures
    // from the start of the monotonic millisecond count. Safe from any thread.
    static int getCPUUsage();

    // Milliseconds of CLOCK_MONOTONIC, as 32 bits (wraps after about 49 days).
    static uint32_t timeGetTime();

    // "LINUX".
    static ArString getOSName();

    // The first three numbers of the kernel release ("6.1.0" for "6.1.0-18-amd64"), joined by
    // "."; missing numbers count as 0.
    static ArString getOSVersion();

    // Debug rights over other processes are never taken: always false, with `report` set to
    // the text that says no step ran and the call is not implemented (error 38, ENOSYS).
    static bool enableDebugPrivilege(ArString& report);

    // The readings behind the memory and CPU figures.
    struct Source {
        bool (*processMemory)(arplatform::ProcessMemory& out);
        bool (*systemMemory)(arplatform::SystemMemory& out);
        uint64_t (*addressSpaceLimit)();
        uint64_t (*cpuTime100ns)();
        uint32_t (*timeGetTime)();
    };
    // Test seam: replaces the readings (null: the real ones) and forgets the CPU sample.
    // Not for use while other threads read figures.
    static void setSourceForTest(const Source* source);
};
