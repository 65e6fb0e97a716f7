/*
 * Checks the process and machine figures in two ways: against readings planted through
 * FakeSystemFigures, where the results follow by arithmetic, and against what nproc, ps and uname
 * print on the running machine. The planted readings apply while the fake object is in scope; the
 * other tests see the real system. CPU use depends on a sample kept from an earlier call, so the
 * steps of that test must run in their order.
 */
#include "util/core/ArSysUtil.h"

#include "tests/util/core/FakeSystemFigures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
// CPU time is planted in units of 100 ns, while the clock is in milliseconds.
constexpr uint64_t kMsIn100ns = 10000;

// The first line a command prints, without its line end.
std::string firstLineOf(const std::string& command)
{
    std::string line;
    // A command that cannot be started or prints nothing yields an empty string, which is why
    // callers assert on that before they use the result.
    if (FILE* out = ::popen(command.c_str(), "r")) {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, out) != nullptr)
            line = buffer;
        ::pclose(out);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

TEST(ArSysUtil, CpuUsageIsResampledOnlyAfterASecond)
{
    FakeSystemFigures figures;
    figures->time = 100000;
    figures->cpuTime = 0;
    EXPECT_EQ(ArSysUtil::getCPUUsage(), 0); // first sample, against the whole clock
    struct Step {
        // Usage is CPU units / elapsed ms / 100. With 200 ms of CPU in 1000 ms that is 2000000 /
        // 1000 / 100 = 20, and 3000 ms of CPU gives 300, so the figure is not capped at 100.
        uint32_t afterMs;
        uint64_t cpuMs;
        int expected;
    };
    // Times and CPU use are relative to the previous new sample.
    const Step steps[] = {
        {1000, 200, 20},   // 200 ms of CPU in 1000 ms
        {500, 500, 20},    // too soon: the last value, and no new sample taken
        {999, 0, 50},      // 999 ms on: the 500 ms of CPU added meanwhile, 5e6 / 999 / 100
        {1000, 3000, 300}, // three busy processors
        {998, 5000, 300},
    };
    uint32_t sampleTime = figures->time;
    uint64_t cpu = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.afterMs);
        // The CPU total grows on every step, also on those that come too soon. The 500 ms added at
        // such a step are therefore counted at the next new sample.
        cpu += s.cpuMs * kMsIn100ns;
        figures->cpuTime = cpu;
        figures->time = sampleTime + s.afterMs;
        const int usage = ArSysUtil::getCPUUsage();
        // Follows the sampling rule of the code: from 999 ms on a new sample is taken and becomes
        // the base. After 500 or 998 ms the base must stay, or the following steps would be
        // measured from the wrong time.
        if (s.afterMs >= 999)
            sampleTime = figures->time;
        EXPECT_EQ(usage, s.expected);
    }
}

TEST(ArSysUtil, MemoryFiguresFromTheReadings)
{
    FakeSystemFigures figures;
    figures->process.vmRss = kGiB;
    figures->process.rssAnon = 300;
    figures->process.vmSwap = 20;
    figures->process.vmSize = 5000;
    figures->system.total = 8 * kGiB;
    figures->system.available = 6 * kGiB;
    figures->addressLimit = 12000;
    EXPECT_EQ(ArSysUtil::getWorkingSetSize(), kGiB);
    // Anonymous resident memory plus swap: 300 + 20.
    EXPECT_EQ(ArSysUtil::getPagefileUsage(), 320u);
    EXPECT_EQ(ArSysUtil::getMemoryUsagePercent(), 12); // 12.5, truncated
    // The load is the share that is not available: (8 - 6) / 8 GiB = 25 percent.
    EXPECT_EQ(ArSysUtil::getMemoryLoad(), 25);
    EXPECT_EQ(ArSysUtil::getAvailVirtual(), 7000u);
    // The size now exceeds the limit. In unsigned arithmetic 12000 - 20000 would wrap to a huge
    // number, so the result is held at 0.
    figures->process.vmSize = 20000;
    EXPECT_EQ(ArSysUtil::getAvailVirtual(), 0u); // never below 0
    // Failed readings must give 0 and not the figures read before, which are still in the fake.
    figures->processOk = false;
    figures->systemOk = false;
    EXPECT_EQ(ArSysUtil::getWorkingSetSize(), 0u);
    EXPECT_EQ(ArSysUtil::getPagefileUsage(), 0u);
    EXPECT_EQ(ArSysUtil::getMemoryUsagePercent(), 0);
    EXPECT_EQ(ArSysUtil::getMemoryLoad(), 0);
}

TEST(ArSysUtil, TheProcessorCountMatchesNproc)
{
    const std::string nproc = firstLineOf("nproc");
    ASSERT_FALSE(nproc.empty());
    // nproc counts the processors this process may run on, which can be fewer than the machine
    // has.
    EXPECT_EQ(ArSysUtil::getNumberOfProcessors(), std::atoi(nproc.c_str()));
    EXPECT_EQ(ArSysUtil::getNumberOfProcessors(), std::atoi(nproc.c_str())); // the kept value
}

TEST(ArSysUtil, TheWorkingSetMatchesPs)
{
    const uint64_t ours = ArSysUtil::getWorkingSetSize();
    // The "=" after rss suppresses the column heading, so the first line is the number itself, in
    // KiB.
    const std::string rss = firstLineOf("ps -o rss= -p " + std::to_string(::getpid()));
    ASSERT_FALSE(rss.empty());
    const double theirs = std::atof(rss.c_str()) * 1024.0;
    // Both read the same kernel account moments apart; allow for what the process did between.
    EXPECT_NEAR(static_cast<double>(ours), theirs, 0.1 * theirs + 16.0 * 1024 * 1024);
    EXPECT_GT(ArSysUtil::getPagefileUsage(), 0u);
    EXPECT_GT(ArSysUtil::getAvailVirtual(), 0u);
    const int load = ArSysUtil::getMemoryLoad();
    EXPECT_GE(load, 0);
    EXPECT_LE(load, 100);
}

TEST(ArSysUtil, TheOsVersionIsTheKernelReleasesFirstThreeNumbers)
{
    EXPECT_EQ(ArSysUtil::getOSName(), ArString(u"LINUX"));
    const std::string release = firstLineOf("uname -r");
    ASSERT_FALSE(release.empty());
    // The temporary from toUTF8() lives to the end of this statement, long enough for std::string
    // to copy its characters.
    const std::string ours = ArSysUtil::getOSVersion().toUTF8().c_str();
    // uname -r starts with "a.b.c" (or "a.b" before a suffix): ours is that, padded with ".0".
    std::string expected;
    int numbers = 0;
    size_t p = 0;
    while (numbers < 3 && p < release.size() && std::isdigit(static_cast<unsigned char>(release[p]))) {
        size_t q = p;
        while (q < release.size() && std::isdigit(static_cast<unsigned char>(release[q])))
            ++q;
        if (numbers > 0)
            expected += '.';
        expected += std::to_string(std::stoul(release.substr(p, q - p)));
        ++numbers;
        // Only a dot leads on to another number. Any other character moves p to the end and stops
        // the loop: "6.1-rc2" gives 6 and 1, and the padding makes it "6.1.0".
        p = q < release.size() && release[q] == '.' ? q + 1 : release.size();
    }
    for (; numbers < 3; ++numbers)
        expected += ".0";
    EXPECT_EQ(ours, expected);
}

TEST(ArSysUtil, TheDebugPrivilegeIsNeverTaken)
{
    // Starts with other text to show that the report replaces it instead of being appended.
    ArString report(u"old text");
    EXPECT_FALSE(ArSysUtil::enableDebugPrivilege(report));
    EXPECT_EQ(report, ArString(u"OpenProcessToken->(0) LookupPrivilegeValue->(0) AdjustTokenPriviliges->(0) "
                               u"GetLastError->(38)\n"));
}

TEST(ArSysUtil, TimeGetTimeIsTheMonotonicClock)
{
    const uint32_t a = ArSysUtil::timeGetTime();
    const uint32_t b = ArSysUtil::timeGetTime();
    // The unsigned difference stays right when the 32-bit count wraps between the calls: from
    // 4294967295 to 4 it is 5. A clock that ran backwards would give a huge difference and fail.
    EXPECT_LE(static_cast<uint32_t>(b - a), 1000u);
}

} // namespace
