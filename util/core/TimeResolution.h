// TimeResolution: the request for a fine system timer, as the server root makes it.
//
// Linux timers need no request: their resolution is that of the monotonic clock, and every
// answer here reports clock_getres(CLOCK_MONOTONIC) in 100-ns units, rounded up to at least 1
// (0 when the clock cannot be read). `set` and `reset` print what they do to standard output,
// as UTF-8 ("TimeResolutionImpl::set(00.001000000)", "  returning 00.000000100"). Not
// synchronised; one object belongs to its owner.
#pragma once

#include <cstdint>
#include <memory>

class TimeResolutionImpl;

class TimeResolution {
public:
    TimeResolution();
    ~TimeResolution();
    TimeResolution(const TimeResolution&) = delete;
    TimeResolution& operator=(const TimeResolution&) = delete;

    // Asks for a resolution of `units` 100-ns units; returns the resolution in effect, or 0.
    int64_t set(uint32_t units);
    // Withdraws the request; returns the resolution in effect, or 0.
    int64_t reset();

    // The coarsest, finest and current resolution, in that order; all 0 on failure.
    void query(int64_t& coarsest, int64_t& finest, int64_t& current) const;
    int64_t getCoarsest() const;
    int64_t getFinest() const;
    int64_t getCurrent() const;

private:
    std::unique_ptr<TimeResolutionImpl> m_impl;
};
