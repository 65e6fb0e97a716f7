// ArProcStat: what /proc says of another process.
#pragma once

#include <cstdint>

namespace arplatform {

// The state letter of the process (R, S, D, Z, T, ...), or 0 when it cannot be read.
char processState(int pid);

// When the process started, in seconds since 1970 (its start in clock ticks after boot plus
// the boot time), or -1 when it cannot be read.
int64_t processStartTime(int pid);

} // namespace arplatform
