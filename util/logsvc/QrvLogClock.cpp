#include "util/logsvc/QrvLogClock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<bool> g_pinned{false};
std::atomic<double> g_pinnedSeconds{0.0};

} // namespace

ArTime QrvLogClock::now()
{
    return g_pinned.load() ? ArTime(g_pinnedSeconds.load()) : ArTime::now();
}

void QrvLogClock::pinForTest(double seconds)
{
    g_pinnedSeconds.store(seconds);
    g_pinned.store(true);
}

void QrvLogClock::advanceForTest(double seconds)
{
    double current = g_pinnedSeconds.load();
    while (!g_pinnedSeconds.compare_exchange_weak(current, current + seconds)) {
    }
}

void QrvLogClock::unpinForTest()
{
    g_pinned.store(false);
}

ArString QrvLogClock::dateText(const ArTime& time, bool utc)
{
    return time.format(u"%Y-%m-%d", utc);
}

ArString QrvLogClock::timeText(const ArTime& time, bool utc)
{
    return time.format(u"%H:%M:%S", utc);
}

ArString QrvLogClock::zoneName(const ArTime& time, bool utc)
{
    return utc ? ArString(u"UTC") : time.format(u"%Z", false);
}

int QrvLogClock::localDay(const ArTime& time)
{
    tm fields{};
    return time.localFields(fields) ? fields.tm_mday : 0;
}
