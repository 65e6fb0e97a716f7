/*
 * Checks the memory, processor and kernel figures: parseKbField against a made-up status text with
 * exact results, then the real readers against relations that must hold on a running system.
 */
#include "util/platform/ArSysInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ArSysInfo, KbFieldsAreReadOnlyAtTheStartOfALine)
{
    // The "XVmRSS" line comes first so that a plain substring search would find 99 instead of
    // 1234. The "Big" number fits in 64 bits but not once multiplied by 1024.
    const std::string status = "Name:\tx\nXVmRSS:\t 99 kB\nVmRSS:\t    1234 kB\nThreads:\t7\nVmSwap:\tkB\n"
                               "Big:\t18446744073709551615 kB\nHuge:\t99999999999999999999\n";
    struct Case {
        const char* key;
        bool found;
        uint64_t value;
    };
    const Case cases[] = {
        {"VmRSS:", true, 1234 * 1024},                     // not the XVmRSS line
        {"Threads:", true, 7},                             // no unit: as it stands
        {"VmSwap:", false, 0},                             // no number
        {"Missing:", false, 0},        {"Big:", false, 0}, // too large once scaled to bytes
        {"Huge:", false, 0},                               // too large for 64 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // 42 is a marker: a failed parse must leave the caller's value alone.
        uint64_t value = 42;
        EXPECT_EQ(arplatform::parseKbField(status, c.key, value), c.found);
        EXPECT_EQ(value, c.found ? c.value : 42u);
    }
}

TEST(ArSysInfo, TheRealFiguresCanBeRead)
{
    arplatform::ProcessMemory process;
    ASSERT_TRUE(arplatform::readProcessMemory(process));
    EXPECT_GT(process.vmRss, 0u);
    EXPECT_GE(process.vmSize, process.vmRss);
    arplatform::SystemMemory system;
    ASSERT_TRUE(arplatform::readSystemMemory(system));
    EXPECT_GT(system.total, 0u);
    EXPECT_LE(system.available, system.total);
    EXPECT_GT(arplatform::addressSpaceLimit(), process.vmSize);
    EXPECT_GE(arplatform::processorCount(), 1);
    EXPECT_FALSE(arplatform::kernelRelease().empty());
    const uint64_t before = arplatform::processCpuTime100ns();
    // CPU time advances in steps, so the loop burns time until the figure moves; volatile keeps
    // the compiler from dropping the work.
    volatile uint64_t spin = 0;
    while (arplatform::processCpuTime100ns() == before)
        spin = spin + 1;
    EXPECT_GT(arplatform::processCpuTime100ns(), before);
}

} // namespace
