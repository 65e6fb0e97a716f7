// ArScheduleEvent: an event the root's scheduling operations put on the event scheduler.
//
// Owned by the ArScheduleHandler that carries it; fired on a scheduler thread each time it is
// due (once, or every period for a repeating one).
#pragma once

class ArScheduleEvent {
public:
    ArScheduleEvent() = default;
    ArScheduleEvent(const ArScheduleEvent&) = delete;
    ArScheduleEvent& operator=(const ArScheduleEvent&) = delete;
    virtual ~ArScheduleEvent() = default;

    // The event's work. Exceptions that leave it are the scheduler's to report.
    virtual void fire() = 0;
};
