#include "server/common/ArScheduleHandler.h"

ArScheduleHandler::ArScheduleHandler(ArScheduleEvent* event) : m_event(event) {}

ArScheduleHandler::~ArScheduleHandler()
{
    delete m_event;
}

void ArScheduleHandler::handle()
{
    if (m_event != nullptr)
        m_event->fire();
}
