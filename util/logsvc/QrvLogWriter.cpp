#include "util/logsvc/QrvLogWriter.h"

#include "util/core/ArTime.h"
#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadEntry.h"

namespace {

constexpr int kDrainPasses = 3;
constexpr int kStopCheckMs = 50;

} // namespace

struct QrvLogWriter::Core {
    ArThreadOnlyMutex queueLock{true};
    ArConditionSignal writerSignal;
    ArConditionSignal endedSignal; // the writer signals it as it ends, with the queue lock held
    std::atomic<bool> running{false};
    std::atomic<bool> alive{false};
    std::atomic<int> intervalMs{5000};
    std::atomic<int> stopBoundMs{kDefaultStopBoundMs};
    IQrvLogPass* pass = nullptr;
};

namespace {

// What the thread receives: its own reference to the core.
struct ThreadStart {
    std::shared_ptr<void> keep;
    void* core;
};

} // namespace

QrvLogWriter::QrvLogWriter() : m_core(std::make_shared<Core>()) {}

QrvLogWriter::~QrvLogWriter() = default;

ArThreadOnlyMutex& QrvLogWriter::queueLock()
{
    return m_core->queueLock;
}

bool QrvLogWriter::isRunning() const
{
    return m_core->running.load();
}

bool QrvLogWriter::isWriterAlive() const
{
    return m_core->alive.load();
}

void QrvLogWriter::setInterval(int milliseconds)
{
    m_core->intervalMs.store(milliseconds);
}

void QrvLogWriter::setStopBoundForTest(int milliseconds)
{
    m_core->stopBoundMs.store(milliseconds);
}

void QrvLogWriter::wake()
{
    m_core->writerSignal.signal();
}

bool QrvLogWriter::start(IQrvLogPass& pass)
{
    Core& core = *m_core;
    core.pass = &pass;
    core.running.store(true);
    // Alive before the thread exists, so a stop right after start waits for it.
    core.alive.store(true);
    auto* start = new ThreadStart{m_core, m_core.get()};
    if (arCreateThread(nullptr, &QrvLogWriter::threadMain, start, 0) != 0)
        return true;
    delete start;
    core.running.store(false);
    core.alive.store(false);
    return false;
}

int32_t QrvLogWriter::threadMain(void* argument)
{
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    const std::shared_ptr<void> keep = start->keep; // the core outlives this thread's last unlock
    Core& core = *static_cast<Core*>(start->core);
    ArThreadOnlyMutex waitLock(true);
    waitLock.lock();
    while (core.running.load()) {
        core.writerSignal.wait(waitLock, core.intervalMs.load());
        core.pass->writePass();
    }
    waitLock.unlock();
    for (int extra = 0;; ++extra) {
        core.queueLock.lock();
        if (extra == kDrainPasses || !core.pass->hasPendingLocked()) {
            core.alive.store(false);
            core.endedSignal.signal();
            core.queueLock.unlock();
            break;
        }
        core.queueLock.unlock();
        core.pass->writePass();
    }
    return 0;
}

void QrvLogWriter::stop()
{
    Core& core = *m_core;
    core.queueLock.lock();
    core.running.store(false);
    core.writerSignal.signal();
    const int64_t began = arGetTickMs();
    const int64_t bound = core.stopBoundMs.load();
    while (core.alive.load() && arGetTickMs() - began < bound)
        core.endedSignal.wait(core.queueLock, kStopCheckMs);
    core.queueLock.unlock();
}
