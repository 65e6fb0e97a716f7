// SSLPollThread: one readiness thread of the TLS companion.
//
// Watches up to 63 TLS sockets with one epoll descriptor (one-shot registrations) and wakes
// on one eventfd. Registrations and cancellations are asked for from any thread: they go to
// pending lists under the thread's mutex and the wake event is set; only the thread itself
// touches its epoll set and its entry table. The table is dense: entry 0 stands for the wake
// event, entries 1..used-1 each pair a connection with its socket; a freed entry takes the
// last one's place. The epoll data carries the entry's index and a serial, so an event of an
// entry that moved or went is never taken for another.
//
// Slots: one per attached connection, counted by the companion under its mutex.
#pragma once

#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>
#include <vector>

class SSLAsyncIO;
class SSLConnection;

class SSLPollThread {
public:
    static constexpr int kTableSize = 64;
    static constexpr int kSlots = kTableSize - 1;
    // Interest bits.
    static constexpr int kRead = 1;
    static constexpr int kWrite = 2;

    // Makes the epoll descriptor and the wake event and starts the thread; when any of them
    // fails the thread is not running (a failed check, resp. msgid::kThreadNotCreated, "SSLPollThread Ctor").
    SSLPollThread(SSLAsyncIO& owner, bool onDemand);
    SSLPollThread(const SSLPollThread&) = delete;
    SSLPollThread& operator=(const SSLPollThread&) = delete;
    // Only once the thread no longer runs. Pending registrations fail their requests.
    virtual ~SSLPollThread();

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    bool isStopping() const { return m_stop.load(std::memory_order_acquire); }
    bool isOnDemand() const { return m_onDemand; }

    // Asks for a registration of `connection` for reading (else writing): false when the
    // thread is stopping.
    bool requestRegistration(SSLConnection* connection, bool read);
    // Asks the thread to forget `connection` (pending registrations and its entry); the
    // requests it was waiting for fail through the engine. False when stopping.
    bool requestCancel(SSLConnection* connection);
    // Sets the stop flag and the wake event, then waits up to the stop total (30 s, checked
    // every 20 ms) for the body to end. A second call does nothing.
    void stop();

    // ---- slots, guarded by the companion's mutex ----
    int freeSlots() const { return m_freeSlots; }
    void takeSlot() { --m_freeSlots; }
    void giveSlot() { ++m_freeSlots; }
    bool isIdle() const { return m_onDemand && m_freeSlots == kSlots; }

    // Entries in use (1: none but the wake event); read by tests once the thread is quiet.
    int usedEntries() const { return m_used.load(); }

    // The total wait of stop, for tests.
    static void setStopWaitForTests(int totalMs);

private:
    struct Entry {
        SSLConnection* connection = nullptr;
        int fd = -1;
        uint32_t serial = 0;
        uint64_t uniqueId = 0;
    };
    // A connection named in a request that may outlive it: compared, never dereferenced,
    // until found alive in the table.
    struct Named {
        SSLConnection* connection;
        uint64_t uniqueId;
    };
    static int32_t entry(void* argument);
    void body();
    // Moves the pending lists into the table (wake event).
    void takePending();
    // Adds or modifies the registration for the direction; a refusal fails that request.
    bool registerInterest(SSLConnection* connection, bool read);
    // One epoll event of entry `index`.
    void processIORequest(int index, uint32_t serial, uint32_t events);
    // Takes entry `index` out of the epoll set and the table.
    void removeEntry(int index);
    // Forgets `connection` here and fails the requests it waited for.
    void cancel(const Named& named);

    SSLAsyncIO& m_owner;
    const bool m_onDemand;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    int m_epoll = -1;
    int m_wake = -1;
    ArThreadOnlyMutex m_mutex;
    std::vector<Named> m_pendingRead;   // guarded by m_mutex
    std::vector<Named> m_pendingWrite;  // guarded by m_mutex
    std::vector<Named> m_pendingCancel; // guarded by m_mutex
    Entry m_entries[kTableSize];
    std::atomic<int> m_used{1};
    uint32_t m_serial = 0;
    int m_freeSlots = kSlots;
};
