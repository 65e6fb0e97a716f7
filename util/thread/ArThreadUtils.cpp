#include "util/thread/ArThreadUtils.h"

#include "util/platform/ArPlatformThread.h"
#include "util/thread/ArDuration.h"

#include <cmath>

namespace {

// Truncates toward zero. Not-a-number and negative times only yield; times beyond any sleep
// worth asking for are held at about 292 million years instead of overflowing.
int64_t wholeMilliseconds(double milliseconds)
{
    constexpr double kLongest = 9.2e18;
    if (!(milliseconds > 0.0))
        return 0;
    if (milliseconds >= kLongest)
        return static_cast<int64_t>(kLongest);
    return static_cast<int64_t>(std::trunc(milliseconds));
}

} // namespace

void yieldThread()
{
    arplatform::sleepMilliseconds(0);
}

void sleepSeconds(double seconds)
{
    arplatform::sleepMilliseconds(wholeMilliseconds(seconds * 1000.0));
}

void sleepMilliseconds(double milliseconds)
{
    arplatform::sleepMilliseconds(wholeMilliseconds(milliseconds));
}

void sleepFor(int64_t units)
{
    const int64_t milliseconds = ArDuration64(units).milliseconds();
    arplatform::sleepMilliseconds(milliseconds > 0 ? milliseconds : 0);
}
