// QrvLogWriter: the writer thread of the log service and its start/stop protocol.
//
// The service supplies the work (IQrvLogPass): one pass exchanges the pending logs and flushes
// them. The writer waits on its signal for at most the update interval between passes, so it
// wakes early when the service signals it (a full queue, an auth event) or when stop is called.
// After its last pass it drains: while a log is still pending it makes another pass (at most
// three, so a log that keeps failing cannot hold it), and then, in the same hold of the queue
// lock as the last emptiness check, it clears its alive flag and wakes stop. Every line queued
// before stop was called is therefore written.
//
// The queue lock lives here, in a block that the writer thread co-owns, so the thread's last
// unlock never touches a destroyed object.
#pragma once

#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <memory>

class IQrvLogPass {
public:
    virtual ~IQrvLogPass() = default;
    // One pass: choose the logs to write (under the queue lock) and flush them (without it).
    virtual void writePass() = 0;
    // Called with the queue lock held: whether any log still has lines waiting.
    virtual bool hasPendingLocked() = 0;
};

class QrvLogWriter {
public:
    static constexpr int kDefaultStopBoundMs = 60 * 1000;

    QrvLogWriter();
    ~QrvLogWriter();
    QrvLogWriter(const QrvLogWriter&) = delete;
    QrvLogWriter& operator=(const QrvLogWriter&) = delete;

    // The lock that guards the service's log table and pending sets.
    ArThreadOnlyMutex& queueLock();

    // Sets the running flag and starts the writer thread on `pass`, which must outlive the
    // writer (until stop returned). False when no thread could be started: the running and
    // alive flags are then clear and the caller reports it.
    bool start(IQrvLogPass& pass);
    // Clears the running flag, wakes the writer, and waits until it has ended, at most the stop
    // bound (60 s; checked every 50 ms at least). Returns at once when no writer runs.
    // Must not be called with the queue lock held by another thread forever.
    void stop();
    // Wakes the writer for an early pass. Any thread, any lock.
    void wake();

    bool isRunning() const;
    bool isWriterAlive() const;

    // The longest wait between passes (milliseconds); read before every wait.
    void setInterval(int milliseconds);
    // Test-only: shortens stop's bound.
    void setStopBoundForTest(int milliseconds);

private:
    struct Core;
    static int32_t threadMain(void* argument);

    std::shared_ptr<Core> m_core;
};
