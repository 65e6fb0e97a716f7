/*
 * Watches sockets with epoll on one thread and tells the owner when a connection can go on.
 * Callers append requests to the pending lists under m_mutex and write to the eventfd; the poll
 * thread then carries them over into m_entries. A current event takes its entry out of the table,
 * puts back a direction still waited for, and hands the owner a step or a failure. stop ends the
 * loop, and the destructor fails the reads and writes still queued.
 */
#include "util/tls/SSLPollThread.h"

#include "util/core/ArReport.h"
#include "util/core/ArString.h"
#include "util/core/MessageIds.h"
#include "util/thread/ArThreadEntry.h"
#include "util/thread/ScopedMutexLock.h"
#include "util/tls/SSLAsyncIO.h"
#include "util/tls/SSLConnection.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kEngineCategory = 263;
std::atomic<int> g_stopWaitMs{30000};

// Epoll data: the entry's index in the low byte, its serial above; 0 is the wake event.
uint64_t tagOf(int index, uint32_t serial)
{
    // Slot 3 with serial 5 gives 0x503. Entries start at slot 1, so none has the wake event's tag
    // 0.
    return (uint64_t{serial} << 8) | static_cast<uint64_t>(index);
}

} // namespace

void SSLPollThread::setStopWaitForTests(int totalMs)
{
    g_stopWaitMs.store(totalMs > 0 ? totalMs : 30000);
}

SSLPollThread::SSLPollThread(SSLAsyncIO& owner, bool onDemand) : m_owner(owner), m_onDemand(onDemand)
{
    m_pendingRead.reserve(100);
    m_pendingWrite.reserve(100);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.u64 = 0;
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
        AR_CHECK_FAILED();
        return;
    }
    // Set before the thread exists: a thread that ended at once would otherwise have its false
    // overwritten by this true.
    m_running.store(true);
    if (arCreateThread(nullptr, &SSLPollThread::entry, this, 0) == 0) {
        m_running.store(false);
        const ArString where(u"SSLPollThread Ctor");
        const char16_t* params[1] = {where.c_str()};
        arreport::event(arreport::EventKind::Error, kEngineCategory, msgid::kThreadNotCreated,
                        arreport::kReport, params, 1);
        return;
    }
    m_owner.threadStarted();
}

SSLPollThread::~SSLPollThread()
{
    std::vector<Named> reads;
    std::vector<Named> writes;
    {
        ScopedMutexLock guard(&m_mutex);
        if (!m_pendingRead.empty())
            AR_CHECK_FAILED();
        // Taken out under the lock and failed after it, so the owner is not called with m_mutex
        // held.
        reads.swap(m_pendingRead);
        writes.swap(m_pendingWrite);
        m_pendingCancel.clear();
    }
    for (const Named& n : reads)
        m_owner.failRequest(n.connection, false);
    for (const Named& n : writes)
        m_owner.failRequest(n.connection, true);
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool SSLPollThread::requestRegistration(SSLConnection* connection, bool read)
{
    if (isStopping())
        return false;
    {
        // The unique id goes with the pointer so that a later connection at the same address is
        // not taken for this one.
        ScopedMutexLock guard(&m_mutex);
        (read ? m_pendingRead : m_pendingWrite).push_back(Named{connection, connection->uniqueId()});
    }
    // The eventfd adds writes up, so several requests may share one wake-up. The result can be
    // ignored: a write refused because the counter is full finds the event already readable.
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    return true;
}

bool SSLPollThread::requestCancel(SSLConnection* connection)
{
    if (isStopping())
        return false;
    {
        ScopedMutexLock guard(&m_mutex);
        // Only queued here; the poll thread drops the entry and fails the waiting requests.
        m_pendingCancel.push_back(Named{connection, connection->uniqueId()});
    }
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    return true;
}

void SSLPollThread::stop()
{
    {
        ScopedMutexLock guard(&m_mutex);
        if (m_stop.load())
            return;
        // Set under the mutex that takePending holds while it tests the flag, so the pending lists
        // are either taken before the stop or left for the destructor.
        m_stop.store(true, std::memory_order_release);
    }
    m_owner.threadStopped();
    // epoll_wait has no timeout, so without this write an idle thread would not notice the stop.
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
    const int total = g_stopWaitMs.load();
    for (int waited = 0; isRunning() && waited < total; waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int32_t SSLPollThread::entry(void* argument)
{
    static_cast<SSLPollThread*>(argument)->body();
    return 0;
}

void SSLPollThread::body()
{
    epoll_event events[kTableSize];
    while (!isStopping()) {
        const int n = ::epoll_wait(m_epoll, events, kTableSize, -1);
        if (n <= 0 || isStopping())
            continue;
        // The wake event first: a cancellation must win over an event of the same round.
        bool woken = false;
        for (int i = 0; i < n; ++i)
            woken = woken || events[i].data.u64 == 0;
        if (woken) {
            // Reading resets the counter; otherwise epoll would report the event again at once.
            uint64_t count = 0;
            (void)!::read(m_wake, &count, sizeof count);
            takePending();
            if (isStopping())
                break;
        }
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag != 0)
                processIORequest(static_cast<int>(tag & 0xFF), static_cast<uint32_t>(tag >> 8), events[i].events);
        }
    }
    // Must stay the last touch of the object, since stop returns once this is false and the owner
    // may then destroy it.
    m_running.store(false, std::memory_order_release);
}

void SSLPollThread::takePending()
{
    std::vector<Named> reads;
    std::vector<Named> writes;
    std::vector<Named> cancels;
    {
        ScopedMutexLock guard(&m_mutex);
        if (isStopping())
            return;
        reads.swap(m_pendingRead);
        writes.swap(m_pendingWrite);
        cancels.swap(m_pendingCancel);
        m_pendingRead.reserve(100);
        m_pendingWrite.reserve(100);
    }
    // A cancelled connection's registrations asked for before its close go with it.
    for (const Named& c : cancels) {
        auto same = [&c](const Named& n) { return n.connection == c.connection && n.uniqueId == c.uniqueId; };
        // Asked for before the close: they fail with it (the connection is alive while they wait).
        for (const Named& n : reads)
            if (same(n))
                m_owner.failRequest(n.connection, false);
        for (const Named& n : writes)
            if (same(n))
                m_owner.failRequest(n.connection, true);
        reads.erase(std::remove_if(reads.begin(), reads.end(), same), reads.end());
        writes.erase(std::remove_if(writes.begin(), writes.end(), same), writes.end());
        // Cancels run before registrations, so the slots they free are available to the new
        // entries.
        cancel(c);
    }
    // A connection in both lists gets one entry: the read adds it and the write modifies it.
    for (const Named& n : reads)
        registerInterest(n.connection, true);
    for (const Named& n : writes)
        registerInterest(n.connection, false);
}

void SSLPollThread::cancel(const Named& named)
{
    int index = -1;
    // Slot 0 stands for the wake event. No match means there is no entry left to drop, and the
    // connection is then not touched.
    for (int i = 1; i < m_used.load(); ++i)
        if (m_entries[i].connection == named.connection && m_entries[i].uniqueId == named.uniqueId)
            index = i;
    if (index < 0)
        return;
    SSLConnection* connection = named.connection;
    // Read before it is cleared, as it decides which requests fail.
    const int interest = connection->interest();
    removeEntry(index);
    connection->removeInterest(kRead | kWrite);
    if (interest & kRead)
        m_owner.failRequest(connection, false);
    if (interest & kWrite)
        m_owner.failRequest(connection, true);
}

bool SSLPollThread::registerInterest(SSLConnection* connection, bool read)
{
    const int used = m_used.load();
    const int index = connection ? connection->eventIndex() : -1;
    // The connection's own index counts only if the table agrees.
    const bool has = index >= 1 && index < used && m_entries[index].connection == connection;
    // A known connection fits even a full table; a new one needs a free slot.
    if (!connection || (has ? (used < 1 || used > kTableSize) : (used < 1 || used >= kTableSize))) {
        AR_CHECK_FAILED();
        if (connection)
            m_owner.failRequest(connection, !read);
        return false;
    }
    const int fd = connection->getSocket();
    if (fd < 0) {
        // Closed meanwhile: what waited fails as its close would have made it.
        m_owner.failRequest(connection, !read);
        return false;
    }
    // Added first so that the mask covers both directions: a waiting read plus this write gives
    // EPOLLIN | EPOLLOUT, where the write alone would end the read's watch.
    connection->addInterest(read ? kRead : kWrite);
    const int interest = connection->interest();
    epoll_event ev{};
    ev.events = EPOLLONESHOT | EPOLLRDHUP | ((interest & kRead) ? EPOLLIN : 0u) | ((interest & kWrite) ? EPOLLOUT : 0u);
    const int slot = has ? index : used;
    // A new entry gets a fresh serial, stepping over 0 when the counter wraps.
    const uint32_t serial = has ? m_entries[index].serial : (++m_serial == 0 ? ++m_serial : m_serial);
    ev.data.u64 = tagOf(slot, serial);
    if (::epoll_ctl(m_epoll, has ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
        const int error = errno;
        if (arreport::verboseLevel() == 4) {
            ArString line(arFormatted, u"SSLPollThread::registerInterest: %s", std::strerror(error));
            arreport::trace(line.c_str());
        }
        // Only the direction just added is undone.
        connection->removeInterest(read ? kRead : kWrite);
        m_owner.failRequest(connection, !read);
        return false;
    }
    if (!has) {
        // The table records an entry only after epoll accepted its descriptor.
        m_entries[slot] = Entry{connection, fd, serial, connection->uniqueId()};
        connection->setEventIndex(slot);
        m_used.store(used + 1);
    }
    return true;
}

void SSLPollThread::removeEntry(int index)
{
    // Slots 1 to m_used - 1 stay filled without gaps: with m_used 5, removing slot 2 moves slot 4
    // there and leaves m_used at 4.
    const int last = m_used.load() - 1;
    Entry& e = m_entries[index];
    epoll_event none{};
    // The descriptor stays open until the connection is destroyed, so its removal is exact.
    (void)::epoll_ctl(m_epoll, EPOLL_CTL_DEL, e.fd, &none);
    e.connection->setEventIndex(-1);
    if (index != last) {
        // The moved entry keeps its serial; its registration is re-tagged with its new place.
        m_entries[index] = m_entries[last];
        Entry& moved = m_entries[index];
        moved.connection->setEventIndex(index);
        const int interest = moved.connection->interest();
        epoll_event ev{};
        ev.events = EPOLLONESHOT | EPOLLRDHUP | ((interest & kRead) ? EPOLLIN : 0u) | ((interest & kWrite) ? EPOLLOUT : 0u);
        // EPOLL_CTL_MOD also re-arms the one-shot watch, so an event of this round that now
        // carries a stale tag is reported again.
        ev.data.u64 = tagOf(index, moved.serial);
        (void)::epoll_ctl(m_epoll, EPOLL_CTL_MOD, moved.fd, &ev);
    }
    m_entries[last] = Entry{};
    m_used.store(last);
}

void SSLPollThread::processIORequest(int index, uint32_t serial, uint32_t events)
{
    if (index < 1 || index >= m_used.load() || !m_entries[index].connection || m_entries[index].serial != serial ||
        m_entries[index].connection->eventIndex() != index) {
        // A stale tag: the entry it named moved or went in this round; nothing of it is left.
        return;
    }
    SSLConnection* connection = m_entries[index].connection;
    // An error or a hang-up with input is read first: a peer that closes with unread bytes of
    // ours resets the connection right behind its last record, which must not be lost.
    const bool dead =
        connection->getSocket() < 0 || ((events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) && !(events & EPOLLIN));
    // Saved because the failure path below clears the interest before it picks the requests to
    // fail.
    const int before = connection->interest();
    removeEntry(index);
    if (!dead && !isStopping() && !m_owner.isShutdown()) {
        // EPOLLIN with EPOLLRDHUP is read; EPOLLRDHUP alone counts as dead above.
        const bool readable = (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) != 0 && (before & kRead);
        const bool writable = (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0 && (before & kWrite);
        if (readable)
            connection->removeInterest(kRead);
        if (writable)
            connection->removeInterest(kWrite);
        // The entry went with its whole registration, so a direction that did not fire needs a new
        // one.
        if (connection->interest() != 0) {
            if (!connection->isHandshakeDone())
                AR_CHECK_FAILED();
            registerInterest(connection, (connection->interest() & kRead) != 0);
        }
        if (readable) {
            // Only a handshake reads without a pending read request.
            if (connection->isHandshakeDone() && connection->readRequest().m_readPending.load() == 0)
                AR_CHECK_FAILED();
            m_owner.postStep(connection, false);
        }
        if (writable)
            m_owner.postStep(connection, true);
        return;
    }
    // Reached for a dead socket, a stop or a shutdown. After the handshake each waiting direction
    // fails on its own; before that, one handshakeFailed covers both.
    if (connection->isHandshakeDone()) {
        connection->removeInterest(kRead | kWrite);
        if (before & kRead)
            m_owner.failRequest(connection, false);
        if (before & kWrite)
            m_owner.failRequest(connection, true);
        return;
    }
    connection->removeInterest(kRead | kWrite);
    m_owner.handshakeFailed(connection);
}
