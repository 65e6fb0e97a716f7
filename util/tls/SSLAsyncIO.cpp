#include "util/tls/SSLAsyncIO.h"

#include "util/core/ArReport.h"
#include "util/core/ArString.h"
#include "util/core/MessageIds.h"
#include "util/core/TypeConvertor.h"
#include "util/net/ArAsyncIO.h"
#include "util/net/ArMessageScope.h"
#include "util/net/ArSecureBridgeFactory.h"
#include "util/thread/ArThreadPool.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLAsyncRequestHandler.h"
#include "util/tls/SSLCommBridge.h"
#include "util/tls/SSLConnection.h"
#include "util/tls/SSLPollThread.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr int kEngineCategory = 263;

void traceLine(const char16_t* text)
{
    if (arreport::verboseLevel() == 4)
        arreport::trace(text);
}

struct AddStep {
    ArAsyncIO* engine;
    SSLConnection* connection;
    ArObjectPtr* context;
};

void addWithMessage(void* argument, ArMessagePtr& message)
{
    auto* step = static_cast<AddStep*>(argument);
    ArBuffer none;
    step->engine->addConnection(step->connection, *step->context, none, message);
}

struct FailStep {
    ArAsyncIO* engine;
    ArObjectPtr* context;
};

void failWithMessage(void* argument, ArMessagePtr& message)
{
    auto* step = static_cast<FailStep*>(argument);
    ArObjectPtr cookie;
    step->engine->onConnect(cookie, 0, *step->context, true, message);
}

ITlsCompanion* makeCompanion(ArAsyncIO& engine)
{
    return new SSLAsyncIO(engine);
}

} // namespace

void installTlsFactories()
{
    setTlsCompanionFactory(&makeCompanion);
    ArSecureBridgeFactory::install(&SSLCommBridge::create);
}

SSLAsyncIO::SSLAsyncIO(ArAsyncIO& engine) : m_engine(engine) {}

SSLAsyncIO::~SSLAsyncIO()
{
    if (m_pool.load())
        shutdown();
    int leaked = 0;
    {
        ScopedMutexLock guard(&m_mutex);
        for (SSLPollThread*& t : m_threads) {
            if (t && t->isRunning())
                ++leaked;
            else
                delete t;
            t = nullptr;
        }
        for (SSLPollThread* t : m_stopped) {
            if (t->isRunning())
                ++leaked;
            else
                delete t;
        }
        m_stopped.clear();
    }
    if (leaked != 0 && arreport::verboseLevel() == 4) {
        ArString line(arFormatted, u"Leaked %d SSL poll threads.", leaked);
        arreport::trace(line.c_str());
    }
}

void SSLAsyncIO::init(ArConnectionPool* table, uint32_t minThreads, uint32_t maxThreads, int pollThreads)
{
    m_table = table;
    const int n = pollThreads > 0 ? pollThreads : 1;
    {
        ScopedMutexLock guard(&m_mutex);
        m_threads.reserve(static_cast<size_t>(n) + 10);
        for (int i = 0; i < n; ++i) {
            auto* t = new SSLPollThread(*this, false);
            if (t->isRunning())
                m_threads.push_back(t);
            else
                delete t;
        }
        if (m_threads.empty()) {
            AR_CHECK_FAILED();
            traceLine(u"No SSL poll threads running!!!");
        }
    }
    if (!m_pool.load()) {
        m_minThreads = minThreads > 0 && minThreads <= INT32_MAX ? static_cast<int>(minThreads) : 1;
        m_maxThreads = maxThreads <= INT32_MAX ? static_cast<int>(maxThreads) : INT32_MAX;
        if (m_maxThreads < m_minThreads)
            m_maxThreads = m_minThreads;
        m_pool.store(new ArThreadPool(m_minThreads, m_maxThreads, -1, 1200000, false, 1));
    }
}

bool SSLAsyncIO::attachConnection(ArConnection* connection)
{
    auto* c = dynamic_cast<SSLConnection*>(connection);
    if (!c || c->getSocket() < 0)
        return false;
    if (c->pollIndex() >= 0)
        return true;
    c->setAsyncIO(this);
    ScopedMutexLock guard(&m_mutex);
    int empty = -1;
    for (size_t i = 0; i < m_threads.size(); ++i) {
        SSLPollThread* t = m_threads[i];
        if (!t) {
            empty = static_cast<int>(i);
            continue;
        }
        if (t->freeSlots() > 0 && !t->isStopping()) {
            t->takeSlot();
            c->setSlotTaken(true);
            c->setPollIndex(static_cast<int>(i));
            return true;
        }
    }
    auto* t = new SSLPollThread(*this, true);
    if (!t->isRunning()) {
        delete t;
        return false;
    }
    size_t position;
    if (empty >= 0) {
        position = static_cast<size_t>(empty);
        m_threads[position] = t;
    } else {
        if (m_threads.size() == m_threads.capacity())
            m_threads.reserve(m_threads.size() + 10);
        position = m_threads.size();
        m_threads.push_back(t);
    }
    t->takeSlot();
    c->setSlotTaken(true);
    c->setPollIndex(typeconvertor::toInt32(static_cast<int64_t>(position)));
    return true;
}

bool SSLAsyncIO::removeConnection(SSLConnection* connection)
{
    ScopedMutexLock guard(&m_mutex);
    if (!connection->slotTaken())
        return true;
    const int index = connection->pollIndex();
    if (index < 0 || static_cast<size_t>(index) >= m_threads.size()) {
        AR_CHECK_FAILED();
        return false;
    }
    SSLPollThread* t = m_threads[static_cast<size_t>(index)];
    if (!t) {
        AR_CHECK_FAILED();
        return false;
    }
    t->giveSlot();
    if (t->freeSlots() > SSLPollThread::kSlots)
        AR_CHECK_FAILED();
    connection->setSlotTaken(false);
    return true;
}

void SSLAsyncIO::dropConnection(ArConnection* connection)
{
    if (auto* c = dynamic_cast<SSLConnection*>(connection))
        removeConnection(c);
}

bool SSLAsyncIO::post(SSLAsyncRequestHandler* handler)
{
    ArThreadPool* pool = m_pool.load();
    return pool && !m_shutdown.load() && pool->post(handler);
}

bool SSLAsyncIO::poolStopping() const
{
    ArThreadPool* pool = m_pool.load();
    return !pool || pool->isStopped() || m_shutdown.load();
}

bool SSLAsyncIO::queueRemoveConnection(unsigned id)
{
    auto* h = new SSLAsyncRequestHandler(SSLAsyncRequestHandler::kRemove, nullptr, *this, id);
    if (post(h))
        return true;
    delete h;
    return false;
}

bool SSLAsyncIO::queueAccept(ArConnection* connection, ArObjectPtr& context)
{
    auto* c = dynamic_cast<SSLConnection*>(connection);
    if (!c)
        return false;
    c->setContext(context);
    auto* h = new SSLAsyncRequestHandler(SSLAsyncRequestHandler::kHandshake, c, *this);
    if (post(h))
        return true;
    delete h;
    return false;
}

void SSLAsyncIO::connectFailed(ArObjectPtr& context)
{
    if (context.isNull())
        return;
    FailStep step{&m_engine, &context};
    if (!arnet::withEmptyMessage(&failWithMessage, &step))
        AR_CHECK_FAILED();
}

void SSLAsyncIO::shutdown()
{
    if (!m_shutdown.exchange(true)) {
        std::vector<SSLPollThread*> threads;
        {
            ScopedMutexLock guard(&m_mutex);
            threads = m_threads;
        }
        // Stopped outside the mutex: a body ending its last event may still give a slot back.
        for (SSLPollThread* t : threads)
            if (t)
                t->stop();
        ScopedMutexLock guard(&m_mutex);
        for (SSLPollThread*& t : m_threads) {
            if (t && !t->isRunning()) {
                delete t;
                t = nullptr;
            }
        }
    }
    if (ArThreadPool* pool = m_pool.exchange(nullptr)) {
        if (pool->stop(false, 120000))
            delete pool;
    }
}

void SSLAsyncIO::addStatistics(ArIOStats& into)
{
    into.merge(m_stats);
}

void SSLAsyncIO::gcPollThreads()
{
    ScopedMutexLock guard(&m_mutex);
    for (size_t i = m_threads.size(); i-- > 0;) {
        SSLPollThread* t = m_threads[i];
        if (!t || !t->isIdle())
            continue;
        traceLine(u"gc'ing ssl poll thread.");
        m_threads[i] = nullptr;
        t->stop();
        if (t->isRunning())
            m_stopped.push_back(t);
        else
            delete t;
    }
    for (auto it = m_stopped.begin(); it != m_stopped.end();) {
        if (!(*it)->isRunning()) {
            delete *it;
            it = m_stopped.erase(it);
        } else {
            ++it;
        }
    }
}

SSLPollThread* SSLAsyncIO::threadOf(SSLConnection* connection)
{
    const int index = connection->pollIndex();
    if (index < 0 || static_cast<size_t>(index) >= m_threads.size())
        return nullptr;
    return m_threads[static_cast<size_t>(index)];
}

bool SSLAsyncIO::waitReadable(SSLConnection* connection)
{
    ScopedMutexLock guard(&m_mutex);
    SSLPollThread* t = threadOf(connection);
    return t && t->requestRegistration(connection, true);
}

bool SSLAsyncIO::waitWritable(SSLConnection* connection)
{
    ScopedMutexLock guard(&m_mutex);
    SSLPollThread* t = threadOf(connection);
    return t && t->requestRegistration(connection, false);
}

void SSLAsyncIO::cancelWaits(SSLConnection* connection)
{
    ScopedMutexLock guard(&m_mutex);
    if (SSLPollThread* t = threadOf(connection))
        t->requestCancel(connection);
}

bool SSLAsyncIO::kickWrite(SSLConnection* connection)
{
    if (m_shutdown.load())
        return false;
    auto* h = new SSLAsyncRequestHandler(SSLAsyncRequestHandler::kWrite, connection, *this);
    if (post(h))
        return true;
    delete h;
    failRequest(connection, true);
    return false;
}

bool SSLAsyncIO::kickRead(SSLConnection* connection)
{
    if (m_shutdown.load())
        return false;
    auto* h = new SSLAsyncRequestHandler(SSLAsyncRequestHandler::kRead, connection, *this);
    if (post(h))
        return true;
    delete h;
    failRequest(connection, false);
    return false;
}

void SSLAsyncIO::postStep(SSLConnection* connection, bool write)
{
    auto* h = new SSLAsyncRequestHandler(write ? SSLAsyncRequestHandler::kWrite : SSLAsyncRequestHandler::kRead,
                                         connection, *this);
    if (post(h))
        return;
    delete h;
    if (!poolStopping()) {
        const ArString where(u"SSLAsyncIO::processIORequest");
        const ArString what(u"addWork failed");
        const char16_t* params[2] = {where.c_str(), what.c_str()};
        arreport::event(arreport::EventKind::Error, kEngineCategory, msgid::kSystemCallFailed, arreport::kReport,
                        params, 2);
    }
    failRequest(connection, write);
}

void SSLAsyncIO::failRequest(SSLConnection* connection, bool write)
{
    ArIORequest& r = write ? connection->writeRequest() : connection->readRequest();
    ArIOHandlePtr handle(r.m_handle);
    if (handle.isNull()) {
        // Before the handshake ended nobody but its steps knows the connection.
        if (!connection->isHandshakeDone())
            handshakeFailed(connection);
        return;
    }
    m_engine.closeRequest(handle, write);
}

void SSLAsyncIO::handshakeFailed(SSLConnection* connection)
{
    ArObjectPtr context = connection->getContext();
    connectFailed(context);
    connection->close();
    delete connection;
}

bool SSLAsyncIO::handshakeStep(SSLConnection* connection)
{
    if (connection->isHandshakeDone())
        return true;
    int want = 0;
    const bool done = connection->isServer() ? connection->doSSLAccept(want) : connection->doSSLConnect(want);
    if (done) {
        ArObjectPtr context = connection->getContext();
        AddStep step{&m_engine, connection, &context};
        if (!arnet::withEmptyMessage(&addWithMessage, &step)) {
            AR_CHECK_FAILED();
            handshakeFailed(connection);
        }
        return false;
    }
    if (want == SSL_ERROR_WANT_READ) {
        if (!waitReadable(connection))
            handshakeFailed(connection);
    } else if (want == SSL_ERROR_WANT_WRITE) {
        auto* h = new SSLAsyncRequestHandler(SSLAsyncRequestHandler::kWrite, connection, *this);
        if (!post(h)) {
            delete h;
            handshakeFailed(connection);
        }
    } else {
        handshakeFailed(connection);
    }
    return false;
}

int SSLAsyncIO::readStep(SSLConnection* connection)
{
    ArBuffer& into = connection->readRequest().m_buffer;
    int total = 0;
    int result = 0;
    size_t previous = SIZE_MAX;
    for (;;) {
        if (into.freeSpace() == 0) {
            AR_CHECK_FAILED();
            result = total;
            break;
        }
        const int n = connection->sslRead(into);
        if (n > 0) {
            into.addEnd(static_cast<uint32_t>(n));
            total += n;
            const size_t c = static_cast<size_t>(SSL_pending(connection->ssl()));
            if (c > 0 && c >= previous) {
                traceLine(u"Why aren't we making progress draining SSL buffer???");
                // What was read is the owner's all the same.
                result = total;
                break;
            }
            if (c > into.freeSpace())
                AR_CHECK_FAILED();
            previous = c;
            if (c > 0)
                continue;
            result = total;
            break;
        }
        if (connection->readWantsWrite()) {
            if (total != 0)
                AR_CHECK_FAILED();
            result = total != 0 ? total : -1;
        } else if (connection->readWantsRead()) {
            if (total != 0) {
                // Bytes already read complete the request; the next read waits.
                AR_CHECK_FAILED();
                result = total;
            } else {
                result = waitReadable(connection) ? -1 : 0;
            }
        } else {
            result = total;
        }
        break;
    }
    if (result != 0 && connection->writeWantsRead()) {
        traceLine(u"kick a write");
        auto* h = new SSLAsyncRequestHandler(SSLAsyncRequestHandler::kWrite, connection, *this);
        if (!post(h)) {
            delete h;
            result = result > 0 ? result : 0;
            failRequest(connection, true);
        }
    }
    return result;
}

int SSLAsyncIO::writeStep(SSLConnection* connection)
{
    ArIORequest& r = connection->writeRequest();
    const bool gather = r.m_gather.total() > 0;
    const bool buffer = r.m_buffer.length() > 0;
    int result = 0;
    if (gather && buffer) {
        AR_CHECK_FAILED();
    } else if (gather || buffer) {
        const int n = gather ? connection->sslWriteGather(r.m_gather) : connection->sslWriteBuffer(r.m_buffer);
        const bool left = gather ? r.m_gather.total() > 0 : r.m_buffer.length() > 0;
        if (!left) {
            result = static_cast<int>(connection->getPendingWriteBytes());
        } else if (connection->writeWantsWrite()) {
            if (!waitWritable(connection))
                return 0;
            result = -1;
        } else if (connection->writeWantsRead()) {
            result = -1;
        } else {
            if (n != 0)
                AR_CHECK_FAILED();
            return 0;
        }
    }
    if (connection->readWantsWrite()) {
        traceLine(u"kick a read");
        waitReadable(connection);
    }
    return result;
}

void SSLAsyncIO::readCompletion(ArIOHandlePtr& handle, ArIORequest& request, int n)
{
    m_stats.addRead(static_cast<uint64_t>(n));
    if (handle.isNull()) {
        AR_CHECK_FAILED();
        return;
    }
    ArObjectPtr cookie = handle->getCookie();
    ArBuffer& data = request.m_buffer;
    if (!data.memory().isNull()) {
        m_engine.onReadComplete(cookie, data, static_cast<unsigned>(n));
        data.reset();
    } else {
        m_engine.onRawReadComplete(cookie, static_cast<unsigned>(n));
    }
    if (handle->clearReadPending() == ArIOHandle::kOpen) {
        if (!m_engine.queueRead(cookie))
            m_engine.closeRequest(handle, false);
    } else {
        m_engine.closeRequest(handle, false);
    }
}

void SSLAsyncIO::writeCompletion(ArIOHandlePtr& handle, ArIORequest& request, int n)
{
    m_stats.addWrite(static_cast<uint64_t>(n));
    if (handle.isNull()) {
        AR_CHECK_FAILED();
        return;
    }
    request.clearData();
    const int state = handle->clearWritePending();
    ArObjectPtr cookie = handle->getCookie();
    m_engine.onWriteComplete(cookie, static_cast<unsigned>(n));
    if (state == ArIOHandle::kOpen) {
        if (!m_engine.queueWrite(cookie))
            m_engine.closeRequest(handle, true);
    } else {
        m_engine.closeRequest(handle, true);
    }
}

int SSLAsyncIO::threadCount()
{
    ScopedMutexLock guard(&m_mutex);
    int n = 0;
    for (SSLPollThread* t : m_threads)
        n += t ? 1 : 0;
    return n;
}

std::vector<int> SSLAsyncIO::freeSlots()
{
    ScopedMutexLock guard(&m_mutex);
    std::vector<int> out;
    for (SSLPollThread* t : m_threads)
        out.push_back(t ? t->freeSlots() : -1);
    return out;
}
