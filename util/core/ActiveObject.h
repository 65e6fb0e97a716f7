// ActiveObject: a reference-counted object with an activity count and hooks at its edges.
//
// The activity count is guarded by a mutex that the caller owns and outlives the object;
// the object never frees it. The hooks run while that mutex is held, so a hook may call
// activate or deactivate on the same object only when the mutex is recursive.
#pragma once

#include "util/core/ArObject.h"

#include <cstdint>

class IMutex;

class ActiveObject : public ArObject {
public:
    // Stores `mutex` with activity count 0. A null mutex is reported as a failed check; the
    // object is still built, and its activity operations then only report and do nothing.
    explicit ActiveObject(IMutex* mutex);
    ~ActiveObject() override;

    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;

    // Called under the mutex when the activity count goes from 0 to 1.
    virtual void onFirstActivation() = 0;
    // Called under the mutex when the activity count goes from 1 to 0.
    virtual void onLastDeactivation() = 0;

    // Locks the mutex and raises the activity count; the first activation runs
    // onFirstActivation. Null mutex: a failed check, nothing else.
    void activate();

    // Locks the mutex and lowers the activity count; the last deactivation runs
    // onLastDeactivation. A deactivate without a matching activate (count already 0) is a
    // failed check and changes nothing, so a later activate still counts from 0. Null mutex:
    // a failed check, nothing else.
    void deactivate();

    // True while the activity count is above 0 (read under the mutex). Null mutex: a failed
    // check and false.
    bool isActive() const;

private:
    int32_t m_activity;
    IMutex* m_mutex;
};
