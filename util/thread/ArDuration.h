// ArDuration: a span of time counted in 100-ns units, as the time values of this system are.
//
// The conversions truncate toward zero at each step: 9,999 units are 999 microseconds and 0
// milliseconds, -15,000 units are -1,500 microseconds and -1 millisecond.
#pragma once

#include <cstdint>
#include <type_traits>

template <class Rep> class ArDuration {
    static_assert(std::is_same_v<Rep, int64_t> || std::is_same_v<Rep, int32_t>,
                  "a signed 64- or 32-bit count");

public:
    constexpr ArDuration() : m_count(0) {}
    constexpr explicit ArDuration(Rep count) : m_count(count) {}

    // The raw count of 100-ns units.
    constexpr Rep count() const { return m_count; }
    // Whole microseconds: count / 10.
    constexpr Rep microseconds() const { return m_count / 10; }
    // Whole milliseconds: count / 10 / 1000.
    constexpr Rep milliseconds() const { return m_count / 10 / 1000; }

private:
    Rep m_count;
};

using ArDuration64 = ArDuration<int64_t>;
using ArDuration32 = ArDuration<int32_t>;
