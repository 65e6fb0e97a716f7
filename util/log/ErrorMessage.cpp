/*
 * Builds error messages by fixing the kind passed to DiagnosticMessage to kError and handing on
 * the category, the id and up to four parameters. Each constructor picks the base constructor with
 * the same number of parameters, and the bodies stay empty because the class adds no state.
 */
#include "util/log/ErrorMessage.h"

ErrorMessage::ErrorMessage(int category, uint32_t id) : DiagnosticMessage(kError, category, id) {}

ErrorMessage::ErrorMessage(int category, uint32_t id, const ArString& param1)
    : DiagnosticMessage(kError, category, id, param1)
{
}

ErrorMessage::ErrorMessage(int category, uint32_t id, const ArString& param1, const ArString& param2)
    : DiagnosticMessage(kError, category, id, param1, param2)
{
}

ErrorMessage::ErrorMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                           const ArString& param3)
    : DiagnosticMessage(kError, category, id, param1, param2, param3)
{
}

ErrorMessage::ErrorMessage(int category, uint32_t id, const ArString& param1, const ArString& param2,
                           const ArString& param3, const ArString& param4)
    : DiagnosticMessage(kError, category, id, param1, param2, param3, param4)
{
}

ErrorMessage::~ErrorMessage() = default;
