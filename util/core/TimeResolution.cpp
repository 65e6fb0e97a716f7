#include "util/core/TimeResolution.h"

#include "util/core/ArTimeValue.h"
#include "util/core/ArUtf8.h"

#include <cstdio>
#include <ctime>
#include <string>

// The clock behind the requests. It holds nothing: there is no library to load and no request
// to keep on Linux.
class TimeResolutionImpl {
public:
    // clock_getres(CLOCK_MONOTONIC) in 100-ns units, at least 1; 0 when it fails.
    static int64_t resolution()
    {
        timespec res;
        if (clock_getres(CLOCK_MONOTONIC, &res) != 0)
            return 0;
        const int64_t ns = static_cast<int64_t>(res.tv_sec) * 1000000000 + res.tv_nsec;
        const int64_t units = (ns + 99) / 100;
        return units < 1 ? 1 : units;
    }

    static void print(const std::string& line)
    {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }

    static std::string duration(int64_t units)
    {
        return ArUtf8::toStd(wdx::util::ArTimeValue(units).formatDuration(u"%S.%N").c_str());
    }

    // The answer of set and reset: the resolution, announced when there is one.
    static int64_t answer()
    {
        const int64_t current = resolution();
        if (current != 0)
            print("  returning " + duration(current) + "\n");
        return current;
    }
};

TimeResolution::TimeResolution() : m_impl(new TimeResolutionImpl()) {}

TimeResolution::~TimeResolution() = default;

int64_t TimeResolution::set(uint32_t units)
{
    TimeResolutionImpl::print("TimeResolutionImpl::set(" + TimeResolutionImpl::duration(units) + ")\n");
    return TimeResolutionImpl::answer();
}

int64_t TimeResolution::reset()
{
    TimeResolutionImpl::print("TimeResolutionImpl::reset()\n");
    return TimeResolutionImpl::answer();
}

void TimeResolution::query(int64_t& coarsest, int64_t& finest, int64_t& current) const
{
    const int64_t r = TimeResolutionImpl::resolution();
    coarsest = r;
    finest = r;
    current = r;
}

int64_t TimeResolution::getCoarsest() const
{
    return TimeResolutionImpl::resolution();
}

int64_t TimeResolution::getFinest() const
{
    return TimeResolutionImpl::resolution();
}

int64_t TimeResolution::getCurrent() const
{
    return TimeResolutionImpl::resolution();
}
