/*
 * Records the ids of the thread that runs the default constructor, so a copy made on another
 * thread still names the original one. Comparisons use the thread id alone and ignore the process
 * id and value.
 */
#include "util/thread/ArThread.h"

#include "util/platform/ArPlatformThread.h"
#include "util/platform/ArThreadId.h"

#include <functional>

ArThread::ArThread()
    : m_threadId(static_cast<uint32_t>(arCurrentThreadId())), m_processId(arplatform::currentProcessId()),
      m_value(0)
{
}

ArThread::ArThread(const ArThread& other)
    : WdxThreadMutexDelegate(other), m_threadId(other.m_threadId), m_processId(other.m_processId),
      m_value(other.getValue())
{
}

ArThread& ArThread::operator=(const ArThread& other)
{
    if (this != &other) {
        WdxThreadMutexDelegate::operator=(other);
        // The ids are plain fields, unlike the atomic value, so no other thread may read them
        // during an assignment.
        m_threadId = other.m_threadId;
        m_processId = other.m_processId;
        setValue(other.getValue());
    }
    return *this;
}

ArThread::~ArThread() = default;

int ArThread::getKind() const
{
    return KindThread;
}

uint32_t ArThread::getThreadId() const
{
    return m_threadId;
}

uint32_t ArThread::getProcessId() const
{
    return m_processId;
}

void ArThread::setValue(uint64_t value)
{
    // Relaxed order publishes nothing but the value itself; data it refers to needs its own
    // synchronisation.
    m_value.store(value, std::memory_order_relaxed);
}

uint64_t ArThread::getValue() const
{
    return m_value.load(std::memory_order_relaxed);
}

bool ArThread::operator==(const ArThread& other) const
{
    return m_threadId == other.m_threadId;
}

bool ArThread::operator!=(const ArThread& other) const
{
    return m_threadId != other.m_threadId;
}

bool ArThread::operator<(const ArThread& other) const
{
    return m_threadId < other.m_threadId;
}

bool ArThread::operator>(const ArThread& other) const
{
    return m_threadId > other.m_threadId;
}

bool ArThreadPtrLess::operator()(const ArThreadPtr& a, const ArThreadPtr& b) const
{
    // std::less orders even unrelated objects consistently, which the built-in < on pointers does
    // not promise.
    return std::less<const ArThread*>()(a.get(), b.get());
}
