#include "util/thread/IWorker.h"

IWorker::IWorker() : m_waitLink{nullptr, nullptr, nullptr} {}

IWorker::IWorker(const IWorker& other) : ArObject(other), m_waitLink{nullptr, nullptr, nullptr} {}

IWorker& IWorker::operator=(const IWorker& other)
{
    // The link belongs to the mutex this worker waits for, never to the contents copied in.
    ArObject::operator=(other);
    return *this;
}

IWorker::~IWorker() = default;

IWorker::WaitLink& IWorker::waitLink()
{
    return m_waitLink;
}
