// IMonitor: the receiver of the monitor's periodic jobs.
//
// The monitor calls it on its own thread, one job after another; a job that throws ends the
// rest of that tick.
#pragma once

#include <cstdint>

class IMonitor {
public:
    virtual ~IMonitor() = default;

    // A job is due: `event` is the job's event number, `lastRun` the monotonic millisecond
    // count of its previous run (the first time, the tick in which it was first seen) and
    // `intervalMs` its interval.
    virtual void onMonitorEvent(int event, uint64_t lastRun, unsigned intervalMs) = 0;
};
