// InformationMessage: an information message (kind information); see DiagnosticMessage.
#pragma once

#include "util/log/DiagnosticMessage.h"

// The kind is settled by the choice of this class, not by an argument. Code that takes a
// DiagnosticMessage& reads it back through getKind, as NTEventLogger::report does for the priority
// and the level.
class InformationMessage : public DiagnosticMessage {
public:
    InformationMessage(int category, uint32_t id);
    InformationMessage(int category, uint32_t id, const ArString& param1);
    InformationMessage(int category, uint32_t id, const ArString& param1, const ArString& param2);
    InformationMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                       const ArString& param3);
    InformationMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                       const ArString& param3, const ArString& param4);
    // The base destructor is virtual, so deletion through a base pointer is well defined.
    ~InformationMessage() override;
};
