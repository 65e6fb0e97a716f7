#include "util/log/WarningMessage.h"

WarningMessage::WarningMessage(int category, uint32_t id) : DiagnosticMessage(kWarning, category, id) {}

WarningMessage::WarningMessage(int category, uint32_t id, const ArString& param1)
    : DiagnosticMessage(kWarning, category, id, param1)
{
}

WarningMessage::WarningMessage(int category, uint32_t id, const ArString& param1, const ArString& param2)
    : DiagnosticMessage(kWarning, category, id, param1, param2)
{
}

WarningMessage::WarningMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                               const ArString& param3)
    : DiagnosticMessage(kWarning, category, id, param1, param2, param3)
{
}

WarningMessage::WarningMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                               const ArString& param3, const ArString& param4)
    : DiagnosticMessage(kWarning, category, id, param1, param2, param3, param4)
{
}

WarningMessage::~WarningMessage() = default;
