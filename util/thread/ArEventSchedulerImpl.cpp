#include "util/thread/ArEventSchedulerImpl.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArEventWork.h"
#include "util/thread/ArScheduleEntry.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <list>
#include <map>
#include <new>
#include <vector>

namespace {

constexpr int kCategory = 258;
constexpr int kStopWaits = 60;
constexpr int kStopWaitMs = 1000;
constexpr unsigned kPoolStopMs = 10000;

} // namespace

struct ArEventSchedulerImpl::State {
    ArThreadOnlyMutex entriesLock{true}; // guards the table, the firing list, the id counter
    ArThreadOnlyMutex finishLock{true};  // guards finished
    ArConditionSignal wake;
    ArConditionSignal finishedSignal;
    bool finished = false;
    // Keyed by next time (seconds); equal keys keep their insertion order.
    std::multimap<double, ArScheduleEntry*> table;
    // Repeating jobs taken out of the table for the pass the thread is firing. Changed only by
    // the worker thread, under entriesLock.
    std::list<ArScheduleEntry*> firing;
    std::atomic<bool> stopping{false}; // written under entriesLock
    int32_t counter = 1;
    int32_t wrapLimit = 2;
    int32_t restartValue = 1;
    std::atomic<ArThreadPool*> pool{nullptr};
    std::atomic<bool> startCalled{false};
    std::atomic<bool> started{false}; // the thread was created
    std::atomic<int> stopWaits{kStopWaits};
    std::atomic<int> stopWaitMs{kStopWaitMs};

    ~State()
    {
        for (auto& item : table)
            delete item.second;
    }
};

namespace {

using State = ArEventSchedulerImpl::State;

void insert(State& s, ArScheduleEntry* entry)
{
    s.table.emplace(entry->getNextTime().seconds(), entry);
}

int32_t nextLocalId(State& s)
{
    const int32_t id = s.counter;
    const int64_t advanced = static_cast<int64_t>(s.counter) + 1;
    s.counter =
        advanced == s.wrapLimit || advanced > INT32_MAX ? s.restartValue : static_cast<int32_t>(advanced);
    return id;
}

// Stores `entry` (made with the counter's current value as its id) unless the worker is
// stopping or the entry is not active; under the entries lock.
int32_t addEntry(State& s, ArScheduleEntry* entry)
{
    if (entry == nullptr)
        return -1;
    if (!entry->isActive()) {
        delete entry;
        return -1;
    }
    insert(s, entry);
    s.wake.signal();
    return nextLocalId(s);
}

void reportHandlerException()
{
    const char16_t* const params[] = {u"ArEventScheduler"};
    arreport::event(arreport::EventKind::Error, kCategory, msgid::kUncaughtException, arreport::kReport,
                    params, 1);
}

void fire(State& s, ArScheduleEntry* entry)
{
    if (ArThreadPool* pool = s.pool.load(std::memory_order_acquire)) {
        ArEventWork* work = new (std::nothrow) ArEventWork(entry->getHandler());
        // A firing the pool refuses is dropped.
        if (work != nullptr && !pool->post(work))
            delete work;
        return;
    }
    // One throwing handler must not end the thread that fires every other job of the worker.
    try {
        entry->getHandler()->handle();
    } catch (const ArThrowable&) {
        reportHandlerException();
    } catch (const std::exception&) {
        reportHandlerException();
    }
}

// Entered and left with the entries lock held; every wait gives it up meanwhile. Returns the
// last wait's result (TimedOut when there was none) and leaves `now` current.
int waitForDue(State& s, ArTime& now)
{
    int result = ArConditionSignal::TimedOut;
    while (!s.stopping.load(std::memory_order_acquire) && s.table.empty()) {
        result = s.wake.wait(s.entriesLock);
        if (!s.table.empty())
            now = ArTime::now();
    }
    if (s.stopping.load(std::memory_order_acquire))
        return result;
    const double next = s.table.begin()->first;
    if (next > now.seconds()) {
        const double ms = (next - now.seconds()) * 1000.0;
        const int timeout = ms >= static_cast<double>(INT_MAX) ? INT_MAX
                            : ms <= 0.0                        ? 0
                                                               : static_cast<int>(ms);
        result = s.wake.wait(s.entriesLock, timeout);
        now = ArTime::now();
    }
    return result;
}

// Takes the due jobs off the front of the table: repeating ones onto the firing list, the
// others onto `oneShots`; frees cancelled ones on the way. Under the entries lock.
void takeDue(State& s, const ArTime& now, std::vector<ArScheduleEntry*>& oneShots)
{
    for (auto it = s.table.begin(); it != s.table.end();) {
        ArScheduleEntry* entry = it->second;
        if (entry->isDue(now)) {
            it = s.table.erase(it);
            if (entry->isRepeating())
                s.firing.push_back(entry);
            else
                oneShots.push_back(entry);
        } else if (entry->isCancelled()) {
            it = s.table.erase(it);
            delete entry;
        } else {
            break;
        }
    }
}

int32_t workerMain(void* argument)
{
    State& s = *static_cast<State*>(argument);
    std::vector<ArScheduleEntry*> oneShots;
    while (!s.stopping.load(std::memory_order_acquire)) {
        {
            ScopedMutexLock guard(&s.entriesLock);
            ArTime now = ArTime::now();
            const int result = waitForDue(s, now);
            if (!s.stopping.load(std::memory_order_acquire) && result == ArConditionSignal::TimedOut)
                takeDue(s, now, oneShots);
        }
        // Only this thread changes the firing list, so it reads it without the lock.
        while (!s.firing.empty()) {
            ArScheduleEntry* entry = s.firing.front();
            if (!s.stopping.load(std::memory_order_acquire))
                fire(s, entry);
            ScopedMutexLock guard(&s.entriesLock);
            s.firing.pop_front();
            // A cron schedule without a next time would stay due on every pass: dropped.
            if (entry->computeNext(ArTime::now()))
                insert(s, entry);
            else
                delete entry;
        }
        for (ArScheduleEntry* entry : oneShots) {
            if (!s.stopping.load(std::memory_order_acquire))
                fire(s, entry);
            delete entry;
        }
        oneShots.clear();
    }
    // Signalled under the lock: once stop sees the flag, this thread no longer touches the
    // state (the worker may be destroyed right after).
    ScopedMutexLock guard(&s.finishLock);
    s.finished = true;
    s.finishedSignal.signal();
    return 0;
}

} // namespace

ArEventSchedulerImpl::ArEventSchedulerImpl() : m_state(new State()) {}

ArEventSchedulerImpl::~ArEventSchedulerImpl()
{
    if (!stop())
        return; // the thread still uses the state: left allocated
    if (ArThreadPool* pool = m_state->pool.exchange(nullptr)) {
        if (pool->stop(true, kPoolStopMs))
            delete pool;
        else
            return; // its workers still use it, and may still post handlers of ours
    }
    delete m_state;
}

int32_t ArEventSchedulerImpl::addCron(const ArString& text, IArScheduleHandlerPtr handler, int32_t group)
{
    ScopedMutexLock guard(&m_state->entriesLock);
    if (m_state->stopping.load(std::memory_order_acquire))
        return -1;
    return addEntry(*m_state, new (std::nothrow)
                                  ArScheduleEntry(m_state->counter, text, handler, group, ArTime::now()));
}

int32_t ArEventSchedulerImpl::addAfter(double milliseconds, bool repeat, IArScheduleHandlerPtr handler,
                                       int32_t group)
{
    // A repeating job with no delay would be due again on every pass, without ever waiting.
    if (repeat && !(milliseconds > 0.0)) {
        AR_CHECK_FAILED();
        return -1;
    }
    ScopedMutexLock guard(&m_state->entriesLock);
    if (m_state->stopping.load(std::memory_order_acquire))
        return -1;
    return addEntry(*m_state, new (std::nothrow) ArScheduleEntry(m_state->counter, milliseconds, repeat,
                                                                 handler, group, ArTime::now()));
}

int32_t ArEventSchedulerImpl::addAfter(const wdx::util::ArTimeValue& delay, bool repeat,
                                       IArScheduleHandlerPtr handler, int32_t group)
{
    return addAfter(static_cast<double>(delay.value()) / 10.0 / 1000.0, repeat, std::move(handler), group);
}

int32_t ArEventSchedulerImpl::addAt(const ArTime& time, IArScheduleHandlerPtr handler, int32_t group)
{
    ScopedMutexLock guard(&m_state->entriesLock);
    if (m_state->stopping.load(std::memory_order_acquire))
        return -1;
    return addEntry(*m_state, new (std::nothrow) ArScheduleEntry(m_state->counter, time, handler, group));
}

int32_t ArEventSchedulerImpl::addAt(const wdx::util::ArTimeValue& time, IArScheduleHandlerPtr handler,
                                    int32_t group)
{
    return addAt(ArTime(static_cast<double>(time.value()) / 10.0 / 1000.0 / 1000.0), std::move(handler),
                 group);
}

bool ArEventSchedulerImpl::cancel(int32_t localId)
{
    State& s = *m_state;
    ScopedMutexLock guard(&s.entriesLock);
    if (s.stopping.load(std::memory_order_acquire))
        return false;
    for (auto& item : s.table) {
        if (item.second->getId() == localId && !item.second->isCancelled()) {
            item.second->cancel();
            s.wake.signal();
            return true;
        }
    }
    for (ArScheduleEntry* entry : s.firing) {
        if (entry->getId() == localId && !entry->isCancelled()) {
            entry->cancel();
            return true;
        }
    }
    return false;
}

bool ArEventSchedulerImpl::cancelGroup(int32_t group)
{
    State& s = *m_state;
    ScopedMutexLock guard(&s.entriesLock);
    if (s.stopping.load(std::memory_order_acquire))
        return false;
    bool found = false;
    for (auto& item : s.table) {
        if (item.second->getGroup() == group) {
            item.second->cancel();
            found = true;
        }
    }
    if (found)
        s.wake.signal();
    return true;
}

bool ArEventSchedulerImpl::start(int poolMax, int poolMin, int poolIdleMs, int32_t wrapLimit,
                                 int32_t restartValue)
{
    State& s = *m_state;
    if (s.startCalled.exchange(true)) {
        AR_CHECK_FAILED();
        return false;
    }
    {
        ScopedMutexLock guard(&s.entriesLock);
        s.wrapLimit = wrapLimit;
        s.restartValue = restartValue;
        if (s.stopping.load(std::memory_order_acquire))
            return false;
    }
    // The pool exists before the thread that fires into it.
    if (poolMax > 0) {
        ArThreadPool* pool =
            new (std::nothrow) ArThreadPool(poolMin <= 1 ? 1 : poolMin, poolMax, -1, poolIdleMs, false, 1);
        if (pool == nullptr) {
            refuse();
            return false;
        }
        s.pool.store(pool, std::memory_order_release);
    }
    // Counted as started first: the thread may end (and stop look at it) at once.
    s.started.store(true);
    if (arCreateThread(nullptr, &workerMain, &s, 0) == 0) {
        s.started.store(false);
        refuse();
        return false;
    }
    return !s.stopping.load(std::memory_order_acquire);
}

void ArEventSchedulerImpl::refuse()
{
    ScopedMutexLock guard(&m_state->entriesLock);
    m_state->stopping.store(true, std::memory_order_release);
}

bool ArEventSchedulerImpl::stop()
{
    State& s = *m_state;
    {
        ScopedMutexLock guard(&s.entriesLock);
        if (!s.stopping.load(std::memory_order_acquire)) {
            s.stopping.store(true, std::memory_order_release);
            s.wake.signal();
        }
    }
    bool finished = true;
    if (s.started.load()) {
        ScopedMutexLock guard(&s.finishLock);
        const int waits = s.stopWaits.load(std::memory_order_relaxed);
        const int waitMs = s.stopWaitMs.load(std::memory_order_relaxed);
        for (int i = 0; i < waits && !s.finished; ++i)
            s.finishedSignal.wait(s.finishLock, waitMs);
        finished = s.finished;
    }
    ScopedMutexLock guard(&s.entriesLock);
    for (auto& item : s.table)
        delete item.second;
    s.table.clear();
    if (!s.firing.empty())
        AR_CHECK_FAILED();
    return finished;
}

bool ArEventSchedulerImpl::isStopping() const
{
    return m_state->stopping.load(std::memory_order_acquire);
}

void ArEventSchedulerImpl::setStopWaitForTest(int waits, int waitMs)
{
    m_state->stopWaits.store(waits, std::memory_order_relaxed);
    m_state->stopWaitMs.store(waitMs, std::memory_order_relaxed);
}
