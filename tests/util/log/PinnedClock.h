// PinnedClock: pins the log clock for a test's scope and lets it run again afterwards.
#pragma once

#include "util/logsvc/QrvLogClock.h"

class PinnedClock {
public:
    explicit PinnedClock(double seconds) { QrvLogClock::pinForTest(seconds); }
    ~PinnedClock() { QrvLogClock::unpinForTest(); }
    PinnedClock(const PinnedClock&) = delete;
    PinnedClock& operator=(const PinnedClock&) = delete;
};
