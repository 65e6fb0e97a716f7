/*
 * Stores a function with its object and argument, and makes the call when the pool runs the item.
 */
#include "server/common/QueueAPC.h"

QueueAPC::QueueAPC(ArApcFunction function, const ArObjectPtr& object, void* argument)
    : m_function(function), m_object(object), m_argument(argument)
{
}

QueueAPC::~QueueAPC() = default;

void QueueAPC::run()
{
    if (m_function != nullptr)
        m_function(m_object, m_argument);
}
