// The root's periodic jobs: the monitor's set-up and the work each job does.
#include "server/common/QrvRoot.h"

#include "server/common/QrvMonitor.h"
#include "shared_arserver/ArProcessMessagePool.h"
#include "util/core/ArReport.h"
#include "util/core/ArStringPool.h"
#include "util/core/ArSysUtil.h"
#include "util/core/MessageIds.h"
#include "util/thread/WdxFiberPool.h"

#include <algorithm>
#include <climits>

namespace {

constexpr int kGeneralCategory = 258;
constexpr uint64_t kMegabyte = 1048576;

// Settings in minutes, in the seconds the monitor takes, without int overflow.
int minutesToSeconds(int minutes)
{
    // Widened before multiplying: 40000000 minutes make 2400000000 seconds, which is clamped to
    // 2147483647. The default of 20 minutes gives 1200.
    const int64_t seconds = static_cast<int64_t>(minutes) * 60;
    return static_cast<int>(std::clamp<int64_t>(seconds, INT_MIN, INT_MAX));
}

// A megabyte setting in bytes; 0 or less gives the fallback.
uint64_t megabytes(int value, int fallback)
{
    // The cast comes before the product, which would overflow an int: 25000 MB is 26214400000
    // bytes.
    return value > 0 ? static_cast<uint64_t>(value) * kMegabyte : static_cast<uint64_t>(fallback) * kMegabyte;
}

void reportLoad(arreport::EventKind kind, uint32_t id, int load)
{
    // A named local, because params holds only a pointer into it and the text must live until the
    // event call returns.
    const ArString text(arFormatted, u"%d", load);
    const char16_t* params[1] = {text.c_str()};
    arreport::event(kind, kGeneralCategory, id, arreport::kReport, params, 1);
}

} // namespace

// Registers the jobs with the monitor, which calls back into onMonitorEvent with the same numbers,
// so the two lists must be changed together. Intervals go in as seconds: settings in minutes pass
// through minutesToSeconds, while the socket and VM size settings are in seconds already.
void QrvRoot::setupMonitor()
{
    const ArConfigNodePtr limits; // Server/ResourceLimits, per process type first
    m_monitor = new QrvMonitor();
    m_monitor->addEvent(0, 0, this);
    m_monitor->addEvent(1, minutesToSeconds(getConfigInt(limits, kThreadPoolGC, 20)), this);
    m_monitor->addEvent(4, minutesToSeconds(getConfigInt(limits, kMemPoolGC, 1)), this);
    m_monitor->addEvent(3, minutesToSeconds(getConfigInt(limits, kStringGC, 60)), this);
    m_monitor->addEvent(2, getConfigInt(limits, kSocketGC, 60), this);
    m_monitor->addEvent(6, getConfigInt(limits, kProcVMSizeMonitorInterval, 60), this);
    // Limits in 64 bits: 30000 MB does not fit 32.
    m_vmSizeWarn = megabytes(getConfigInt(limits, kProcVMSizeWarn, 25000), 25000);
    m_vmSizeNominal = megabytes(getConfigInt(limits, kProcVMSizeNominal, 23000), 23000);
}

void QrvRoot::onMonitorEvent(int event, uint64_t lastRun, unsigned intervalMs)
{
    (void)lastRun;
    (void)intervalMs;
    switch (event) {
    case 0: {
        // Cleared on every load sample, so the flag set by loadCheck lasts from the sample that
        // crossed the limit until the next one.
        m_overloaded.store(false, std::memory_order_relaxed);
        // Stored before loadCheck, which reads the memory load back from its member.
        const LoadSample sample = sampleLoad();
        m_cpuUsage.store(sample.cpuUsage, std::memory_order_relaxed);
        m_processMemoryUsage.store(sample.processMemoryUsage, std::memory_order_relaxed);
        m_systemMemoryLoad.store(sample.systemMemoryLoad, std::memory_order_relaxed);
        loadCheck();
        break;
    }
    case 1:
        threadPoolGC();
        break;
    case 2:
        socketGC();
        break;
    case 3:
        stringGC();
        break;
    case 4:
        memPoolGC();
        break;
    case 6:
        vmSizeCheck();
        break;
    default:
        break;
    }
}

QrvRoot::LoadSample QrvRoot::sampleLoad()
{
    // The values are matched to the fields by position, so their order must follow the declaration
    // of LoadSample.
    return LoadSample{ArSysUtil::getCPUUsage(), ArSysUtil::getMemoryUsagePercent(),
                      ArSysUtil::getMemoryLoad()};
}

// Reports only the crossings of the limit, with m_overLimit remembering the side. With a limit of
// 90 and samples 85, 93, 95, 88, the 93 warns and sets m_overloaded, the 95 does nothing, and the
// 88 reports normal load. A load equal to the limit counts as normal.
void QrvRoot::loadCheck()
{
    const int load = m_systemMemoryLoad.load(std::memory_order_relaxed);
    if (load > m_loadLimit.load(std::memory_order_relaxed)) {
        if (!m_overLimit.load(std::memory_order_relaxed)) {
            m_overloaded.store(true, std::memory_order_relaxed);
            m_overLimit.store(true, std::memory_order_relaxed);
            reportLoad(arreport::EventKind::Warning, msgid::kMemoryLoadHigh, load);
        }
    } else if (m_overLimit.load(std::memory_order_relaxed)) {
        m_overLimit.store(false, std::memory_order_relaxed);
        reportLoad(arreport::EventKind::Information, msgid::kMemoryLoadNormal, load);
    }
}

void QrvRoot::stringGC()
{
    // Collects while the CPU is below 10, or at any CPU usage while m_overloaded is set. Otherwise
    // the run is skipped and the strings wait for the next interval.
    if (m_running.load() != 0 &&
        (m_overloaded.load(std::memory_order_relaxed) || m_cpuUsage.load(std::memory_order_relaxed) < 10))
        ArStringPool::instance().collect();
}

void QrvRoot::memPoolGC()
{
    // Each pool is optional, and a null one is skipped. The process message pool is static and is
    // collected regardless.
    if (m_smallPool != nullptr)
        m_smallPool->collect();
    if (m_largePool != nullptr)
        m_largePool->collect();
    if (m_segmentsPool != nullptr)
        m_segmentsPool->collect();
    ArProcessMessagePool::collect();
    if (m_fiberPool != nullptr)
        m_fiberPool->trimIdle();
}

// Two limits keep the latch from flapping. With 25000 and 23000 MB, usage of 25001 sets it, 24000
// leaves it as it was, and 22999 clears it. Usage equal to either limit changes nothing.
void QrvRoot::vmSizeCheck()
{
    const uint64_t usage = ArSysUtil::getPagefileUsage();
    if (usage > m_vmSizeWarn)
        m_vmSizeLatch.store(true, std::memory_order_relaxed);
    else if (m_vmSizeLatch.load(std::memory_order_relaxed) && usage < m_vmSizeNominal)
        m_vmSizeLatch.store(false, std::memory_order_relaxed);
}

// Runs the collections at once, outside the monitor's intervals. stringGC keeps its own
// conditions, so on a busy machine the strings may stay uncollected even here.
void QrvRoot::forceGC()
{
    threadPoolGC();
    socketGC();
    memPoolGC();
    stringGC();
}
