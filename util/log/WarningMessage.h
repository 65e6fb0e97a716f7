// WarningMessage: a warning message (kind warning); see DiagnosticMessage.
#pragma once

#include "util/log/DiagnosticMessage.h"

class WarningMessage : public DiagnosticMessage {
public:
    WarningMessage(int category, uint32_t id);
    WarningMessage(int category, uint32_t id, const ArString& param1);
    WarningMessage(int category, uint32_t id, const ArString& param1, const ArString& param2);
    WarningMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                   const ArString& param3);
    WarningMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                   const ArString& param3, const ArString& param4);
    ~WarningMessage() override;
};
