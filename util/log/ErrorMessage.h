// ErrorMessage: an error message (kind error); see DiagnosticMessage.
#pragma once

#include "util/log/DiagnosticMessage.h"

// Callers can't choose the kind, since no constructor takes one. An object can go wherever a
// DiagnosticMessage& is expected, as in NTEventLogger::report.
class ErrorMessage : public DiagnosticMessage {
public:
    ErrorMessage(int category, uint32_t id);
    ErrorMessage(int category, uint32_t id, const ArString& param1);
    ErrorMessage(int category, uint32_t id, const ArString& param1, const ArString& param2);
    ErrorMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                 const ArString& param3);
    ErrorMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                 const ArString& param3, const ArString& param4);
    // Overrides a virtual base destructor, so deleting through a DiagnosticMessage pointer is well
    // defined.
    ~ErrorMessage() override;
};
