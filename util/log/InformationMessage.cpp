/*
 * Builds information messages by fixing the kind passed to DiagnosticMessage to kInformation and
 * handing on the category, the id and up to four parameters. Each constructor matches the base
 * constructor with the same number of parameters. The class adds no state, so copying the
 * arguments into a message is left wholly to the base.
 */
#include "util/log/InformationMessage.h"

InformationMessage::InformationMessage(int category, uint32_t id)
    : DiagnosticMessage(kInformation, category, id)
{
}

InformationMessage::InformationMessage(int category, uint32_t id, const ArString& param1)
    : DiagnosticMessage(kInformation, category, id, param1)
{
}

InformationMessage::InformationMessage(int category, uint32_t id, const ArString& param1,
                                       const ArString& param2)
    : DiagnosticMessage(kInformation, category, id, param1, param2)
{
}

InformationMessage::InformationMessage(int category, uint32_t id, const ArString& param1,
                                       const ArString& param2, const ArString& param3)
    : DiagnosticMessage(kInformation, category, id, param1, param2, param3)
{
}

InformationMessage::InformationMessage(int category, uint32_t id, const ArString& param1,
                                       const ArString& param2, const ArString& param3, const ArString& param4)
    : DiagnosticMessage(kInformation, category, id, param1, param2, param3, param4)
{
}

InformationMessage::~InformationMessage() = default;
