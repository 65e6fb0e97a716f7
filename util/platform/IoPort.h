// IoPort: a completion port emulated on edge-triggered epoll.
//
// One epoll descriptor, one eventfd registered edge-triggered for reading, and a FIFO of
// posted packets under a mutex. Sockets are registered once (in, out, read hang-up, edge
// triggered) with a 64-bit tag that the port hands back with each readiness event; the port
// itself never reads or writes a socket. get() gives one posted packet or one socket event
// to the calling thread: packets first; when more packets remain after a pop, the eventfd is
// written again, so that every packet wakes one waiter.
//
// Threads: any thread may post; any number of threads may wait in get() at once (epoll wakes
// them one at a time, and with edge triggering one event goes to one thread). The
// descriptors are closed by close() or the destructor only; the owner calls either once no
// thread waits any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

class IoPort {
public:
    // One posted packet, as a completion port would queue it.
    struct Packet {
        uint32_t key = 0;
        uint32_t bytes = 0;
        int error = 0;
        void* request = nullptr;
    };
    // What get() gave.
    enum class Got { kPacket, kEvent, kFailed };

    IoPort() = default;
    IoPort(const IoPort&) = delete;
    IoPort& operator=(const IoPort&) = delete;
    // Closes the descriptors still open.
    ~IoPort();

    // Makes the epoll descriptor and the eventfd (both close-on-exec). False with `error` :=
    // errno when either fails; nothing is left open then.
    bool open(int& error);
    bool isOpen() const { return m_epoll >= 0; }

    // Registers `fd` (EPOLLIN|EPOLLOUT|EPOLLRDHUP|EPOLLET) with `tag`; false with errno set.
    bool add(int fd, uint64_t tag);
    // Takes `fd` out of the set; false with errno set (a descriptor already shut down and
    // removed by the kernel gives ENOENT, which callers may ignore).
    bool remove(int fd);

    // Queues `packet` and wakes one waiter. Never fails once the port is open.
    void post(const Packet& packet);

    // Waits without limit. kPacket: `packet` holds the oldest posted packet. kEvent: `tag`
    // and `events` hold one socket's readiness. kFailed: epoll_wait failed with `error`
    // (EINTR is retried here, never returned).
    Got get(Packet& packet, uint64_t& tag, uint32_t& events, int& error);

    // Which directions a readiness event makes ready: in, read hang-up, hang-up and error
    // wake reads; out, hang-up and error wake writes.
    static bool wakesReads(uint32_t events);
    static bool wakesWrites(uint32_t events);
    // Whether the event reports the peer's end or an error (read hang-up, hang-up, error).
    static bool isHangUp(uint32_t events);

    // Packets queued and not yet taken.
    size_t pendingPackets() const;

    // Closes both descriptors (once; later calls do nothing).
    void close();

    int epollDescriptor() const { return m_epoll.load(); }

private:
    // Pops the oldest packet; re-arms the eventfd when more remain.
    bool pop(Packet& packet);
    void wake();

    std::atomic<int> m_epoll{-1};
    std::atomic<int> m_event{-1};
    mutable std::mutex m_mutex;
    std::deque<Packet> m_packets; // guarded by m_mutex
};
