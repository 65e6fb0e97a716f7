// ArTime: clocks of the server.
#pragma once

#include <cstdint>

// Monotonic milliseconds (CLOCK_MONOTONIC): the one clock for time-outs, rates and intervals.
int64_t arGetTickMs();

// arGetTickMs masked to 31 bits.
inline int64_t arGetTickMs31() { return arGetTickMs() & 0x7FFFFFFF; }
