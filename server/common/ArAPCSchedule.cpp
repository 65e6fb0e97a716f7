#include "server/common/ArAPCSchedule.h"

#include <cstdint>

ArAPCSchedule::ArAPCSchedule(ArApcFunction function, const ArObjectPtr& object, void* argument)
    : m_function(function), m_object(object), m_argument(argument)
{
}

ArAPCSchedule::~ArAPCSchedule() = default;

void ArAPCSchedule::fire()
{
    if (m_function != nullptr)
        m_function(m_object, m_argument);
}

int ArAPCSchedule::workerKey(const ArObject* object)
{
    if (object == nullptr)
        return -1;
    return static_cast<int>((reinterpret_cast<uintptr_t>(object) >> 4) & 0x3FFFFFF);
}
