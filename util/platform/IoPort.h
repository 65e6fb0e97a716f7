// IoPort: a completion port emulated on edge-triggered epoll.
//
// One epoll descriptor, one eventfd registered edge-triggered for reading, and a FIFO of
// posted work under a mutex (the shared queue). Sockets are registered once (in, out, read
// hang-up, edge triggered) with a 64-bit tag that the port hands back with each readiness
// event; the port itself never reads or writes a socket. get() gives one packet or one socket
// event to the calling thread. When more shared work remains after a pop, the eventfd is
// written again, so that every posted packet wakes one waiter.
//
// Workers. A thread that holds a Worker of the port has a local run list besides: postLocal
// from that thread appends to it, and one epoll wait takes up to kEventBatch socket events
// into it. get() on a worker serves its local list first, so work that the worker itself
// made ready runs on it, without waking another thread, and only after the item in hand has
// been handled (get() is called between items, never inside one). Fairness: whenever the
// shared queue holds work, the rest of the local list moves behind it; and after
// kLocalRunLimit items without an epoll wait, the worker takes the socket events ready at
// that moment and moves its whole list to the shared queue, so one busy connection cannot
// starve others even with one worker. Nothing waits for long in the list of a worker that
// is stuck in one item (a blocking callback): a worker about to wait in epoll notes the lists
// that hold items, waits kStuckMs at most while any does (else kIdleCheckMs), and takes the
// items of a list whose owner has not moved on to another item since. A Worker that ends
// moves what its list still holds to the shared queue.
//
// Threads: any thread may post; any number of threads may wait in get() at once (epoll wakes
// them one at a time, and with edge triggering one event goes to one thread). A local list
// grows on its own thread only. The descriptors are closed by close() or the destructor
// only; the owner calls either once no thread waits any more.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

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
    // Items a worker takes without an epoll wait before its list goes to the shared queue.
    static constexpr unsigned kLocalRunLimit = 64;
    // Socket events one epoll wait of a worker takes. Small, so the ready sockets spread over
    // the workers: with 16 one worker ran a long list while the others slept, and the slowest
    // of a hundred small hits took twice nginx's time.
    static constexpr int kEventBatch = 4;
    // How long an idle worker lets another worker's list wait while its owner stays in one
    // item, and how often it looks when no list holds anything (ms).
    static constexpr int kStuckMs = 10;
    static constexpr int kIdleCheckMs = 100;

    // Makes the calling thread a worker of `port` for the object's lifetime. One port per
    // thread at a time: a Worker made while the thread already is one changes nothing. The
    // destructor moves the items left in the local list to the shared queue.
    class Worker {
    public:
        explicit Worker(IoPort& port);
        ~Worker();
        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

    private:
        bool m_registered = false;
    };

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

    // Queues `packet` on the shared queue and wakes one waiter. Never fails once the port is
    // open.
    void post(const Packet& packet);
    // On a worker of this port: appends `packet` to the calling thread's local list (its next
    // get() gives it, after whatever the thread is handling now). On any other thread: post.
    void postLocal(const Packet& packet);
    // Whether the calling thread is a worker of this port.
    bool isWorkerThread() const;
    // Takes the oldest item of the calling worker's local list, ignoring the fairness rule
    // (a worker that leaves runs what it made ready first); false when there is none or the
    // thread is no worker of this port. `isEvent` tells which of `packet` or `tag` and
    // `events` was filled.
    bool takeLocal(Packet& packet, uint64_t& tag, uint32_t& events, bool& isEvent);

    // Waits without limit. kPacket: `packet` holds the next packet. kEvent: `tag` and
    // `events` hold one socket's readiness. kFailed: epoll_wait failed with `error` (EINTR is
    // retried here, never returned). Order: the worker's local list (within the fairness
    // rule), then the shared queue, then epoll.
    Got get(Packet& packet, uint64_t& tag, uint32_t& events, int& error);

    // Which directions a readiness event makes ready: in, read hang-up, hang-up and error
    // wake reads; out, hang-up and error wake writes.
    static bool wakesReads(uint32_t events);
    static bool wakesWrites(uint32_t events);
    // Whether the event reports the peer's end or an error (read hang-up, hang-up, error).
    static bool isHangUp(uint32_t events);

    // Items on the shared queue and not yet taken (local lists not counted).
    size_t pendingPackets() const;

    // Closes both descriptors (once; later calls do nothing).
    void close();

    int epollDescriptor() const { return m_epoll.load(); }

private:
    // One item of a queue: a packet, or a socket event that a worker took and passed on.
    struct Entry {
        bool isEvent = false;
        uint32_t events = 0;
        uint64_t tag = 0;
        Packet packet;
    };
    struct LocalList;
    // A list that held items, and its owner's item count, when an idle worker looked.
    struct Watch {
        const LocalList* list;
        uint64_t started;
    };
    // A worker's local list: a FIFO that keeps its storage once it has grown. Its owner pushes
    // and takes; a thread about to wait in epoll may take everything it holds.
    struct LocalList {
        IoPort* port = nullptr;
        std::mutex lock;
        std::vector<Entry> items;         // guarded by lock
        size_t head = 0;                  // guarded by lock
        std::atomic<size_t> held{0};      // items not yet taken: set under lock, read without it
        std::atomic<uint64_t> started{0}; // items the owner has begun; owner writes
        unsigned run = 0;                 // items taken since the last epoll wait; owner only
        std::vector<Watch> watch;         // owner only
    };
    static thread_local LocalList t_local;

    // The calling thread's list when it is a worker of this port, else null.
    LocalList* localList() const;
    void push(LocalList& list, const Entry* entries, size_t count);
    // Takes the oldest item of `list`.
    bool take(LocalList& list, Entry& entry);
    // Removes the rest of `list` into `out`.
    void drain(LocalList& list, std::vector<Entry>& out);
    // Pops the oldest shared item; re-arms the eventfd when more remain.
    bool pop(Entry& entry);
    // Moves the rest of `list` to the back of the shared queue and wakes a waiter.
    void spill(LocalList& list);
    // Takes into `own` the items of the lists that `own.watch` noted with the same item count
    // (their owners are stuck in one item), and notes the others that hold items; true when
    // it took any.
    bool takeStuck(LocalList& own);
    // One epoll wait (`timeout` ms, -1 without limit) for up to kEventBatch events with a
    // list, one without: socket events go to the back of `list` (without a list, to `one`);
    // a wake-up is drained and sets `woken`. Answers the number of socket events taken (0
    // after EINTR), or -1 with `error` when epoll_wait fails.
    int waitEvents(LocalList* list, int timeout, Entry& one, bool& woken, int& error);
    void wake();

    std::atomic<int> m_epoll{-1};
    std::atomic<int> m_event{-1};
    mutable std::mutex m_mutex;
    std::deque<Entry> m_shared;          // guarded by m_mutex
    std::atomic<size_t> m_sharedSize{0}; // changed under m_mutex, read without it
    std::mutex m_workersMutex;
    std::vector<LocalList*> m_workers; // guarded by m_workersMutex
};
