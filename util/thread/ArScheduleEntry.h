// ArScheduleEntry: one job of an event-scheduler worker.
//
// A job is due at its next time (wall clock, ArTime) and calls its handler then. Cron jobs
// repeat at the cron text's matching times, delay jobs after their delay (once or again and
// again, each interval counted from the previous firing), absolute jobs once. Owned by one
// worker and used only under that worker's entries lock.
#pragma once

#include "util/core/ArString.h"
#include "util/core/ArTime.h"
#include "util/thread/ArCronEntry.h"
#include "util/thread/IArScheduleHandler.h"

#include <cstdint>
#include <memory>

class ArScheduleEntry {
public:
    // A cron job, first due at the text's next matching time after `now`. Active when the text
    // is valid, the handler is set and the text has a next time.
    ArScheduleEntry(int32_t id, const ArString& cronText, const IArScheduleHandlerPtr& handler, int32_t group,
                    const ArTime& now);
    // A delay job, due `milliseconds` after `now`; a repeating one again as long after each
    // firing. Active when the handler is set and the due time is finite.
    ArScheduleEntry(int32_t id, double milliseconds, bool repeat, const IArScheduleHandlerPtr& handler,
                    int32_t group, const ArTime& now);
    // A one-shot job due at `time`. Active when the handler is set and the time is finite.
    ArScheduleEntry(int32_t id, const ArTime& time, const IArScheduleHandlerPtr& handler, int32_t group);
    // The same job: its own reference to the handler, its cron text parsed again.
    ArScheduleEntry(const ArScheduleEntry& other);
    ArScheduleEntry& operator=(const ArScheduleEntry&) = delete;
    // Releases the handler.
    ~ArScheduleEntry();

    // Active, and due at `now` or less than one millisecond after it.
    bool isDue(const ArTime& now) const;

    // A repeating job's next due time after `now`: now + interval for a delay job, the cron
    // text's next time for a cron job. False (next time unchanged) when the cron text has none.
    bool computeNext(const ArTime& now);

    // Marks the job cancelled: never due again.
    void cancel();

    int32_t getId() const { return m_id; }
    const ArTime& getNextTime() const { return m_next; }
    double getInterval() const { return m_interval; }
    const IArScheduleHandlerPtr& getHandler() const { return m_handler; }
    bool isRepeating() const { return m_repeat; }
    bool isActive() const { return m_active; }
    bool isCancelled() const { return m_cancelled; }
    int32_t getGroup() const { return m_group; }
    // The cron entry of a cron job, null for the other kinds.
    const ArCronEntry* getCron() const { return m_cron.get(); }

private:
    int32_t m_id;
    ArTime m_next;
    std::unique_ptr<ArCronEntry> m_cron;
    double m_interval; // seconds; above 0 only for delay jobs
    IArScheduleHandlerPtr m_handler;
    bool m_repeat;
    bool m_active;
    bool m_cancelled;
    int32_t m_group;
};
