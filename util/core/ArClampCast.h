// ArClampCast: double to integer conversion that is defined for every input.
//
// A plain cast of a double outside the target's range (or of NaN) is undefined behaviour, and
// time values come from clients, upstreams and arithmetic on them. These conversions truncate
// toward zero like a cast, saturate at the target's limits and read NaN as 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

// `value` truncated toward zero into Int; NaN gives 0, values beyond the range the nearest limit.
template <class Int> Int arClampCast(double value)
{
    static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>, "a signed integer type");
    if (std::isnan(value))
        return 0;
    // 2^digits is exact in a double; every double below it truncates into range.
    const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    if (value >= limit)
        return std::numeric_limits<Int>::max();
    if (value <= -limit)
        return std::numeric_limits<Int>::min();
    return static_cast<Int>(value);
}

// Whether `value` truncated toward zero fits Int exactly (NaN and infinities do not).
template <class Int> bool arFitsCast(double value)
{
    static_assert(std::is_integral_v<Int> && std::is_signed_v<Int>, "a signed integer type");
    const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
    // Below -limit, truncation still lands on the minimum down to -limit - 1 (exclusive); for
    // 64-bit targets that bound rounds to -limit itself.
    return value < limit && (value >= -limit || value > -limit - 1.0);
}
