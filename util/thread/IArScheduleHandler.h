// IArScheduleHandler: what the event scheduler calls when a job is due.
//
// Reference-counted; the scheduler keeps its own reference for as long as the job exists and
// calls nothing but handle, addRef and release on it. handle runs on the worker's thread, or
// on a thread of the worker's pool when it has one.
#pragma once

#include "util/core/ArPtr.h"

class IArScheduleHandler : public ArObject {
public:
    ~IArScheduleHandler() override = default;

    // The job's work; called once per due time.
    virtual void handle() = 0;
};

AR_DECLARE_PTR(IArScheduleHandler);
