#include "util/platform/IoPort.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// The eventfd's own tag; sockets carry connection ids, which are never all ones.
constexpr uint64_t kWakeTag = ~uint64_t{0};

} // namespace

IoPort::~IoPort()
{
    close();
}

bool IoPort::open(int& error)
{
    error = 0;
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        error = errno;
        return false;
    }
    const int ev = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ev < 0) {
        error = errno;
        ::close(ep);
        return false;
    }
    epoll_event e{};
    e.events = EPOLLIN | EPOLLET;
    e.data.u64 = kWakeTag;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
        error = errno;
        ::close(ev);
        ::close(ep);
        return false;
    }
    m_epoll = ep;
    m_event = ev;
    return true;
}

bool IoPort::add(int fd, uint64_t tag)
{
    epoll_event e{};
    e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    e.data.u64 = tag;
    return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

bool IoPort::remove(int fd)
{
    epoll_event e{};
    return ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &e) == 0;
}

thread_local IoPort::LocalList IoPort::t_local;

IoPort::Worker::Worker(IoPort& port)
{
    if (t_local.port)
        return;
    t_local.port = &port;
    t_local.run = 0;
    std::lock_guard<std::mutex> guard(port.m_workersMutex);
    port.m_workers.push_back(&t_local);
    m_registered = true;
}

IoPort::Worker::~Worker()
{
    if (!m_registered)
        return;
    IoPort& port = *t_local.port;
    {
        std::lock_guard<std::mutex> guard(port.m_workersMutex);
        port.m_workers.erase(std::find(port.m_workers.begin(), port.m_workers.end(), &t_local));
    }
    // Work a leaving worker made ready is still owed a completion: another worker takes it.
    port.spill(t_local);
    t_local.port = nullptr;
}

IoPort::LocalList* IoPort::localList() const
{
    return t_local.port == this ? &t_local : nullptr;
}

bool IoPort::isWorkerThread() const
{
    return localList() != nullptr;
}

void IoPort::wake()
{
    if (m_event < 0)
        return;
    const uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: a wake-up is pending anyway.
    while (::write(m_event, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void IoPort::post(const Packet& packet)
{
    // The wake-up is written under the mutex, so that close() can never leave a poster
    // writing to a descriptor number the system has handed out again.
    std::lock_guard<std::mutex> guard(m_mutex);
    Entry entry;
    entry.packet = packet;
    m_shared.push_back(entry);
    m_sharedSize.store(m_shared.size(), std::memory_order_release);
    wake();
}

void IoPort::postLocal(const Packet& packet)
{
    LocalList* local = localList();
    if (!local) {
        post(packet);
        return;
    }
    Entry entry;
    entry.packet = packet;
    push(*local, &entry, 1);
}

void IoPort::push(LocalList& list, const Entry* entries, size_t count)
{
    if (count == 0)
        return;
    std::lock_guard<std::mutex> guard(list.lock);
    list.items.insert(list.items.end(), entries, entries + count);
    list.held.store(list.items.size() - list.head);
}

bool IoPort::take(LocalList& list, Entry& entry)
{
    // Only the owner adds: an empty list stays empty until it does.
    if (list.held.load() == 0)
        return false;
    std::lock_guard<std::mutex> guard(list.lock);
    if (list.head == list.items.size())
        return false;
    entry = list.items[list.head++];
    if (list.head == list.items.size()) {
        list.items.clear();
        list.head = 0;
    }
    list.held.store(list.items.size() - list.head);
    return true;
}

void IoPort::drain(LocalList& list, std::vector<Entry>& out)
{
    std::lock_guard<std::mutex> guard(list.lock);
    out.insert(out.end(), list.items.begin() + static_cast<std::ptrdiff_t>(list.head), list.items.end());
    list.items.clear();
    list.head = 0;
    list.held.store(0);
}

bool IoPort::pop(Entry& entry)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_shared.empty())
        return false;
    entry = m_shared.front();
    m_shared.pop_front();
    m_sharedSize.store(m_shared.size(), std::memory_order_release);
    // Each item wakes one waiter: with an edge-triggered eventfd the waiter that took the
    // edge passes it on while items remain.
    if (!m_shared.empty())
        wake();
    return true;
}

void IoPort::spill(LocalList& list)
{
    if (list.held.load() == 0)
        return;
    std::vector<Entry> moved;
    drain(list, moved);
    if (moved.empty())
        return;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const Entry& entry : moved)
        m_shared.push_back(entry);
    m_sharedSize.store(m_shared.size(), std::memory_order_release);
    wake();
}

bool IoPort::takeStuck(LocalList& own)
{
    std::vector<Entry> taken;
    std::vector<Watch> next;
    {
        std::lock_guard<std::mutex> guard(m_workersMutex);
        for (LocalList* list : m_workers) {
            if (list == &own || list->held.load() == 0)
                continue;
            const uint64_t started = list->started.load();
            bool stuck = false;
            for (const Watch& w : own.watch)
                stuck |= w.list == list && w.started == started;
            if (stuck)
                drain(*list, taken);
            else
                next.push_back(Watch{list, started});
        }
    }
    own.watch.swap(next);
    push(own, taken.data(), taken.size());
    return !taken.empty();
}

bool IoPort::takeLocal(Packet& packet, uint64_t& tag, uint32_t& events, bool& isEvent)
{
    LocalList* local = localList();
    Entry entry;
    if (!local || !take(*local, entry))
        return false;
    local->started.fetch_add(1);
    isEvent = entry.isEvent;
    packet = entry.packet;
    tag = entry.tag;
    events = entry.events;
    return true;
}

int IoPort::waitEvents(LocalList* list, int timeout, Entry& one, bool& woken, int& error)
{
    woken = false;
    epoll_event batch[kEventBatch];
    const int n = ::epoll_wait(m_epoll, batch, list ? kEventBatch : 1, timeout);
    if (n < 0) {
        if (errno == EINTR)
            return 0;
        error = errno;
        return -1;
    }
    Entry got[kEventBatch];
    int taken = 0;
    for (int i = 0; i < n; ++i) {
        if (batch[i].data.u64 == kWakeTag) {
            // The edge is consumed here: the caller owes the shared queue a look.
            uint64_t count = 0;
            while (::read(m_event, &count, sizeof count) < 0 && errno == EINTR) {
            }
            woken = true;
            continue;
        }
        got[taken].isEvent = true;
        got[taken].tag = batch[i].data.u64;
        got[taken].events = batch[i].events;
        ++taken;
    }
    if (list)
        push(*list, got, static_cast<size_t>(taken));
    else if (taken > 0)
        one = got[0];
    return taken;
}

IoPort::Got IoPort::get(Packet& packet, uint64_t& tag, uint32_t& events, int& error)
{
    LocalList* local = localList();
    Entry entry;
    for (;;) {
        bool found = false;
        if (local) {
            if (local->run >= kLocalRunLimit) {
                // A worker that keeps finding work would never wait in epoll again: the
                // sockets ready by now get their turn, and everything local goes behind
                // what others posted. A wake-up drained here is answered by the pop below.
                bool woken = false;
                if (waitEvents(local, 0, entry, woken, error) < 0)
                    return Got::kFailed;
                spill(*local);
                local->run = 0;
            } else if (m_sharedSize.load(std::memory_order_acquire) != 0) {
                spill(*local);
            }
            if (take(*local, entry) || pop(entry)) {
                ++local->run;
                local->started.fetch_add(1);
                found = true;
            } else {
                local->run = 0;
                if (takeStuck(*local))
                    continue;
                bool woken = false;
                const int n =
                    waitEvents(local, local->watch.empty() ? kIdleCheckMs : kStuckMs, entry, woken, error);
                if (n < 0)
                    return Got::kFailed;
                // The wake-up was meant for a posted item: it is taken now, under the lock
                // (another waiter may have been quicker), and the events wait in the list.
                if (woken && pop(entry)) {
                    local->started.fetch_add(1);
                    found = true;
                }
            }
        } else if (pop(entry)) {
            found = true;
        } else {
            bool woken = false;
            const int n = waitEvents(nullptr, -1, entry, woken, error);
            if (n < 0)
                return Got::kFailed;
            found = n > 0;
        }
        if (!found)
            continue;
        if (entry.isEvent) {
            tag = entry.tag;
            events = entry.events;
            return Got::kEvent;
        }
        packet = entry.packet;
        return Got::kPacket;
    }
}

bool IoPort::wakesReads(uint32_t events)
{
    return (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

bool IoPort::wakesWrites(uint32_t events)
{
    return (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0;
}

bool IoPort::isHangUp(uint32_t events)
{
    return (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
}

size_t IoPort::pendingPackets() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_shared.size();
}

void IoPort::close()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_event >= 0)
        ::close(m_event);
    if (m_epoll >= 0)
        ::close(m_epoll);
    m_event = -1;
    m_epoll = -1;
}
