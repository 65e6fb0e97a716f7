// The root's work away from the caller: APCs on the APC pool or the scheduler, scheduled
// events, and the dispatch of inter-process messages.
#include "server/common/QrvRoot.h"

#include "server/common/ArAPCSchedule.h"
#include "server/common/ArScheduleHandler.h"
#include "server/common/QueueAPC.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/thread/ArEventScheduler.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ArThreadUtils.h"

#include <climits>
#include <cstdint>

namespace {

constexpr int kGeneralCategory = 258;

// Delays arrive from callers as milliseconds; the scheduler counts 100-ns units.
int64_t millisecondsToUnits(int64_t milliseconds)
{
    constexpr int64_t kUnitsPerMs = 10000;
    // The bounds are checked before multiplying because signed overflow is undefined. 5 ms gives
    // 50000 units; 922337203685477 ms is the largest delay still multiplied, and one more answers
    // INT64_MAX.
    if (milliseconds > INT64_MAX / kUnitsPerMs)
        return INT64_MAX;
    if (milliseconds < INT64_MIN / kUnitsPerMs)
        return INT64_MIN;
    return milliseconds * kUnitsPerMs;
}

// A delay above INT64_MAX would come out negative from a plain cast and so lie in the past. The
// clamped value saturates once more in millisecondsToUnits.
int64_t clampDelay(uint64_t milliseconds)
{
    return milliseconds > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(milliseconds);
}

} // namespace

// ---- APCs -----------------------------------------------------------------------------------------

QrvRoot::ApcGate::ApcGate(QrvRoot& root) : m_root(root)
{
    // Sequentially consistent with closeApcGate: either the closer sees this user, or this
    // user sees the gate closed.
    m_root.m_apcUsers.fetch_add(1);
    // Must be read after the increment. The other way round, the closer could count zero users
    // between the two steps and return while this user still saw the gate open.
    m_open = !m_root.m_apcClosed.load();
}

QrvRoot::ApcGate::~ApcGate()
{
    // Undoes the count even when the gate was found closed, since the constructor counts every
    // user before it looks.
    m_root.m_apcUsers.fetch_sub(1);
}

// Bars new APC posts and waits for those under way. Once it returns, no caller that saw the gate
// open is still inside a queueAPC method. A thread that holds an ApcGate itself must not call
// this: the count would never reach zero.
void QrvRoot::closeApcGate()
{
    m_apcClosed.store(true);
    // A user that arrives after the store still raises the count for a moment, but it finds the
    // gate closed and leaves, so it only prolongs the wait.
    while (m_apcUsers.load() != 0)
        yieldThread();
}

// The caller keeps its gate alive until the post or schedule is done, not just for this check:
// that is what stops closeApcGate from returning while m_apcPool is still in use.
bool QrvRoot::acceptsApc(const ApcGate& gate, ArApcFunction function) const
{
    return gate.isOpen() && m_running.load() != 0 && m_apcPool != nullptr && function != nullptr;
}

// Hands the call straight to the pool. It answers -2 on success, which is no scheduler id and so
// nothing to cancel by, and -1 when the pool refuses. After a successful post the item belongs to
// the pool and must not be touched here.
int QrvRoot::postApc(ArApcFunction function, const ArObjectPtr& object, void* argument)
{
    QueueAPC* item = new QueueAPC(function, object, argument);
    if (!m_apcPool->post(item)) {
        delete item;
        return -1;
    }
    return -2;
}

// Common tail of the delayed queueAPC variants: wraps the call in an event and lets `schedule`
// pick the scheduling method. The caller must have passed acceptsApc and still hold its gate. The
// result is the scheduler's id, or -1.
template <class Schedule>
int QrvRoot::scheduleApc(ArApcFunction function, const ArObjectPtr& object, void* argument, Schedule schedule)
{
    ArAPCSchedule* event = new ArAPCSchedule(function, object, argument);
    // Without a scheduler the event is not taken over; it must not keep the object alive.
    const bool takenOver = getEventScheduler() != nullptr;
    // With a scheduler present, the event may be gone by the time this returns, so nothing below
    // reads it.
    const int id = schedule(event, ArAPCSchedule::workerKey(object.get()));
    // Decided by whether a scheduler exists, not by the id: a scheduler that refuses with -1 has
    // already had the event wrapped in a handler that owns it, and deleting it here as well would
    // free it twice.
    if (!takenOver)
        delete event;
    return id;
}

int QrvRoot::queueAPCAt(ArApcFunction function, ArObjectPtr object, void* argument,
                        const wdx::util::ArTimeValue& when)
{
    const ApcGate gate(*this);
    if (!acceptsApc(gate, function))
        return -1;
    // Capturing by reference is enough, because scheduleApc calls the lambda before it returns and
    // does not keep it.
    return scheduleApc(function, object, argument,
                       [&](ArScheduleEvent* event, int key) { return scheduleAt(when, event, key); });
}

int QrvRoot::queueAPCAtSeconds(ArApcFunction function, ArObjectPtr object, void* argument, const double& when)
{
    const ApcGate gate(*this);
    if (!acceptsApc(gate, function))
        return -1;
    return scheduleApc(function, object, argument,
                       [&](ArScheduleEvent* event, int key) { return scheduleAtSeconds(when, event, key); });
}

int QrvRoot::queueAPCAfter(ArApcFunction function, ArObjectPtr object, void* argument,
                           const wdx::util::ArTimeValue& delay)
{
    const ApcGate gate(*this);
    if (!acceptsApc(gate, function))
        return -1;
    // Exactly zero skips the scheduler, so an immediate call works without one and answers -2
    // instead of an id. Any other value, negative ones included, goes to the scheduler.
    if (delay.value() == 0)
        return postApc(function, object, argument);
    return scheduleApc(function, object, argument, [&](ArScheduleEvent* event, int key) {
        return scheduleAfter(delay, false, event, key);
    });
}

// The millisecond form of queueAPCAfter: 0 posts at once with -2, while 250 is scheduled once,
// 2500000 units ahead.
int QrvRoot::queueAPC(ArApcFunction function, ArObjectPtr object, void* argument, uint64_t delayMs)
{
    const ApcGate gate(*this);
    if (!acceptsApc(gate, function))
        return -1;
    if (delayMs == 0)
        return postApc(function, object, argument);
    return scheduleApc(function, object, argument, [&](ArScheduleEvent* event, int key) {
        return scheduleAfterMs(clampDelay(delayMs), false, event, key);
    });
}

// Takes the ids of the delayed variants, which are plain scheduler ids shared with the schedule
// methods.
bool QrvRoot::cancelAPC(int id)
{
    return cancelEvent(id);
}

// ---- scheduled events -------------------------------------------------------------------------

int QrvRoot::scheduleAt(const wdx::util::ArTimeValue& when, ArScheduleEvent* event, int key)
{
    // Returns before the event is wrapped, so without a scheduler it stays the caller's to delete.
    // scheduleApc counts on this, and the other schedule methods keep the same rule.
    if (m_scheduler == nullptr) {
        AR_CHECK_FAILED();
        return -1;
    }
    // The scheduler takes its own reference; a refused job's handler goes with the event here.
    const IArScheduleHandlerPtr handler(new ArScheduleHandler(event));
    return m_scheduler->scheduleAt(when, handler, 0, key);
}

int QrvRoot::scheduleAtSeconds(const double& when, ArScheduleEvent* event, int key)
{
    // Saturates instead of overflowing; NaN is no time at all and is refused.
    return scheduleAt(wdx::util::ArTimeValue::fromSeconds(when), event, key);
}

int QrvRoot::scheduleAfter(const wdx::util::ArTimeValue& delay, bool repeat, ArScheduleEvent* event, int key)
{
    if (m_scheduler == nullptr) {
        AR_CHECK_FAILED();
        return -1;
    }
    // From here the handler owns the event, whether or not the scheduler accepts the job.
    const IArScheduleHandlerPtr handler(new ArScheduleHandler(event));
    return m_scheduler->scheduleAfter(delay, repeat, handler, 0, key);
}

int QrvRoot::scheduleAfterMs(int64_t delayMs, bool repeat, ArScheduleEvent* event, int key)
{
    return scheduleAfter(wdx::util::ArTimeValue(millisecondsToUnits(delayMs)), repeat, event, key);
}

int QrvRoot::scheduleCron(const ArString& text, ArScheduleEvent* event, int key)
{
    if (m_scheduler == nullptr) {
        AR_CHECK_FAILED();
        return -1;
    }
    const IArScheduleHandlerPtr handler(new ArScheduleHandler(event));
    const int id = m_scheduler->scheduleCron(text, handler, 0, key);
    // A refusal is logged with the text itself, so that a bad setting can be found. The handler
    // may already be the event's last owner, so the caller must not use the event after -1 from
    // here.
    if (id == -1) {
        const char16_t* params[1] = {text.c_str()};
        arreport::event(arreport::EventKind::Warning, kGeneralCategory, msgid::kCronTextInvalid, 2, params,
                        1);
    }
    return id;
}

bool QrvRoot::cancelEvent(int id)
{
    // Having no scheduler is an ordinary false here, not a failed check as in the schedule
    // methods.
    return m_scheduler != nullptr && m_scheduler->cancel(id);
}

// ---- inter-process messages -----------------------------------------------------------------

void QrvRoot::onIpcMessage(int sender, unsigned type, int value, const void* data, unsigned length)
{
    switch (type) {
    case 0:
        // Every 0 is answered, answers included: peers must not answer 0 themselves.
        if (m_ipcQueue != nullptr)
            m_ipcQueue->sendToPid(sender, 0, 0, nullptr, 0);
        break;
    case 107:
        // Runs all the collections before returning to the queue.
        forceGC();
        break;
    case 113:
        NTEventLogger::instance()->onSetDebugLevel(sender, static_cast<int>(type), value, data,
                                                   length > INT_MAX ? INT_MAX : static_cast<int>(length));
        break;
    default:
        // Unknown types are dropped. The trace appears at verbose level 4 exactly, not at other
        // levels.
        if (arreport::verboseLevel() == 4)
            arreport::trace(ArString(arFormatted, u"Unknown IPC msg (%u) from (%d)", type, sender).c_str());
        break;
    }
}
