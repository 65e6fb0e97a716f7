/*
 * Keeps the next due time of one scheduled job and works out the following one. A cron entry, a
 * positive interval or neither tells the kinds of job apart, and each of the creating constructors
 * decides last whether the job is active. isDue answers no for an inactive job, computeNext moves
 * the time on without looking at that flag, and cancel clears it.
 */
#include "util/thread/ArScheduleEntry.h"

#include <cmath>

// With an invalid text or no handler, nextTime is not asked and the next time stays at now.
ArScheduleEntry::ArScheduleEntry(int32_t id, const ArString& cronText, const IArScheduleHandlerPtr& handler,
                                 int32_t group, const ArTime& now)
    : m_id(id), m_next(now), m_cron(std::make_unique<ArCronEntry>(cronText)), m_interval(0.0),
      m_handler(handler), m_repeat(true), m_active(false), m_cancelled(false), m_group(group)
{
    // A schedule that never comes round would stay due on every pass.
    m_active = m_cron->isValid() && m_handler && m_cron->nextTime(now, m_next);
}

// Milliseconds become seconds: 1500 with now at 100 gives an interval of 1.5 and a due time of
// 101.5.
ArScheduleEntry::ArScheduleEntry(int32_t id, double milliseconds, bool repeat,
                                 const IArScheduleHandlerPtr& handler, int32_t group, const ArTime& now)
    : m_id(id), m_next(now.seconds() + milliseconds / 1000.0), m_interval(milliseconds / 1000.0),
      m_handler(handler), m_repeat(repeat), m_active(false), m_cancelled(false), m_group(group)
{
    // A non-finite key would break the order of the worker's time table.
    m_active = m_handler && std::isfinite(m_next.seconds());
}

ArScheduleEntry::ArScheduleEntry(int32_t id, const ArTime& time, const IArScheduleHandlerPtr& handler,
                                 int32_t group)
    : m_id(id), m_next(time), m_interval(0.0), m_handler(handler), m_repeat(false), m_active(false),
      m_cancelled(false), m_group(group)
{
    m_active = m_handler && std::isfinite(m_next.seconds());
}

// The active and cancelled flags carry over, so the copy of a cancelled job is cancelled too.
ArScheduleEntry::ArScheduleEntry(const ArScheduleEntry& other)
    : m_id(other.m_id), m_next(other.m_next),
      m_cron(other.m_cron ? std::make_unique<ArCronEntry>(*other.m_cron) : nullptr),
      m_interval(other.m_interval), m_handler(other.m_handler), m_repeat(other.m_repeat),
      m_active(other.m_active), m_cancelled(other.m_cancelled), m_group(other.m_group)
{
}

ArScheduleEntry::~ArScheduleEntry() = default;

// The cast drops the fraction: with 0.4 ms left the difference becomes 0 and the job is due, with
// 2.5 ms left it becomes 2 and the job is not.
bool ArScheduleEntry::isDue(const ArTime& now) const
{
    if (!m_active)
        return false;
    if (m_next <= now)
        return true;
    // Less than a whole millisecond left counts as due.
    return static_cast<int64_t>((m_next.seconds() - now.seconds()) * 1000.0) <= 0;
}

bool ArScheduleEntry::computeNext(const ArTime& now)
{
    if (m_interval > 0.0) {
        // Counted from now and not from the old due time, so a late pass shifts the later firings:
        // due at 10, handled at 12 with an interval of 5, the next is 17.
        m_next = ArTime(now.seconds() + m_interval);
        return true;
    }
    // Filled as a local first, so a failed search leaves m_next as it was.
    ArTime next;
    if (m_cron == nullptr || !m_cron->nextTime(now, next))
        return false;
    m_next = next;
    return true;
}

void ArScheduleEntry::cancel()
{
    m_cancelled = true;
    m_active = false;
}
