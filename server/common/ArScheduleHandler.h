// ArScheduleHandler: the reference-counted handler the event scheduler keeps for one
// ArScheduleEvent; it owns the event and deletes it with itself, when the last reference goes.
#pragma once

#include "server/common/ArScheduleEvent.h"
#include "util/thread/IArScheduleHandler.h"

class ArScheduleHandler : public IArScheduleHandler {
public:
    // Takes `event` over (may be null: handle then does nothing).
    explicit ArScheduleHandler(ArScheduleEvent* event);
    // Deletes the event.
    ~ArScheduleHandler() override;

    // Fires the event.
    void handle() override;

private:
    ArScheduleEvent* m_event;
};

AR_DECLARE_PTR(ArScheduleHandler);
