// TypeConvertor: narrowing of 64-bit values into 32-bit fields, with a report on overflow.
//
// Sizes are 64-bit throughout, but some fields (string lengths, wire counters) hold 32 bits.
// A value that does not fit is reported with a back trace of the narrowing place; the result
// is then the value's low 32 bits, as a plain cast gives.
#pragma once

#include "util/platform/ArBacktrace.h"

#include <cstdint>

namespace typeconvertor {

enum OverflowCode : int { kNoOverflow = 0, kNegativeOverflow = 1, kPositiveOverflow = 2 };

// Reports a value that overflowed a 32-bit field: code 0 does nothing; code 1 is a negative
// overflow, any other code a positive one. Sends the overflow warning event (category 258,
// to the log at level 2) with the parameters " Negative " or " Positive " and
// "Backtrace = " followed by frames 3 to 7 of the calling thread (this function, then its
// four callers), then reports a failed check here. Execution goes on.
AR_BACKTRACE_FRAME void reportOverflow(int code);

// The helpers are always inlined, in debug builds too, so that the frame after the reporter's
// in a back trace is the narrowing place itself.

// `value`'s low 32 bits; reports a positive overflow for 2^32 or more.
[[gnu::always_inline]] inline uint32_t toUInt32(uint64_t value)
{
    if (value > UINT32_MAX)
        reportOverflow(kPositiveOverflow);
    return static_cast<uint32_t>(value);
}

// `value`'s low 32 bits; reports a negative overflow below -2^31 and a positive one above
// 2^31 - 1.
[[gnu::always_inline]] inline int32_t toInt32(int64_t value)
{
    if (value < INT32_MIN)
        reportOverflow(kNegativeOverflow);
    else if (value > INT32_MAX)
        reportOverflow(kPositiveOverflow);
    return static_cast<int32_t>(value);
}

} // namespace typeconvertor
