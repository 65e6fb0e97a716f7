// IQrvLogRecord: what the code that logs an access or authorisation event hands to the log
// service, so the record builder can ask for the value of each selected field.
//
// Fields 0 to 4 (x-event, x-category, date, time, tz) never reach a record: the builder fills
// them itself. A getter answers false when it has no value; the line then shows "-".
// Getters are called without any log lock held, from the logging thread.
#pragma once

#include "util/core/ArString.h"

#include <cstdint>

class IQrvLogRecord {
public:
    virtual ~IQrvLogRecord() = default;

    // The field's value for an authorisation event; `a1`..`a3` are passed through unchanged from
    // QrvLogger::logAuthEvent.
    virtual bool getAuthField(int event, int field, ArString& out, int value, int64_t a1, int64_t a2,
                              int64_t a3) = 0;
    // The field's value for an access event.
    virtual bool getAccessField(int event, int field, ArString& out, int value) = 0;
};
