#include "util/thread/ArThreadEntry.h"

#include "util/core/ArException.h"
#include "util/core/ArReport.h"
#include "util/core/MessageIds.h"
#include "util/platform/ArPlatformThread.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/ArThreadRegistry.h"
#include "util/thread/ArThreadSlots.h"
#include "util/thread/IWorker.h"
#include "util/thread/ScopedMutexLock.h"

#include <atomic>
#include <exception>
#include <new>
#include <utility>

namespace {

// One per started thread; the creator makes it, the new thread frees it.
struct ArThreadStart {
    ArThreadProc procedure;
    void* argument;
    int flag;         // kept for the caller, never read
    int32_t exitCode; // what the thread ends with; nothing on Linux reads it
};

constexpr int kThreadEntryCategory = 258;

std::atomic<int32_t> g_running{0};
std::atomic<ArFiberToThreadHook> g_fiberToThread{nullptr};

void reportEscapedException()
{
    const char16_t* const params[] = {u"__ArThreadEntry"};
    arreport::event(arreport::EventKind::Error, kThreadEntryCategory, msgid::kUncaughtException,
                    arreport::kReport, params, 1);
}

// The thread's way out, in a destructor so that a thread ending through pthread_exit (a
// forced unwind, which no handler here stops) still leaves the registry and its slots clean.
class Leaving {
public:
    Leaving(ArThreadStart* start, ArThreadPtr thread) : m_start(start), m_thread(std::move(thread)) {}
    Leaving(const Leaving&) = delete;
    Leaving& operator=(const Leaving&) = delete;

    ~Leaving()
    {
        g_running.fetch_sub(1, std::memory_order_acq_rel);
        arUnregisterThread(m_thread);
        if (ArFiberToThreadHook convert = g_fiberToThread.load(std::memory_order_acquire))
            convert();
        // Clean-ups run after the thread has left the registry.
        threadSlotsCleanup();
        delete m_start;
        // Usually the last reference; one taken from the registry may keep the object longer.
        m_thread.reset();
    }

private:
    ArThreadStart* m_start;
    ArThreadPtr m_thread;
};

void threadEntry(void* arg)
{
    ArThreadStart* start = static_cast<ArThreadStart*>(arg);
    ArThreadPtr thread(new ArThread());
    arInitThread(thread);
    arRegisterThread(thread, start->argument);
    g_running.fetch_add(1, std::memory_order_acq_rel);
    Leaving leaving(start, std::move(thread));
    try {
        start->exitCode = 0;
        const int32_t result = start->procedure(start->argument);
        // A fiber still switched in here means the procedure's result is not this thread's.
        if (threadSlotGet(arslot::kCurrentFiber) == nullptr)
            start->exitCode = result;
    } catch (const ArThrowable&) {
        reportEscapedException();
    } catch (const std::exception&) {
        reportEscapedException();
    }
}

// arInitThread's own lock, made on first use and never destroyed (threads start during exit
// too).
ArThreadOnlyMutex& initLock()
{
    static ArThreadOnlyMutex* lock = new ArThreadOnlyMutex(true);
    return *lock;
}

} // namespace

uint32_t arCreateThread(void*, ArThreadProc procedure, void* argument, int flag)
{
    if (!AR_CHECK(procedure != nullptr))
        return 0;
    ArThreadStart* start = new (std::nothrow) ArThreadStart{procedure, argument, flag, 0};
    if (start == nullptr)
        return 0;
    const uint32_t threadId = arplatform::startThread(&threadEntry, start);
    if (threadId == 0)
        delete start;
    return threadId;
}

bool arInitThread(const ArThreadPtr& thread)
{
    ScopedMutexLock guard(&initLock());
    return threadSlotSet(arslot::kWorker, static_cast<IWorker*>(thread.get()), nullptr);
}

int arRunningThreadCount()
{
    return g_running.load(std::memory_order_acquire);
}

void arSetFiberToThreadHook(ArFiberToThreadHook hook)
{
    g_fiberToThread.store(hook, std::memory_order_release);
}

ArFiberToThreadHook arFiberToThreadHook()
{
    return g_fiberToThread.load(std::memory_order_acquire);
}
