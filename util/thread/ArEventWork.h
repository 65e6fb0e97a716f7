// ArEventWork: one firing of a scheduled job, as a work item of the worker's thread pool.
#pragma once

#include "util/thread/ArThreadPoolHandler.h"
#include "util/thread/IArScheduleHandler.h"

class ArEventWork : public ArThreadPoolHandler {
public:
    // Holds its own reference to the handler, released with the item.
    explicit ArEventWork(const IArScheduleHandlerPtr& handler);
    ~ArEventWork() override;

    // Calls the handler's handle.
    void run() override;

private:
    IArScheduleHandlerPtr m_handler;
};
