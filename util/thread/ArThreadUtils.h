// ArThreadUtils: yielding and sleeping the calling thread.
//
// Every requested time is truncated toward zero to whole milliseconds; a result of 0 or less
// only yields the processor. Sleeps run on the monotonic clock and last their whole time even
// when a signal handler interrupts them.
#pragma once

#include <cstdint>

// Gives the processor to another ready thread, if any.
void yieldThread();

// Sleeps seconds × 1000 milliseconds, truncated (0.0015 s sleeps 1 ms).
void sleepSeconds(double seconds);

// Sleeps the given milliseconds, truncated (2.9 sleeps 2 ms).
void sleepMilliseconds(double milliseconds);

// Sleeps a duration of 100-ns units: units / 10 / 1000 milliseconds (9,999 units only yield).
void sleepFor(int64_t units);
