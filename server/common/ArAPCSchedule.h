// ArAPCSchedule: a delayed or timed asynchronous procedure call, run by the event scheduler on
// its own threads (not on the APC pool).
//
// Holds a reference to its object for as long as it lives, which is as long as its
// ArScheduleHandler.
#pragma once

#include "server/common/ArScheduleEvent.h"
#include "server/common/IRoot.h"

class ArAPCSchedule : public ArScheduleEvent {
public:
    ArAPCSchedule(ArApcFunction function, const ArObjectPtr& object, void* argument);
    // Releases the object.
    ~ArAPCSchedule() override;

    // Calls the function with the object and the argument (nothing without a function).
    void fire() override;

    // The scheduler worker key for calls on `object`: (address >> 4) & 0x3FFFFFF, so every
    // delayed call for one object goes to one worker; -1 (any worker) without an object.
    static int workerKey(const ArObject* object);

private:
    ArApcFunction m_function;
    ArObjectPtr m_object;
    void* m_argument;
};
