/*
 * Answers process and machine figures by calling through a table of reading functions and doing
 * small sums on the results. The memory figures keep no state and are read afresh, while the
 * processor count is kept and CPU use comes from the difference to a stored sample. That sample
 * and the replacement of the table share one lock, so a sample never mixes two sources.
 */
#include "util/core/ArSysUtil.h"

#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/CallOnce.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <cerrno>
#include <string>

namespace {

const ArSysUtil::Source kRealSource{&arplatform::readProcessMemory, &arplatform::readSystemMemory,
                                    &arplatform::addressSpaceLimit, &arplatform::processCpuTime100ns,
                                    &arplatform::monotonicMs32};

// The release store and acquire load pair up, so a thread that sees a new table also sees its
// contents.
std::atomic<const ArSysUtil::Source*> g_source{&kRealSource};

const ArSysUtil::Source& source()
{
    return *g_source.load(std::memory_order_acquire);
}

std::atomic<int> g_processors{0};

// The CPU sample; read and written under its lock only.
struct CpuSample {
    int result = 0;
    uint64_t total = 0; // process CPU time at the sample, 100-ns units
    uint32_t time = 0;  // timeGetTime at the sample
};
CpuSample g_cpuSample;

// Made once, never destroyed: a sample may be taken while the process exits.
ArThreadOnlyMutex* g_cpuLock = nullptr;
wdx::util::OnceFlag g_cpuLockOnce;

class MakeCpuLock : public wdx::util::hidden::IOnce {
public:
    void run() override { g_cpuLock = new ArThreadOnlyMutex(true); }
};

ArThreadOnlyMutex* cpuLock()
{
    MakeCpuLock make;
    wdx::util::callOnce(&g_cpuLockOnce, make);
    return g_cpuLock;
}

// Reads up to three "."-separated numbers from the start of `text`.
void leadingNumbers(const std::string& text, unsigned numbers[3])
{
    size_t p = 0;
    for (int i = 0; i < 3; ++i) {
        numbers[i] = 0;
        if (i > 0) {
            // Without the dot `p` stays where it is, so the remaining numbers become 0: "6-rc.1"
            // gives 6, 0, 0.
            if (p >= text.size() || text[p] != '.')
                continue;
            ++p;
        }
        while (p < text.size() && text[p] >= '0' && text[p] <= '9') {
            // Stops at nine digits, at most 999,999,999, which fits 32 bits. Further digits are
            // still stepped over so that the next "." is found.
            if (numbers[i] < 100000000u)
                numbers[i] = numbers[i] * 10 + static_cast<unsigned>(text[p] - '0');
            ++p;
        }
    }
}

} // namespace

int ArSysUtil::getNumberOfProcessors()
{
    int count = g_processors.load(std::memory_order_relaxed);
    if (count == 0) {
        count = arplatform::processorCount();
        g_processors.store(count, std::memory_order_relaxed);
    }
    return count;
}

uint64_t ArSysUtil::getWorkingSetSize()
{
    arplatform::ProcessMemory m;
    return source().processMemory(m) ? m.vmRss : 0;
}

uint64_t ArSysUtil::getPagefileUsage()
{
    arplatform::ProcessMemory m;
    return source().processMemory(m) ? m.rssAnon + m.vmSwap : 0;
}

int ArSysUtil::getMemoryUsagePercent()
{
    arplatform::ProcessMemory process;
    arplatform::SystemMemory system;
    if (!source().processMemory(process) || !source().systemMemory(system) || system.total == 0)
        return 0;
    // Computed in double so that bytes times 100 cannot overflow: 3 GiB of 16 GiB is 18.75,
    // answered as 18.
    return static_cast<int>(static_cast<double>(process.vmRss) * 100.0 / static_cast<double>(system.total));
}

uint64_t ArSysUtil::getAvailVirtual()
{
    arplatform::ProcessMemory m;
    const uint64_t limit = source().addressSpaceLimit();
    // When the use cannot be read nothing is subtracted, and the whole limit is the answer.
    if (!source().processMemory(m))
        return limit;
    return m.vmSize < limit ? limit - m.vmSize : 0;
}

int ArSysUtil::getMemoryLoad()
{
    arplatform::SystemMemory m;
    if (!source().systemMemory(m) || m.total == 0)
        return 0;
    const uint64_t used = m.available < m.total ? m.total - m.available : 0;
    return static_cast<int>(static_cast<double>(used) * 100.0 / static_cast<double>(m.total));
}

int ArSysUtil::getCPUUsage()
{
    ScopedMutexLock guard(cpuLock());
    const uint32_t now = source().timeGetTime();
    // Unsigned subtraction survives the wrap of the 32-bit clock: from 0xFFFFFF00 to 5 is 261 ms.
    const uint32_t elapsed = now - g_cpuSample.time;
    if (elapsed < 999)
        return g_cpuSample.result;
    const uint64_t total = source().cpuTime100ns();
    // One millisecond is 10,000 units of 100 ns, so dividing by milliseconds and then by 100 gives
    // percent. 15,000,000 units (1.5 s of CPU) in 1000 ms give 150.
    const uint64_t result = (total - g_cpuSample.total) / elapsed / 100u;
    g_cpuSample.result = static_cast<int>(result);
    g_cpuSample.total = total;
    g_cpuSample.time = now;
    return g_cpuSample.result;
}

uint32_t ArSysUtil::timeGetTime()
{
    return source().timeGetTime();
}

ArString ArSysUtil::getOSName()
{
    return ArString(u"LINUX");
}

ArString ArSysUtil::getOSVersion()
{
    unsigned n[3];
    leadingNumbers(arplatform::kernelRelease(), n);
    return ArString(arFormatted, u"%u.%u.%u", n[0], n[1], n[2]);
}

bool ArSysUtil::enableDebugPrivilege(ArString& report)
{
    // No step is tried: the server never needs rights over other processes.
    report = ArString(arFormatted,
                      u"OpenProcessToken->(%d) LookupPrivilegeValue->(%d) AdjustTokenPriviliges->(%d) "
                      u"GetLastError->(%d)\n",
                      0, 0, 0, ENOSYS);
    return false;
}

void ArSysUtil::setSourceForTest(const Source* s)
{
    ScopedMutexLock guard(cpuLock());
    g_source.store(s != nullptr ? s : &kRealSource, std::memory_order_release);
    // Cleared under the lock getCPUUsage takes, so the next sample does not subtract the old
    // source's readings from the new one's.
    g_cpuSample = CpuSample{};
}
