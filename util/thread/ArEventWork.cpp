/*
 * Keeps a handler referenced until a pool thread calls it.
 */
#include "util/thread/ArEventWork.h"

ArEventWork::ArEventWork(const IArScheduleHandlerPtr& handler) : m_handler(handler) {}

ArEventWork::~ArEventWork() = default;

void ArEventWork::run()
{
    // A null handler makes run do nothing.
    if (m_handler)
        m_handler->handle();
}
