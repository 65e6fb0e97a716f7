#include "util/platform/IoPort.h"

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
    m_packets.push_back(packet);
    wake();
}

bool IoPort::pop(Packet& packet)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_packets.empty())
        return false;
    packet = m_packets.front();
    m_packets.pop_front();
    // Each packet wakes one waiter: with an edge-triggered eventfd the waiter that took the
    // edge passes it on while packets remain.
    if (!m_packets.empty())
        wake();
    return true;
}

IoPort::Got IoPort::get(Packet& packet, uint64_t& tag, uint32_t& events, int& error)
{
    for (;;) {
        if (pop(packet))
            return Got::kPacket;
        epoll_event e{};
        const int n = ::epoll_wait(m_epoll, &e, 1, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            return Got::kFailed;
        }
        if (n == 0)
            continue;
        if (e.data.u64 == kWakeTag) {
            uint64_t count = 0;
            while (::read(m_event, &count, sizeof count) < 0 && errno == EINTR) {
            }
            continue;
        }
        tag = e.data.u64;
        events = e.events;
        return Got::kEvent;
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
    return m_packets.size();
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
