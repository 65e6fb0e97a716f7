// QrvMonitor: the root's timer, one thread that wakes every second and runs the periodic jobs
// whose interval has passed.
//
// Jobs are added during start-up and never removed; their ids count up from 1 and they run in
// id order. A job is never run in the tick in which it is first seen (that tick only stamps
// it); interval 0 then runs it in every tick. A job that throws skips the rest of its tick;
// the thread goes on with the next one. The job lock is never held while a job runs, so a job
// may add jobs and the owner may stop the monitor while one runs.
#pragma once

#include "server/common/IMonitor.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

class QrvMonitor {
public:
    // One periodic job.
    struct Job {
        int32_t id = 0;
        int32_t event = 0;
        uint64_t lastRun = 0; // monotonic ms, 0 = not seen yet
        uint32_t intervalMs = 0;
        IMonitor* target = nullptr; // not owned
    };

    // Stopped, no jobs.
    QrvMonitor();
    // Stops the thread when it runs; a thread that does not end within the stop wait (a job
    // that never returns) is a failed check.
    virtual ~QrvMonitor();
    QrvMonitor(const QrvMonitor&) = delete;
    QrvMonitor& operator=(const QrvMonitor&) = delete;

    // Adds a job under the next id and returns that id. The interval is taken in 64 bits and
    // clamped to 0xFFFFFFFF ms; a negative interval gives 0xFFFFFFFF as well, so such a job
    // practically never runs.
    int addEvent(int event, int intervalSeconds, IMonitor* target);

    // Starts the thread; false (and stopped again) when it cannot be created or already runs.
    bool start();

    // Asks the thread to end and wakes it, then waits for it (60 rounds of 1 s, the flag
    // re-checked every 20 ms). True when the thread has ended (or never ran).
    bool stop();

    // True while the thread runs.
    bool isRunning() const;

    // The jobs as they stand, in id order.
    std::vector<Job> getJobs() const;

    // --- test seams ---------------------------------------------------------------------------
    using Clock = int64_t (*)();
    // The millisecond clock of the jobs (null: arGetTickMs). Set before start.
    void setClockForTest(Clock clock);
    // The time between ticks (default 1000 ms). Set before start.
    void setPeriodForTest(int milliseconds);
    // How stop waits: `rounds` rounds of `roundMs` (default 60 × 1000).
    void setStopWaitForTest(int rounds, int roundMs);
    // Runs one tick on the calling thread with every job seeing `now`, whatever the thread's
    // flags; the thread must not run meanwhile.
    void tickForTest(uint64_t now);

private:
    static int32_t threadProc(void* argument);
    void runThread();
    // One pass over a copy of the jobs, then their last runs written back. `fixedNow` null:
    // the clock per job and the flags tested before each job.
    void runTick(const uint64_t* fixedNow);
    bool mayRunNextJob();
    uint64_t now() const;

    mutable ArThreadOnlyMutex m_lock;
    ArConditionSignal m_wake;
    std::atomic<bool> m_stop{true};
    // Cleared by the thread as its very last access to the monitor (release), so an owner
    // that sees it clear (acquire) may destroy the monitor.
    std::atomic<bool> m_running{false};
    std::map<int32_t, Job> m_jobs; // guarded by m_lock
    uint32_t m_counter = 0;        // guarded by m_lock
    Clock m_clock = nullptr;
    int m_periodMs = 1000;
    std::atomic<int> m_stopRounds{60};
    std::atomic<int> m_stopRoundMs{1000};
};
