// ISession: a session of one of the family's servers, as the session table keeps it.
//
// The table only needs the session's own 32-bit id; everything else belongs to the server
// that implements the session. Counted like every ArObject and held through ISessionPtr.
#pragma once

#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"

#include <cstdint>

class ISession : public ArObject {
public:
    ~ISession() override = default;

    // The session's id; constant for the session's life.
    virtual uint32_t getSessionId() const = 0;
};

AR_DECLARE_PTR(ISession);
