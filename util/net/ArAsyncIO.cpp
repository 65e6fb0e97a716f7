/*
 * Runs socket I/O for a table of connections: workers take packets from one or two ports, match
 * them to requests and pass the results to the owner's callbacks. init opens the ports and starts
 * the workers; addConnection enters a connection in the table and queues its first read, and a
 * finished read queues the next while the handle is open. Teardown claims the handle, takes it out
 * of the table and then calls onDisconnect. term sweeps the table, posts exit packets and waits
 * until workers and fibers have counted themselves out under m_threadLock.
 */
#include "util/net/ArAsyncIO.h"

#include "util/core/ArException.h"
#include "util/core/ArOutOfMemory.h"
#include "util/core/ArReport.h"
#include "util/core/ArTime.h"
#include "util/core/MessageIds.h"
#include "util/log/NTEventLogger.h"
#include "util/net/ArConnection.h"
#include "util/net/ArIORequest.h"
#include "util/net/ArMessageScope.h"
#include "util/net/ArNetSettings.h"
#include "util/net/ITlsCompanion.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ArThreadUtils.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/thread/WdxFiberGlobals.h"
#include "util/thread/WdxFiberPool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

constexpr int kEngineCategory = 263;
constexpr int kConnectCategory = 265;
// Shared with the fiber pool's own "pool full" message.
constexpr int kFiberCategory = 258;

// Set once when a worker starts, read by diagnostics on that thread only.
thread_local int t_workerGroup = 0;

// The pause between the sweeps of term, in milliseconds. With at most 10 pauses the default adds
// up to about 2 seconds.
std::atomic<int> g_termSweepSleepMs{200};
// How long term waits for workers and fibers once the exits are posted; 120000 ms is the 2 minutes
// its message speaks of.
std::atomic<int> g_termWaitMs{120000};

void report(arreport::EventKind kind, int category, uint32_t id, const ArString& p1,
            const ArString& p2 = ArString(), int count = 1)
{
    // Both slots are filled, but count tells how many are used, so p2 may stay empty when count is
    // 1.
    const char16_t* params[2] = {p1.c_str(), p2.c_str()};
    arreport::event(kind, category, id, arreport::kReport, params, count);
}

void reportSystemCall(const char16_t* operation, const ArString& text)
{
    report(arreport::EventKind::Error, kEngineCategory, msgid::kSystemCallFailed, ArString(operation), text,
           2);
}

ArString errorText(int code)
{
    return NTEventLogger::instance()->systemErrorText(code);
}

IoPort::Packet packetOf(const ArConnection::IoCompletion& c)
{
    // Gives a completion found through a socket event the same shape as a posted one, so that
    // handlePacket needs no second path.
    IoPort::Packet p;
    p.key = ArAsyncIO::kKeyIo;
    p.bytes = c.bytes;
    p.error = c.error;
    p.request = c.request;
    return p;
}

// Counts the calling worker busy for one packet, exceptions included.
class BusyScope {
public:
    explicit BusyScope(std::atomic<int32_t>& busy) : m_busy(busy) { ++m_busy; }
    ~BusyScope() { --m_busy; }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    std::atomic<int32_t>& m_busy;
};

} // namespace

// Handed to a new thread through its void argument. The thread owns it and deletes it after
// workerLoop; startWorker deletes it only when no thread was created.
struct ArAsyncIO::WorkerStart {
    ArAsyncIO* engine;
    bool cr;
};

void ArAsyncIO::setTermTimesForTest(int sweepSleepMs, int waitMs)
{
    g_termSweepSleepMs = sweepSleepMs;
    g_termWaitMs = waitMs;
}

ArAsyncIO::ArAsyncIO(bool secure)
{
    // The TLS library's socket writes lack MSG_NOSIGNAL: a peer's reset must not kill us.
    static std::once_flag ignored;
    // The signal disposition belongs to the whole process, so one call serves every engine. A
    // write to a reset peer then fails with an error code instead.
    std::call_once(ignored, [] { ::signal(SIGPIPE, SIG_IGN); });
    if (secure) {
        // Without a factory m_tls stays null even for a secure engine, and acceptConnection then
        // closes and deletes secure connections.
        if (TlsCompanionFactory factory = tlsCompanionFactory())
            m_tls.reset(factory(*this));
    }
}

ArAsyncIO::~ArAsyncIO()
{
    // Connections still listed post their aborted completions while they close: the ports
    // go after the table.
    m_table.reset();
    m_tls.reset();
    if (m_stats.liveThreads.load() > 0) {
        // Workers that outlived term still wait on the ports; the process is exiting.
        (void)m_cpPort.release();
        (void)m_crPort.release();
    }
}

void ArAsyncIO::setPools(ArMemoryPool* large, ArMemoryPool* small, ArSegmentsPool* segments)
{
    m_largePool = large;
    m_smallPool = small;
    m_segmentsPool = segments;
}

IoPort& ArAsyncIO::groupPort()
{
    // One port serves everything when m_useCompletionPort is set or the second port does not
    // exist; otherwise plain connections are attached to the second port.
    return m_useCompletionPort || !m_crPort ? *m_cpPort : *m_crPort;
}

// ---- initialisation and threads --------------------------------------------------------------

void ArAsyncIO::init(uint32_t ioThreads, uint32_t maxIoThreads, uint32_t crThreads, int socketTableSize,
                     uint32_t overflowBuckets, int pollThreads)
{
    m_table.reset(new ArConnectionPool(this, socketTableSize, overflowBuckets));
    // Zero asks for the default, and the maximum is never below the base count: 8 threads with a
    // maximum of 4 give a maximum of 8.
    m_ioThreads = ioThreads == 0 ? kDefaultIoThreads : ioThreads;
    m_maxIoThreads = maxIoThreads < m_ioThreads ? m_ioThreads : maxIoThreads;
    const uint32_t crWanted = crThreads == 0 ? kDefaultCrThreads : crThreads;
    // Starts from 0 because startWorker counts each worker of this group itself.
    m_crThreads = 0;

    int error = 0;
    m_cpPort.reset(new IoPort());
    bool opened = m_cpPort->open(error);
    if (opened && !m_useCompletionPort) {
        m_crPort.reset(new IoPort());
        opened = m_crPort->open(error);
    }
    // A failure of either port drops both, and no worker is started.
    if (!opened) {
        reportSystemCall(u"ArAsyncIO::init", errorText(error));
        m_cpPort.reset();
        m_crPort.reset();
        return;
    }
    {
        // Held over all the starts, as startWorker expects. A worker that ends at once waits in
        // workerLeft until the whole set has been started.
        ScopedMutexLock guard(&m_threadLock);
        for (uint32_t i = 0; i < m_ioThreads; ++i)
            startWorker(false);
        if (!m_useCompletionPort)
            for (uint32_t i = 0; i < crWanted; ++i)
                startWorker(true);
    }
    if (m_tls)
        m_tls->init(m_table.get(), 1, maxIoThreads, pollThreads);
}

void ArAsyncIO::readSocketConfig(const ArString& kind, const ArString& name)
{
    // Seeded with the present values, so a setting the reader leaves untouched keeps its value.
    int send = m_sendBuffer;
    int receive = m_receiveBuffer;
    uint8_t diffServ = m_diffServ;
    uint8_t mask = m_diffServMask;
    ArConfigNodePtr node = arnet::readSocketConfig(kind, name, &send, &receive, &diffServ, &mask);
    m_sendBuffer = send;
    m_receiveBuffer = receive;
    // The two low bits are the ECN field, never ours to set.
    m_diffServ = static_cast<uint8_t>(diffServ & ~3u);
    // The mask loses the same two bits, so 0xFF becomes 0xFC.
    m_diffServMask = static_cast<uint8_t>(mask & ~3u);
    ArString fibers;
    // The flag changes only when a value was read: "true" in any letter case or "1" turns it on,
    // and other text turns it off.
    if (arnet::readConfigString(node, ArString(u"FiberDispatch"), fibers))
        m_fiberDispatch = fibers.equalsIgnoreCase(u"true") || fibers.equalsIgnoreCase(u"1");
    readConfig(node);
}

// Called with m_threadLock held.
bool ArAsyncIO::startWorker(bool cr)
{
    // term sets the flag and counts the live workers under the same lock. A worker started after
    // that count would have no exit packet meant for it.
    if (m_shutdown.load())
        return false;
    // Counted before the start, so that a worker that ends at once never counts below 0.
    ++m_stats.liveThreads;
    if (cr)
        ++m_crThreads;
    else
        ++m_cpLive;
    auto* start = new WorkerStart{this, cr};
    if (arCreateThread(nullptr, &ArAsyncIO::workerEntry, start, 0) != 0)
        return true;
    // No thread exists to take the block, so it is freed here and both counts are taken back.
    delete start;
    --m_stats.liveThreads;
    if (cr)
        --m_crThreads;
    else
        --m_cpLive;
    report(arreport::EventKind::Error, kEngineCategory, msgid::kThreadNotCreated,
           ArString(cr ? u"ArAsyncIO::init (IOCR thread)" : u"ArAsyncIO::init (IOCP thread)"));
    return false;
}

int32_t ArAsyncIO::workerEntry(void* argument)
{
    auto* start = static_cast<WorkerStart*>(argument);
    // Once this returns the engine may be gone, because term can finish as soon as the worker is
    // counted out. Only the start block is touched afterwards.
    start->engine->workerLoop(start->cr);
    delete start;
    return 0;
}

int ArAsyncIO::callingWorkerGroup()
{
    // 0 means the calling thread is not a worker.
    return t_workerGroup;
}

void ArAsyncIO::workerLoop(bool cr)
{
    t_workerGroup = cr ? kCrWorker : kCpWorker;
    IoPort& port = cr ? *m_crPort : *m_cpPort;
    {
        // Completions this thread makes ready for its own port run on it, after the one in
        // hand. Ended before workerLeft: once the last worker is counted out, the port may go.
        IoPort::Worker local(port);
        try {
            for (;;) {
                IoPort::Packet packet;
                uint64_t tag = 0;
                uint32_t events = 0;
                int error = 0;
                const IoPort::Got got = port.get(packet, tag, events, error);
                if (got == IoPort::Got::kFailed) {
                    reportSystemCall(u"ArAsyncIO::run", errorText(error));
                    break;
                }
                // An event only says that a socket is ready. takeEvent turns it into a completion
                // in packet, or answers false when nothing was finished, and then there is nothing
                // to dispatch.
                if (got == IoPort::Got::kEvent && !takeEvent(port, tag, events, packet))
                    continue;
                BusyScope busy(m_stats.busyThreads);
                // False comes from an exit packet or from a packet without a request, and ends
                // this worker.
                if (!handlePacket(packet, cr))
                    break;
            }
            // Still inside the try, so an exception from these last packets is handled like one
            // from the loop.
            runLocalBeforeLeaving(port, cr);
        } catch (const ArThrowable&) {
            report(arreport::EventKind::Error, kEngineCategory, msgid::kUncaughtException,
                   ArString(cr ? u"ArAsyncIO::run_CR()" : u"ArAsyncIO::run_GCQS()"));
            // The group's own workers, without the failing one: only a group left empty gets a
            // replacement, but then it must get one, or nothing would be delivered again.
            ScopedMutexLock guard(&m_threadLock);
            // The failing worker is still in the count, since workerLeft has not run yet. A count
            // of 1 gives 0 others and a replacement; a count of 3 gives 2 and none.
            const int32_t others = cr ? static_cast<int32_t>(m_crThreads.load()) - 1 : m_cpLive.load() - 1;
            if (others < 1)
                startWorker(cr);
        }
    }
    workerLeft(cr);
}

void ArAsyncIO::runLocalBeforeLeaving(IoPort& port, bool cr)
{
    // Moved to the shared queue, these would land behind the exits of term, with no worker
    // left to take them. Connections are closed by then, so what follows on from them ends
    // soon; a trimmed worker hands over the rest after the usual bound.
    for (unsigned n = 0; n < IoPort::kLocalRunLimit || m_shutdown.load(); ++n) {
        IoPort::Packet packet;
        uint64_t tag = 0;
        uint32_t events = 0;
        bool isEvent = false;
        if (!port.takeLocal(packet, tag, events, isEvent))
            return;
        if (isEvent && !takeEvent(port, tag, events, packet))
            continue;
        BusyScope busy(m_stats.busyThreads);
        // The answer does not matter, as the worker is leaving anyway.
        handlePacket(packet, cr);
    }
}

void ArAsyncIO::workerLeft(bool cr)
{
    ScopedMutexLock guard(&m_threadLock);
    if (cr)
        --m_crThreads;
    else
        --m_cpLive;
    // fiberDone makes the mirror test under the same lock, so whichever ends last, worker or
    // fiber, wakes term.
    if (--m_stats.liveThreads == 0 && m_shutdown.load() && m_stats.activeFibers.load() == 0)
        m_shutdownSignal.signal();
}

bool ArAsyncIO::takeEvent(IoPort& port, uint64_t tag, uint32_t events, IoPort::Packet& first)
{
    // The id, not a pointer: an event still in flight for a removed connection finds nothing.
    ArIOHandlePtr handle = m_table->lookup(static_cast<uint32_t>(tag));
    if (handle.isNull() || !handle->getConnection())
        return false;
    ArConnection::IoCompletion done[2];
    // One event can finish both a read and a write, which is why there is room for two
    // completions.
    const int n = handle->getConnection()->onSocketEvent(events, done);
    if (n == 0)
        return false;
    // The second completion goes to this worker's own queue and runs after the first, which is
    // returned for immediate handling.
    if (n == 2)
        port.postLocal(packetOf(done[1]));
    first = packetOf(done[0]);
    return true;
}

bool ArAsyncIO::handlePacket(const IoPort::Packet& packet, bool cr)
{
    uint32_t key = packet.key;
    // An unknown key is reported and then handled as ordinary I/O, so its request is still
    // completed.
    if (key != kKeyIo && key != kKeyExit && key != kKeyRemove) {
        AR_CHECK_FAILED();
        key = kKeyIo;
    }
    if (key == kKeyExit)
        return false;
    if (key == kKeyRemove) {
        // Takes over the request that close allocated for this packet and frees it on every way
        // out.
        std::unique_ptr<ArIORequest> removal(static_cast<ArIORequest*>(packet.request));
        if (removal && removal->m_handle)
            removeConnection(removal->m_handle->getId());
        return true;
    }
    if (!cr && packet.error == 0 && packet.bytes > 0) {
        const int32_t live = m_stats.liveThreads.load();
        // The caller has counted itself busy, so equal counts mean that no worker is left waiting.
        // With 4 live, 4 busy and a maximum of 8 a fifth is started. Both counts cover both
        // groups, so an idle worker of the second port also holds growth back.
        if (m_stats.busyThreads.load() == live && static_cast<uint32_t>(live) < m_maxIoThreads) {
            ScopedMutexLock guard(&m_threadLock);
            startWorker(false);
        }
    }
    auto* request = static_cast<ArIORequest*>(packet.request);
    // Only completions of a request: run() answers true for them, whatever ran it.
    if (request && m_fiberDispatch.load(std::memory_order_relaxed) &&
        fibersEnabled.load(std::memory_order_relaxed) && dispatchOnFiber(packet.error, packet.bytes, request))
        return true;
    try {
        return run(packet.error, packet.bytes, request);
    } catch (const ArThrowable&) {
        // Its completion is gone: left as it is, the connection would wait for ever with its
        // request pending. It ends as a failed request does.
        endFailedDispatch(request);
        // The groups part here: a worker of the first port lets the exception end it, and
        // workerLoop reports it and replaces the worker if needed. A worker of the second port
        // reports it and carries on.
        if (!cr)
            throw;
        report(arreport::EventKind::Error, kEngineCategory, msgid::kUncaughtException,
               ArString(u"ArAsyncIO::__CompletionRoutine()"));
        return true;
    }
}

// ---- fiber dispatch ------------------------------------------------------------------------------

struct ArAsyncIO::FiberJob {
    ArAsyncIO* engine;
    int error;
    uint32_t bytes;
    ArIORequest* request;
};

// Answers null during shutdown, silently, or when the pool has no fiber, with a warning. pooled
// tells the caller whether to use execute or start.
WdxFiberPtr ArAsyncIO::acquireFiber(bool& pooled)
{
    WdxFiberPtr fiber;
    int32_t active = 0;
    {
        ScopedMutexLock guard(&m_threadLock);
        // Checked under the lock that term holds while setting the flag: a fiber is either counted
        // before term begins to wait or not handed out at all.
        if (m_shutdown.load())
            return fiber;
        WdxFiberPool* pool = fiberPool.load();
        pooled = pool != nullptr;
        fiber = pool ? pool->acquire() : WdxFiberPtr(new WdxFiber());
        if (!fiber.isNull()) {
            // Taken back by fiberDone, which must run once for each fiber acquired here.
            ++m_stats.activeFibers;
            return fiber;
        }
        active = m_stats.activeFibers.load();
    }
    // Reported after the lock is released, with the count read while it was held.
    warnNoFiber(active);
    return fiber;
}

void ArAsyncIO::warnNoFiber(int32_t active)
{
    char text[64];
    std::snprintf(text, sizeof text, "Fiber pool full : %u active.", static_cast<unsigned>(active));
    report(arreport::EventKind::Warning, kFiberCategory, msgid::kText, ArString(text));
}

// True means the fiber has taken over the completion and the caller must not touch the request
// again. False leaves it with the worker, which runs it directly.
bool ArAsyncIO::dispatchOnFiber(int error, uint32_t bytes, ArIORequest* request)
{
    // A thread that cannot switch fibers would leave a pooled fiber's job unrun.
    if (!convertThreadToFiber())
        return false;
    bool pooled = false;
    WdxFiberPtr fiber = acquireFiber(pooled);
    if (fiber.isNull())
        return false;
    // fiberBody takes ownership of the job; it is freed here only when the start fails.
    auto* job = new FiberJob{this, error, bytes, request};
    if (pooled) {
        fiber->execute(&ArAsyncIO::fiberBody, job);
        return true;
    }
    if (fiber->start(&ArAsyncIO::fiberBody, job))
        return true;
    // No stack for it: the completion stays with the worker.
    delete job;
    // Balances the count made in acquireFiber, since fiberBody will not run to do it.
    fiberDone();
    warnNoFiber(m_stats.activeFibers.load());
    return false;
}

void ArAsyncIO::fiberBody(void* argument)
{
    // Declared before done and therefore destroyed after it: the job is freed once the fiber has
    // been counted out, and that touches no member of the engine.
    std::unique_ptr<FiberJob> job(static_cast<FiberJob*>(argument));
    // Counted out last, also when an exception passes: term may free the engine at once.
    struct Done {
        ArAsyncIO* engine;
        ~Done() { engine->fiberDone(); }
    } done{job->engine};
    bool failed = false;
    try {
        job->engine->run(job->error, job->bytes, job->request);
    } catch (const ArThrowable&) {
        failed = true;
    }
    if (failed) {
        // No worker loop to unwind into: the request ends as a failed one and the fiber goes on.
        // Outside the handler, since the owner's onDisconnect may suspend the fiber.
        job->engine->endFailedDispatch(job->request);
        report(arreport::EventKind::Error, kEngineCategory, msgid::kUncaughtException,
               ArString(u"ArAsyncIO::__CompletionRoutine()"));
    }
}

void ArAsyncIO::fiberDone()
{
    ScopedMutexLock guard(&m_threadLock);
    // The counterpart of the test in workerLeft. Without it, term would learn of a last fiber only
    // at its next timed check.
    if (--m_stats.activeFibers == 0 && m_shutdown.load() && m_stats.liveThreads.load() == 0)
        m_shutdownSignal.signal();
}

// Closes the connection of a request whose handling threw. Exceptions stop here, so that in
// handlePacket the first one can still be reported or rethrown.
void ArAsyncIO::endFailedDispatch(ArIORequest* request)
{
    // Without a request there is no handle to close.
    if (!request)
        return;
    try {
        ArIOHandlePtr handle(request->m_handle);
        closeRequest(handle, request->m_kind == ArIORequest::kWrite);
    } catch (const ArThrowable&) {
        // The owner threw again on its way out; the claim rule keeps the removal single.
    }
}

// ---- dispatch -----------------------------------------------------------------------------------

bool ArAsyncIO::run(int error, uint32_t bytes, ArIORequest* request)
{
    // A packet without a request carries only an error. Both answers end the worker, but a timeout
    // does so without a report.
    if (!request) {
        if (error == ETIMEDOUT)
            return false;
        reportSystemCall(u"ArAsyncIO::run", errorText(error));
        return false;
    }
    ArIOHandlePtr handle(request->m_handle);
    const bool write = request->m_kind == ArIORequest::kWrite;
    // A successful read of 0 bytes is taken as the end of the peer's stream and closes the
    // connection; a write of 0 bytes is still a completed write.
    if (error == 0) {
        if (write)
            writeComplete(bytes, request, handle);
        else if (bytes > 0)
            readComplete(bytes, request, handle);
        else
            closeRequest(handle, false);
        return true;
    }
    // A cancelled read does not by itself end the connection: while the handle is open, the owner
    // is asked to queue another. A cancelled write falls through to the close below.
    if (error == ECANCELED && !write && request->m_readPending.load() != 0 && !handle.isNull()) {
        // Asking the owner again after a local close would leave a transport that believes a
        // read is outstanding waiting for the next sweep: only an open handle reads again.
        if (handle->clearReadPending() == ArIOHandle::kOpen) {
            ArObjectPtr cookie = handle->getCookie();
            if (!queueRead(cookie))
                closeRequest(handle, false);
        } else {
            closeRequest(handle, false);
        }
        return true;
    }
    // The remaining errors are not reported one by one; the owner learns of them through
    // onDisconnect.
    closeRequest(handle, write);
    return true;
}

void ArAsyncIO::readComplete(uint32_t bytes, ArIORequest* request, ArIOHandlePtr& handle)
{
    m_stats.addRead(bytes);
    if (handle.isNull()) {
        AR_CHECK_FAILED();
        return;
    }
    ArObjectPtr cookie = handle->getCookie();
    ArBuffer& data = request->m_buffer;
    // A request with memory delivers its data. One without memory delivers only the byte count,
    // through onRawReadComplete.
    if (!data.memory().isNull()) {
        // Extends the filled part by what arrived, so it must come before the callback that reads
        // it.
        data.addEnd(bytes);
        if (request->m_addressLength > 0)
            onDatagramReadComplete(cookie, data, bytes, request->m_address, request->m_addressLength);
        else
            onReadComplete(cookie, data, bytes);
        data.reset();
    } else {
        onRawReadComplete(cookie, bytes);
    }
    const uint32_t size = handle->getReadSize();
    const uint64_t threshold = arnet::readBufferThreshold();
    // Doubles the read size when a read nearly fills it. With a size of 4096 and a threshold of 80
    // the limit is 4096 * 80 / 100 = 3276, so a read of 3276 bytes raises the size to 8192 if
    // readBufferSize is above 4096. The product is formed in 64 bits.
    if (size < arnet::readBufferSize() && uint64_t{bytes} >= uint64_t{size} * threshold / 100) {
        if (arreport::verboseLevel() == 4) {
            char line[128];
            std::snprintf(line, sizeof line, "Conn %p read %lu bytes, > %lu%% of %lu",
                          static_cast<void*>(handle.get()), static_cast<unsigned long>(bytes),
                          static_cast<unsigned long>(threshold), static_cast<unsigned long>(size));
            arreport::trace(ArString(line).c_str());
        }
        handle->setReadSize(size * 2);
    }
    // Cleared only after the callback, so the read counts as pending while the owner handles its
    // data and the next one is queued afterwards.
    if (handle->clearReadPending() == ArIOHandle::kOpen) {
        if (!queueRead(cookie))
            closeRequest(handle, false);
    } else {
        closeRequest(handle, false);
    }
}

void ArAsyncIO::writeComplete(uint32_t bytes, ArIORequest* request, ArIOHandlePtr& handle)
{
    m_stats.addWrite(bytes);
    if (handle.isNull()) {
        AR_CHECK_FAILED();
        return;
    }
    // The written data is let go before the owner hears of the completion.
    request->clearData();
    // Cleared before the callback, the reverse of readComplete, so no write counts as pending
    // while onWriteComplete runs. The state is also from before it; a close made by the owner
    // meanwhile has to show in queueWrite.
    const int state = handle->clearWritePending();
    ArObjectPtr cookie = handle->getCookie();
    onWriteComplete(cookie, bytes);
    if (state == ArIOHandle::kOpen) {
        if (!queueWrite(cookie))
            closeRequest(handle, true);
    } else {
        closeRequest(handle, true);
    }
}

// Ends one direction of a connection and closes the whole handle. The answer is true even for a
// null handle, so it says nothing about who did the closing.
bool ArAsyncIO::closeRequest(ArIOHandlePtr& handle, bool isWrite)
{
    if (handle.isNull())
        return true;
    if (isWrite)
        handle->clearWritePending();
    else
        handle->clearReadPending();
    // Reads and writes can fail at the same time on different workers; only the caller that wins
    // the claim goes on to remove the connection.
    if (handle->closeAndClaim(true))
        removeConnection(handle->getId());
    return true;
}

// Passes a request to its connection. When that fails the connection is closed here, so after
// false for a non-null request the caller has no closing left to do.
bool ArAsyncIO::queueCompletionRoutineRequest(ArIORequest* request)
{
    if (!request)
        return false;
    ArIOHandlePtr handle(request->m_handle);
    ArConnection* connection = handle.isNull() ? nullptr : handle->getConnection();
    if (connection && connection->issueRequest(*request))
        return true;
    closeRequest(handle, request->m_kind == ArIORequest::kWrite);
    return false;
}

// ---- connections --------------------------------------------------------------------------------

void ArAsyncIO::addConnection(ArConnection* connection, ArObjectPtr& context, ArBuffer& firstData,
                              ArMessagePtr& message)
{
    try {
        const bool secure = connection->isSecure();
        if (secure)
            ++m_stats.secureOpened;
        else
            ++m_stats.plainOpened;
        ArIOHandlePtr handle(new ArIOHandle(connection, this));
        // Starts at the full size, which leaves readComplete nothing to grow.
        if (m_fullSizeReads && arnet::readBufferSize() > handle->getReadSize())
            handle->setReadSize(arnet::readBufferSize());
        // Id 0 stands for no entry, whether the table is absent or refused the handle.
        const uint32_t id = m_table ? m_table->add(handle) : 0;
        if (id == 0) {
            // No table, or no free id: the handle goes, and the connection with it.
            AR_CHECK_FAILED();
            handle->close(true);
            handle->finalize();
            (secure ? m_stats.secureClosed : m_stats.plainClosed)++;
            return;
        }
        ArObjectPtr cookie;
        onConnect(cookie, id, context, secure, message);
        if (cookie.isNull()) {
            // Refused: closed at once (the peer sees the end) and forgotten, without callbacks.
            if (handle->closeAndClaim(true) && !m_table->remove(id).isNull())
                (secure ? m_stats.secureClosed : m_stats.plainClosed)++;
            return;
        }
        context = cookie;
        // Must precede the attachment to the port: from then on a worker may complete something on
        // this handle and ask it for the cookie.
        handle->setCookie(cookie);
        bool ready = prepareConnection(connection);
        // Only plain connections join a port here; a secure one was given to the TLS companion by
        // prepareConnection.
        if (ready && !secure)
            ready = connection->attachToCompletionPort(groupPort(), id);
        if (!ready) {
            // The owner has already accepted the connection, so this failure goes through
            // removeConnection and ends in onDisconnect.
            if (handle->closeAndClaim(true))
                removeConnection(id);
            return;
        }
        onConnectionReady(cookie);
        // These bytes were read before the connection came here. They are counted and delivered
        // before the first read is queued, so the owner gets the stream in order.
        if (firstData.length() > 0) {
            const uint32_t length = firstData.length();
            m_stats.addRead(length);
            onReadComplete(cookie, firstData, length);
        }
        if (!queueRead(cookie))
            closeRequest(handle, false);
    } catch (const ArOutOfMemory& e) {
        report(arreport::EventKind::Warning, kConnectCategory, msgid::kText, e.message());
    } catch (const ArThrowable&) {
        report(arreport::EventKind::Warning, kConnectCategory, msgid::kUncaughtException,
               ArString(u"ArAsyncIO::addConnection"));
    }
}

namespace {

// Carries the arguments of acceptConnection through the void pointer of the callback. It points
// into the caller's frame and is good only during that call.
struct AcceptStep {
    ArAsyncIO* engine;
    ArConnection* connection;
    ArObjectPtr* context;
};

void acceptWithMessage(void* argument, ArMessagePtr& message)
{
    auto* step = static_cast<AcceptStep*>(argument);
    ArBuffer none;
    step->engine->addConnection(step->connection, *step->context, none, message);
}

} // namespace

// Takes ownership of the connection on every path: it ends up with the companion, with a handle in
// addConnection, or deleted here.
void ArAsyncIO::acceptConnection(ArConnection* connection, ArObjectPtr& context)
{
    if (!connection)
        return;
    prepareConnection(connection);
    if (connection->isSecure()) {
        // True means the companion has the connection now, so it must be neither closed nor
        // deleted here.
        if (m_tls && m_tls->queueAccept(connection, context))
            return;
        // A connector's request would otherwise never end: its requester hears id 0 first.
        if (m_tls && !context.isNull())
            m_tls->connectFailed(context);
        connection->close();
        delete connection;
        return;
    }
    AcceptStep step{this, connection, &context};
    // False is taken to mean that the step did not run and the connection is still held here.
    if (!arnet::withEmptyMessage(&acceptWithMessage, &step)) {
        AR_CHECK_FAILED();
        connection->close();
        delete connection;
    }
}

void ArAsyncIO::removeConnection(unsigned id)
{
    if (!m_table)
        return;
    // The table settles who removes an id: a second call gets a null handle and returns, so
    // onDisconnect is not repeated.
    ArIOHandlePtr handle = m_table->remove(id);
    if (handle.isNull())
        return;
    const bool secure = handle->isSecure();
    if (secure && m_tls)
        m_tls->dropConnection(handle->getConnection());
    ArObjectPtr cookie = handle->getCookie();
    // Counted first: an owner told of the close sees it in the statistics.
    (secure ? m_stats.secureClosed : m_stats.plainClosed)++;
    onDisconnect(cookie);
}

bool ArAsyncIO::prepareConnection(ArConnection* connection)
{
    if (!connection)
        return false;
    // A plain connection needs no preparation; a secure one cannot go on without a companion that
    // accepts it.
    if (!connection->isSecure())
        return true;
    return m_tls && m_tls->attachConnection(connection);
}

bool ArAsyncIO::onClosePending(ArIOHandlePtr&)
{
    return false;
}

// ---- maintenance --------------------------------------------------------------------------------

void ArAsyncIO::collectIdleConnections(int timeoutSeconds, int forceAbove)
{
    // fetch_add answers the old value, so only a caller that found 0 goes on. An overlapping call
    // takes its count back and returns at once instead of waiting.
    if (m_collectGuard.fetch_add(1) != 0) {
        --m_collectGuard;
        return;
    }
    if (m_table) {
        const int counted = m_table->sweep(timeoutSeconds, false);
        // With forceAbove at 100, a count of 101 brings a second, forced sweep and a count of 100
        // does not.
        if (counted > forceAbove)
            m_table->sweep(timeoutSeconds, true);
    }
    --m_collectGuard;
}

// Each exit packet ends the one worker that takes it, because handlePacket answers false for it.
// Note the order: the count for the second port comes first.
void ArAsyncIO::postThreadExits(uint32_t crCount, uint32_t count)
{
    IoPort::Packet exit;
    exit.key = kKeyExit;
    if (m_cpPort && m_cpPort->isOpen())
        for (uint32_t i = 0; i < count; ++i)
            m_cpPort->post(exit);
    if (m_crPort && m_crPort->isOpen())
        for (uint32_t i = 0; i < crCount; ++i)
            m_crPort->post(exit);
}

void ArAsyncIO::trimThreads()
{
    if (m_trimGuard.fetch_add(1) != 0) {
        --m_trimGuard;
        return;
    }
    const uint32_t live = static_cast<uint32_t>(m_stats.liveThreads.load());
    const uint32_t wanted = m_ioThreads + m_crThreads.load();
    // Asks half of the surplus to leave: 14 live with 8 wanted gives 3 exits, and a surplus of 1
    // gives none. They go to the first port only, whose group is the one that grows under load.
    if (live > wanted)
        postThreadExits(0, (live - wanted) / 2);
    if (m_tls)
        m_tls->collectPollThreads();
    --m_trimGuard;
}

void ArAsyncIO::term()
{
    // Without init there is no table, and nothing to shut down.
    if (!m_table)
        return;
    // A forced sweep with no idle limit, repeated up to 10 times while connections are still
    // counted.
    int counted = m_table->sweep(-1, true);
    for (int sleeps = 0; counted > 0 && sleeps < 10; ++sleeps) {
        sleepMilliseconds(g_termSweepSleepMs.load());
        counted = m_table->sweep(-1, true);
    }
    if (!m_table->isEmpty() && arreport::verboseLevel() == 4)
        arreport::trace(u"ArAsyncIO::term - connection pool is not empty!");
    {
        ScopedMutexLock guard(&m_threadLock);
        // Set before the count is read and under the lock that startWorker needs, so the number of
        // workers cannot rise afterwards.
        m_shutdown = true;
        const uint32_t live = static_cast<uint32_t>(m_stats.liveThreads.load());
        // Each port gets an exit for every live worker, so the split between the groups need not
        // be known; exits left over are simply not taken.
        postThreadExits(live, live);
        const int64_t deadline = arGetTickMs() + g_termWaitMs.load();
        // Checked in short steps, so that a shortened wait in tests ends on time.
        while ((m_stats.liveThreads.load() > 0 || m_stats.activeFibers.load() > 0) &&
               arGetTickMs() < deadline)
            m_shutdownSignal.wait(m_threadLock, 20);
    }
    const int32_t live = m_stats.liveThreads.load();
    const int32_t fibers = m_stats.activeFibers.load();
    // Either kind still running means the wait timed out, and the ports are then left open.
    if (live > 0 || fibers > 0) {
        char text[160];
        std::snprintf(
            text, sizeof text,
            "Work shutdown 2 minute timeout elapsed, IO may not have completed. %u threads, %u fibers "
            "still active.",
            static_cast<unsigned>(live), static_cast<unsigned>(fibers));
        reportSystemCall(u"ArAsyncIO::term", ArString(text));
        // Remaining workers still wait on the ports: their descriptors stay open.
    } else {
        if (m_cpPort)
            m_cpPort->close();
        if (m_crPort)
            m_crPort->close();
    }
    if (m_tls)
        m_tls->shutdown();
}

void ArAsyncIO::getStatistics(ArIOStats& out)
{
    // Replaces whatever out held; the companion then adds its own figures on top.
    out = m_stats;
    if (m_tls)
        m_tls->addStatistics(out);
}

// ---- operations by id ---------------------------------------------------------------------------

ArConnection* ArAsyncIO::getConnection(unsigned id)
{
    if (!m_table)
        return nullptr;
    ArIOHandlePtr handle = m_table->lookup(id);
    // The handle is released on return, so the plain pointer does not keep the connection alive.
    // The caller must know that something else does.
    return handle.isNull() ? nullptr : handle->getConnection();
}

bool ArAsyncIO::attachToPort(unsigned id)
{
    if (!m_table || !m_cpPort)
        return false;
    ArIOHandlePtr handle = m_table->lookup(id);
    if (handle.isNull() || !handle->getConnection())
        return false;
    return handle->getConnection()->attachToCompletionPort(groupPort(), id);
}

bool ArAsyncIO::setDiffServ(unsigned id, int bits, int mask, int& currentValue, ArString& message)
{
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();
    if (handle.isNull() || !handle->getConnection()) {
        AR_CHECK_FAILED();
        return false;
    }
    // The handle's lock is held across the change, which reads and sets the value in one step as
    // far as other holders of that lock are concerned.
    ScopedMutexLock guard(&handle->getLock());
    return handle->getConnection()->setModifiedDiffserv(bits, mask, currentValue, message);
}

bool ArAsyncIO::readAsync(unsigned id)
{
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();
    if (handle.isNull())
        return false;
    // A secure read has a fixed size, so the growth in readComplete matters only to plain
    // connections here.
    const uint32_t size = handle->isSecure() ? kSecureReadSize : handle->getReadSize();
    ArMemoryPtr block(size, m_largePool);
    ArBuffer view(block.get(), 0, 0);
    return handle->readAsync(view);
}

int ArAsyncIO::readSync(unsigned id, ArBuffer& into)
{
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();
    // An unknown id answers -1, unlike the synchronous writes, which answer 0.
    return handle.isNull() ? -1 : handle->readSync(into);
}

// Looks the id up and forwards the call, answering fallback when the id is unknown. The local
// handle lasts until the call is over. It expands to a return, so it must be the last statement,
// and it needs a parameter named id.
#define AR_BY_ID(fallback, call)                                                                             \
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();                                  \
    if (handle.isNull())                                                                                     \
        return fallback;                                                                                     \
    return handle->call

bool ArAsyncIO::writeAsyncTo(unsigned id, ArGatherBuffer& data, const SockAddrStore& destination)
{
    AR_BY_ID(false, writeAsyncTo(data, destination));
}

bool ArAsyncIO::writeAsync(unsigned id, ArGatherBuffer& data)
{
    AR_BY_ID(false, writeAsync(data));
}

bool ArAsyncIO::writeAsync(unsigned id, ArGatherBuffer& data, ArFileRange& range)
{
    AR_BY_ID(false, writeAsync(data, range));
}

bool ArAsyncIO::canSendFile(unsigned id)
{
    AR_BY_ID(false, canSendFile());
}

bool ArAsyncIO::writeAsyncTo(unsigned id, ArBuffer& data, const SockAddrStore& destination)
{
    AR_BY_ID(false, writeAsyncTo(data, destination));
}

bool ArAsyncIO::writeAsync(unsigned id, ArBuffer& data)
{
    AR_BY_ID(false, writeAsync(data));
}

void ArAsyncIO::countSyncWrite(int n)
{
    // A negative result is a failure, not a length; cast to 64 unsigned bits, -1 would add an
    // enormous number to the statistics.
    if (n > 0)
        m_stats.addWrite(static_cast<uint64_t>(n));
}

// Like the macro above, but it also counts the bytes, since a synchronous write does not pass
// through writeComplete. An unknown id answers 0, the same as a write that sent nothing.
#define AR_SYNC_WRITE(call)                                                                                  \
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();                                  \
    if (handle.isNull())                                                                                     \
        return 0;                                                                                            \
    const int n = handle->call;                                                                              \
    countSyncWrite(n);                                                                                       \
    return n

int ArAsyncIO::writeSyncTo(unsigned id, ArGatherBuffer& data, const SockAddrStore& destination)
{
    AR_SYNC_WRITE(writeSyncTo(data, destination));
}

int ArAsyncIO::writeSync(unsigned id, ArGatherBuffer& data, bool blocking)
{
    AR_SYNC_WRITE(writeSync(data, blocking));
}

int ArAsyncIO::writeSyncTo(unsigned id, ArBuffer& data, const SockAddrStore& destination)
{
    AR_SYNC_WRITE(writeSyncTo(data, destination));
}

int ArAsyncIO::writeSync(unsigned id, ArBuffer& data, bool blocking)
{
    AR_SYNC_WRITE(writeSync(data, blocking));
}

int ArAsyncIO::writeSyncTo(unsigned id, const char* data, unsigned length, const SockAddrStore& destination)
{
    AR_SYNC_WRITE(writeSyncTo(data, length, destination));
}

int ArAsyncIO::writeSync(unsigned id, const char* data, unsigned length, bool blocking)
{
    AR_SYNC_WRITE(writeSync(data, length, blocking));
}

// True only for the call that claimed the close; an unknown id or a handle claimed earlier answers
// false. A plain connection is normally removed by a worker, so onDisconnect may come after this
// returns.
bool ArAsyncIO::close(unsigned id, bool graceful)
{
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();
    if (handle.isNull() || !handle->closeAndClaim(graceful))
        return false;
    if (handle->isSecure()) {
        if (!m_tls)
            AR_CHECK_FAILED();
        else if (m_tls->queueRemoveConnection(id))
            return true;
        // Only taking it out of the table would never tell the owner: remove it here.
        removeConnection(id);
        return true;
    }
    // With no open port or no worker to take the packet the removal would never happen, so it is
    // done on the calling thread, and onDisconnect runs inside this call.
    if (!m_cpPort || !m_cpPort->isOpen() || m_cpLive.load() == 0) {
        removeConnection(id);
        return true;
    }
    // Only a carrier for the handle: the packet key selects the removal, so the kind given here is
    // not looked at.
    auto* removal = new ArIORequest(ArIORequest::kRead);
    // Holds a reference while the packet is queued; handlePacket itself reads the plain pointer
    // set next.
    removal->m_handleRef = handle;
    removal->m_handle = handle.get();
    IoPort::Packet packet;
    packet.key = kKeyRemove;
    packet.request = removal;
    // From here the request belongs to the packet and is freed by the worker that takes it.
    m_cpPort->post(packet);
    return true;
}

bool ArAsyncIO::isSecure(unsigned id)
{
    AR_BY_ID(false, isSecure());
}

ArString ArAsyncIO::getPeerAddress(unsigned id)
{
    AR_BY_ID(ArString(), getPeerAddress());
}

ArStringA ArAsyncIO::getPeerAddressA(unsigned id)
{
    AR_BY_ID(ArStringA(), getPeerAddressA());
}

const SockAddrStore* ArAsyncIO::getPeerAddressRecord(unsigned id)
{
    // The record is returned as a pointer, and the handle looked up for it is released on return,
    // as in getConnection.
    AR_BY_ID(nullptr, getPeerAddressRecord());
}

uint16_t ArAsyncIO::getPeerPort(unsigned id)
{
    AR_BY_ID(0, getPeerPort());
}

int64_t ArAsyncIO::getStartTime(unsigned id)
{
    AR_BY_ID(0, getStartTime());
}

int64_t ArAsyncIO::getLastReadTime(unsigned id)
{
    AR_BY_ID(0, getLastReadTime());
}

int64_t ArAsyncIO::getLastWriteTime(unsigned id)
{
    AR_BY_ID(0, getLastWriteTime());
}

int64_t ArAsyncIO::getLastActivityTime(unsigned id)
{
    AR_BY_ID(0, getLastActivityTime());
}

bool ArAsyncIO::duplicateSocket(unsigned id, uint32_t processId, ArBuffer& out)
{
    ArIOHandlePtr handle = m_table ? m_table->lookup(id) : ArIOHandlePtr();
    if (handle.isNull() || !handle->getConnection())
        return false;
    return handle->getConnection()->duplicateSocket(processId, out);
}

#undef AR_BY_ID
#undef AR_SYNC_WRITE

// ---- callbacks the engine only reports ------------------------------------------------------------

void ArAsyncIO::onReadComplete(ArObjectPtr&, ArBuffer&, unsigned)
{
    // Reached when an engine gets data without overriding this callback: the check fails and the
    // data is not delivered to anyone. The three callbacks below follow the same rule.
    AR_CHECK_FAILED();
}

void ArAsyncIO::onWriteComplete(ArObjectPtr&, unsigned)
{
    AR_CHECK_FAILED();
}

void ArAsyncIO::onRawReadComplete(ArObjectPtr&, unsigned)
{
    AR_CHECK_FAILED();
}

void ArAsyncIO::onDatagramReadComplete(ArObjectPtr&, ArBuffer&, unsigned, const SockAddrStore&, int)
{
    AR_CHECK_FAILED();
}
