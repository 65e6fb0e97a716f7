// ArIOHandle: one live connection of a socket engine, as its connection table lists it.
//
// The handle owns the connection (deleted with the handle), knows its owner (the engine that
// added it), keeps the owner's cookie, the connection id, the pending marks, the state and the
// connection's times. Every operation by id looks a handle up in the table (ArConnectionPool),
// holds a counted reference for the duration and acts through it.
//
// State: 5 new, 1 open (after construction), 2 closing (closed while I/O was pending), 3 closed
// (nothing pending any more), 4 finished (one caller claimed the removal from the table).
//
// Locks: the state, the pending marks and the connection are guarded by one of 250 shared
// handle locks (recursive, made on first use, never destroyed; handles take them round robin).
// A handle never calls its owner (close, onClosePending) nor the connection's I/O while it
// holds that lock, and it takes no table lock under it: the order is table, handle, then the
// engine's per-connection I/O lock. Times are atomic and may be read without the lock.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArObject.h"
#include "util/core/ArPtr.h"
#include "util/core/ArString.h"
#include "util/core/ArStringA.h"
#include "util/net/ArFileRange.h"
#include "util/net/ArGatherBuffer.h"
#include "util/net/SockAddrStore.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

class ArConnection;
class IAsyncIO;

class ArIOHandle : public ArObject {
public:
    enum State : int16_t { kOpen = 1, kClosing = 2, kClosed = 3, kFinished = 4, kNew = 5 };
    static constexpr int kLockCount = 250;
    static constexpr uint32_t kInitialReadSize = 4096;

    // Takes `connection` over, the id field holds its socket number until the table assigns
    // an id, all three times are now; the connection's records reference the handle (counted)
    // and point back at it. State open.
    ArIOHandle(ArConnection* connection, IAsyncIO* owner);
    ArIOHandle(const ArIOHandle&) = delete;
    ArIOHandle& operator=(const ArIOHandle&) = delete;
    // Deletes the connection under the lock, then lets go of the cookie.
    ~ArIOHandle() override;

    // ---- reads ----
    // Refused (false) unless open; true at once when a read is pending already. Otherwise
    // marks the read pending, stamps the last read time and asks the connection to read into
    // `into`; when that fails the marks are cleared, the handle is closed gracefully and the
    // result is false.
    bool readAsync(ArBuffer& into);
    // -1 unless open. The read is marked pending for the duration; the connection's result.
    // -1 from it closes the handle gracefully and, when that leaves it closed, calls the
    // owner's close(id, true). A close that came meanwhile is finished the same way.
    int readSync(ArBuffer& into);

    // ---- asynchronous writes ----
    // Refused (false) unless open. A write already in flight is reported (a failed check and,
    // at trace level 4, "Bug!!!", as each form has it) and refused: its record stays as it
    // is. Otherwise marks the write pending, stamps the last write time and asks the
    // connection to write; when that fails the marks are cleared, the handle is closed
    // gracefully and, when that leaves it closed, the owner's close(id, true) runs.
    bool writeAsync(ArBuffer& data);
    bool writeAsync(ArGatherBuffer& data);
    // The pieces, then the file range (see ArConnection::writeAsync).
    bool writeAsync(ArGatherBuffer& data, ArFileRange& range);
    bool writeAsyncTo(ArBuffer& data, const SockAddrStore& destination);
    bool writeAsyncTo(ArGatherBuffer& data, const SockAddrStore& destination);

    // ---- synchronous writes ----
    // 0 unless open. The write is marked pending for the duration and the last write time
    // stamped; the connection's result, which becomes 0 for the forms without an address when
    // the handle left the open state meanwhile. A result of 0 closes as readSync does for -1.
    int writeSync(ArBuffer& data, bool blocking);
    int writeSync(ArGatherBuffer& data, bool blocking);
    int writeSync(const char* data, unsigned length, bool blocking);
    int writeSyncTo(ArBuffer& data, const SockAddrStore& destination);
    int writeSyncTo(ArGatherBuffer& data, const SockAddrStore& destination);
    int writeSyncTo(const char* data, unsigned length, const SockAddrStore& destination);

    // ---- closing ----
    // Under the lock: open closes the connection's socket (graceful: close, else closeSocket)
    // and becomes closing with I/O pending (the owner's onClosePending follows, outside the
    // lock), else closed; closing with nothing pending becomes closed. True when the state is
    // now closed (or new).
    bool close(bool graceful);
    // close, then, in the same hold of the lock, a closed handle becomes finished and the
    // answer is true; every other call answers false. Exactly one caller learns it must remove
    // the id from the table.
    bool closeAndClaim(bool graceful);
    // The connection's records drop their handle references; false (nothing dropped for that
    // direction) while I/O is pending.
    bool finalize();
    // Clear the handle's mark and the record's pending byte; answer the state.
    int clearReadPending();
    int clearWritePending();

    // ---- getters ----
    ArConnection* getConnection() const { return m_connection; }
    IAsyncIO* getOwner() const { return m_owner; }
    ArObjectPtr getCookie() const;
    void setCookie(const ArObjectPtr& cookie);
    uint32_t getId() const { return m_id.load(std::memory_order_acquire); }
    void setId(uint32_t id) { m_id.store(id, std::memory_order_release); }
    int getState() const { return m_state.load(std::memory_order_acquire); }
    bool isReadPending() const { return m_readPending.load(std::memory_order_acquire) != 0; }
    bool isWritePending() const { return m_writePending.load(std::memory_order_acquire) != 0; }
    int64_t getStartTime() const { return m_startTime; }
    int64_t getLastReadTime() const { return m_lastReadTime.load(std::memory_order_relaxed); }
    int64_t getLastWriteTime() const { return m_lastWriteTime.load(std::memory_order_relaxed); }
    // The later of the last read and the last write.
    int64_t getLastActivityTime() const;
    uint32_t getSerial() const { return m_serial; }
    uint32_t getReadSize() const { return m_readSize.load(std::memory_order_relaxed); }
    void setReadSize(uint32_t size) { m_readSize.store(size, std::memory_order_relaxed); }
    // Of the connection; false, empty, null or 0 without one.
    bool isSecure() const;
    bool canSendFile() const;
    ArString getPeerAddress() const;
    ArStringA getPeerAddressA() const;
    const SockAddrStore* getPeerAddressRecord() const;
    uint16_t getPeerPort() const;
    // The shared lock this handle uses.
    ArThreadOnlyMutex& getLock() const { return *m_lock; }

    // The wall clock in whole seconds.
    static int64_t now();

private:
    // The steps of close under the lock; `onClosePending` := whether the owner must hear of
    // pending I/O.
    int closeLocked(bool graceful, bool& onClosePending);
    // Runs after close/closeAndClaim released the lock.
    void notifyClosePending();
    // Marks the write pending (false: not open, or a write already in flight, reported as
    // `reportInFlight` says).
    enum class InFlightReport { kBugAndCheck, kCheck, kBug, kNothing };
    bool beginAsyncWrite(InFlightReport report);
    // After a connection's refused write: clears the marks, closes, hands the removal on.
    void failedAsyncWrite();
    // Marks a synchronous operation; false unless open. `marked` := whether this call set it.
    bool beginSync(std::atomic<uint8_t>& mark, std::atomic<int64_t>& stamp, bool& marked);
    // Clears what beginSync set; true when the handle is still open.
    bool endSync(std::atomic<uint8_t>& mark, bool marked);
    // A failed synchronous operation: graceful close, removal through the owner when closed.
    void closeAfterFailure();
    // The common frame of the asynchronous, resp. synchronous, writes around the connection's
    // call `write`. `addressed` writes keep their result when the state changed meanwhile.
    template <class Write> bool runAsyncWrite(InFlightReport report, Write write);
    template <class Write> int runSyncWrite(bool addressed, Write write);

    ArThreadOnlyMutex* const m_lock;
    ArConnection* m_connection;
    IAsyncIO* const m_owner;
    ArObjectPtr m_cookie; // guarded by m_lock
    std::atomic<uint8_t> m_readPending{0};
    std::atomic<uint8_t> m_writePending{0};
    std::atomic<int16_t> m_state{kNew};
    std::atomic<uint32_t> m_id{0};
    const int64_t m_startTime;
    std::atomic<int64_t> m_lastReadTime;
    std::atomic<int64_t> m_lastWriteTime;
    const uint32_t m_serial;
    std::atomic<uint32_t> m_readSize{kInitialReadSize};
};

AR_DECLARE_PTR(ArIOHandle);
