#include "util/thread/ArThreadPool.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArThreadId.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ArThreadUtils.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <memory>

namespace {

constexpr int kDefaultIdleTimeoutMs = 600000;
constexpr int kRunCategory = 258;
// How often stop looks at the workers while it waits for them.
constexpr int kStopCheckMs = 10;
// The longest single wait of a draining stop, so that it notices when the last worker is gone.
constexpr int kDrainCheckMs = 50;

std::atomic<ArThreadPool::WorkerExitHook> g_workerExitHook{nullptr};

} // namespace

struct ArThreadPool::Shared {
    Shared(int minimum, int maximum, int unusedArg, int idleMs, bool block, uint8_t spare, int limit)
        : minThreads(minimum), maxThreads(maximum), queueLimit(limit),
          idleTimeoutMs(idleMs == 0 ? kDefaultIdleTimeoutMs : idleMs), blockWhenFull(block), spareFlag(spare),
          unused(unusedArg), lock(true)
    {
    }

    // Whether the queue holds as many items as its limit (never without one). Under the lock.
    bool full() const { return queueLimit >= 0 && static_cast<int64_t>(queue.size()) >= queueLimit; }

    const int minThreads;
    int maxThreads;
    // Changed under the lock, read without it by stop and the destructor.
    std::atomic<int32_t> live{0};
    // The rest is guarded by the lock.
    int busy = 0;
    int waitingProducers = 0;
    const int queueLimit;
    const int idleTimeoutMs;
    const bool blockWhenFull;
    bool stopping = false;
    bool stopped = false;
    const uint8_t spareFlag; // kept, never read
    const int unused;        // kept, never read
    ArThreadOnlyMutex lock;
    ArConditionSignal workSignal;    // workers wait for items here
    ArConditionSignal spaceSignal;   // producers wait for room here
    ArConditionSignal drainedSignal; // a draining stop waits for the empty queue here
    std::deque<ArThreadPoolHandler*> queue;
    std::map<uint32_t, uint32_t> workerIds;
};

namespace {

using Shared = ArThreadPool::Shared;

int32_t coreWorker(void* argument);
int32_t extraWorker(void* argument);

// Starts one worker and counts it. Under the lock, so that the new worker cannot leave before
// it is counted.
bool startWorker(Shared* s, ArThreadProc procedure)
{
    const uint32_t id = arCreateThread(nullptr, procedure, s, 0);
    if (id == 0)
        return false;
    s->live.fetch_add(1, std::memory_order_acq_rel);
    s->workerIds[id] = id;
    return true;
}

// One more worker while work waits that no idle worker can take. Under the lock, by a worker
// that has just taken an item and counted itself busy.
void grow(Shared* s)
{
    const int live = s->live.load(std::memory_order_acquire);
    if (s->busy == live && live < s->maxThreads && !s->queue.empty())
        startWorker(s, &extraWorker);
}

void reportRunException()
{
    const char16_t* const params[] = {u"ArThreadPool::run"};
    arreport::event(arreport::EventKind::Error, kRunCategory, msgid::kUncaughtException, arreport::kReport,
                    params, 1);
}

// Runs an item and deletes it, also when its run throws or the thread unwinds through it.
void runItem(ArThreadPoolHandler* item)
{
    std::unique_ptr<ArThreadPoolHandler> owned(item);
    try {
        owned->run();
    } catch (const ArThrowable&) {
        reportRunException();
    } catch (const std::exception&) {
        reportRunException();
    }
}

// A worker's way out of the pool, in a destructor so that a worker ending through a forced
// unwind (pthread_exit inside an item) leaves the counts right as well. After the live count
// drops the worker touches nothing of the pool, which may be freed from then on.
class WorkerExit {
public:
    explicit WorkerExit(Shared* s) : m_shared(s) {}
    WorkerExit(const WorkerExit&) = delete;
    WorkerExit& operator=(const WorkerExit&) = delete;

    // Whether the worker counts itself busy (so that leaving must take it back).
    bool busy = false;

    ~WorkerExit()
    {
        {
            ScopedMutexLock guard(&m_shared->lock);
            if (busy)
                --m_shared->busy;
            m_shared->workerIds.erase(static_cast<uint32_t>(arCurrentThreadId()));
        }
        if (ArThreadPool::WorkerExitHook hook = g_workerExitHook.load(std::memory_order_acquire))
            hook();
        m_shared->live.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    Shared* m_shared;
};

// The worker procedure. Core workers wait without limit and end only when the pool stops;
// extra workers end after the idle time-out without work.
int32_t workerLoop(Shared* s, bool extra)
{
    WorkerExit exit(s);
    ScopedMutexLock guard(&s->lock);
    for (;;) {
        if (exit.busy) {
            --s->busy;
            exit.busy = false;
        }
        while (s->queue.empty() && !s->stopped) {
            if (s->waitingProducers > 0)
                s->spaceSignal.signal();
            if (!extra) {
                s->workSignal.wait(s->lock);
                continue;
            }
            // A failed wait counts as a wake-up; an item that came just as the time ran out is
            // still taken.
            const int result = s->workSignal.wait(s->lock, s->idleTimeoutMs);
            if (result == ArConditionSignal::TimedOut && s->queue.empty() && !s->stopped)
                return 0;
        }
        if (s->stopped) {
            // The next sleeping worker wakes, sees the stop and passes it on in turn.
            guard.reset();
            s->workSignal.signal();
            return 0;
        }
        ArThreadPoolHandler* item = s->queue.front();
        s->queue.pop_front();
        if (s->blockWhenFull) {
            if (s->waitingProducers > 0 || static_cast<int64_t>(s->queue.size()) == s->queueLimit - 1)
                s->spaceSignal.signal();
        }
        if (s->queue.empty())
            s->drainedSignal.signal();
        ++s->busy;
        exit.busy = true;
        // Two posts can set the signal once between them; pass the surplus on to an idle worker.
        if (!s->queue.empty() && s->busy < s->live.load(std::memory_order_acquire))
            s->workSignal.signal();
        grow(s);
        guard.reset();
        runItem(item);
        guard.reset(&s->lock);
    }
}

int32_t coreWorker(void* argument)
{
    return workerLoop(static_cast<Shared*>(argument), false);
}

int32_t extraWorker(void* argument)
{
    return workerLoop(static_cast<Shared*>(argument), true);
}

} // namespace

ArThreadPool::WorkerExitHook ArThreadPool::setWorkerExitHook(WorkerExitHook hook)
{
    return g_workerExitHook.exchange(hook, std::memory_order_acq_rel);
}

ArThreadPool::ArThreadPool(int minThreads, int maxThreads, int unused, int idleTimeoutMs, bool blockWhenFull,
                           uint8_t spareFlag)
    : ArThreadPool(minThreads, maxThreads, unused, idleTimeoutMs, blockWhenFull, spareFlag,
                   QueueLimitForTest{-1})
{
}

ArThreadPool::ArThreadPool(int minThreads, int maxThreads, int unused, int idleTimeoutMs, bool blockWhenFull,
                           uint8_t spareFlag, QueueLimitForTest queueLimit)
    : m_shared(new Shared(minThreads, maxThreads, unused, idleTimeoutMs, blockWhenFull, spareFlag,
                          queueLimit.limit))
{
    Shared* s = m_shared;
    if (minThreads <= 0 && maxThreads <= 0)
        return;
    if (s->maxThreads < 2)
        s->maxThreads = 1;
    if (s->maxThreads < minThreads)
        s->maxThreads = minThreads;
    ScopedMutexLock guard(&s->lock);
    for (int i = 0; i < minThreads; ++i)
        startWorker(s, &coreWorker);
}

ArThreadPool::~ArThreadPool()
{
    Shared* s = m_shared;
    bool stopped;
    {
        ScopedMutexLock guard(&s->lock);
        stopped = s->stopped;
    }
    if (!stopped) {
        AR_CHECK_FAILED();
        stop(true, 30000);
    }
    // Workers still alive keep using the lock, the signals and the queue: leave them theirs.
    if (s->live.load(std::memory_order_acquire) == 0)
        delete s;
}

bool ArThreadPool::post(ArThreadPoolHandler* item)
{
    if (!AR_CHECK(item != nullptr))
        return false;
    Shared* s = m_shared;
    if (s->maxThreads <= 0) {
        std::unique_ptr<ArThreadPoolHandler> owned(item);
        owned->run();
        return true;
    }
    bool wake = false;
    {
        ScopedMutexLock guard(&s->lock);
        if (s->stopped || s->stopping || (!s->blockWhenFull && s->full()))
            return false;
        // A worker posting into its own full pool must never wait for itself.
        if (s->full() && s->workerIds.count(static_cast<uint32_t>(arCurrentThreadId())) == 0) {
            while (s->full() && !s->stopped && !s->stopping) {
                ++s->waitingProducers;
                s->spaceSignal.wait(s->lock);
                --s->waitingProducers;
            }
            // Queued now, the item could outlive the stop's clean-up.
            if (s->stopped || s->stopping)
                return false;
        }
        s->queue.push_back(item);
        const int live = s->live.load(std::memory_order_acquire);
        wake = s->busy < live || s->queue.size() == 1;
        // Growth starts workers only from workers, so a pool without any would never run this.
        if (live == 0)
            startWorker(s, &extraWorker);
    }
    // Signalled after the unlock, so the woken worker does not wake straight into the lock.
    if (wake)
        s->workSignal.signal();
    return true;
}

bool ArThreadPool::stop(bool waitForDrain, unsigned timeoutMs)
{
    Shared* s = m_shared;
    if (s->maxThreads <= 0) {
        ScopedMutexLock guard(&s->lock);
        s->stopped = true;
        return s->live.load(std::memory_order_acquire) == 0;
    }
    {
        ScopedMutexLock guard(&s->lock);
        if (s->stopped || s->stopping)
            return false;
        s->stopping = true;
        if (waitForDrain) {
            const int64_t deadline = arGetTickMs() + timeoutMs;
            while (!s->queue.empty() && s->live.load(std::memory_order_acquire) > 0) {
                const int64_t left = deadline - arGetTickMs();
                if (left <= 0)
                    break;
                s->drainedSignal.wait(s->lock, static_cast<int>(std::min<int64_t>(left, kDrainCheckMs)));
            }
        }
        s->stopped = true;
    }
    s->spaceSignal.signal();
    s->workSignal.signal();
    if (s->live.load(std::memory_order_acquire) > 0) {
        const int64_t end = arGetTickMs() + static_cast<int64_t>(timeoutMs / 1000) * 1000;
        while (s->live.load(std::memory_order_acquire) > 0 && arGetTickMs() < end)
            sleepMilliseconds(kStopCheckMs);
    }
    std::deque<ArThreadPoolHandler*> unrun;
    {
        ScopedMutexLock guard(&s->lock);
        unrun.swap(s->queue);
    }
    for (ArThreadPoolHandler* item : unrun)
        delete item;
    return s->live.load(std::memory_order_acquire) == 0;
}

int ArThreadPool::getQueueLimit() const
{
    return m_shared->queueLimit;
}

bool ArThreadPool::isBlockWhenFull() const
{
    return m_shared->blockWhenFull;
}

int ArThreadPool::getMaxThreads() const
{
    return m_shared->maxThreads;
}

int ArThreadPool::getBusyWorkers() const
{
    ScopedMutexLock guard(&m_shared->lock);
    return m_shared->busy;
}

int ArThreadPool::getLiveWorkers() const
{
    return m_shared->live.load(std::memory_order_acquire);
}

int ArThreadPool::getWaitingProducers() const
{
    ScopedMutexLock guard(&m_shared->lock);
    return m_shared->waitingProducers;
}

int ArThreadPool::getQueueLength() const
{
    ScopedMutexLock guard(&m_shared->lock);
    return static_cast<int>(m_shared->queue.size());
}

bool ArThreadPool::isStopped() const
{
    ScopedMutexLock guard(&m_shared->lock);
    return m_shared->stopped;
}
