/*
 * Runs one connection's reads and writes around a shared lock, two pending marks and a state. An
 * operation checks the state and sets its mark under the lock, calls the connection with the lock
 * released, and clears the mark before any close that follows a failure. A close that finds a mark
 * set stops at kClosing; a later one with both marks clear moves on to kClosed, from where
 * closeAndClaim lets one caller take kFinished. The handle owns the connection while the
 * connection's records hold counted references to the handle, so finalize has to break that ring
 * before the handle can be destroyed.
 */
#include "util/net/ArIOHandle.h"

#include "util/core/ArReport.h"
#include "util/net/ArConnection.h"
#include "util/net/IAsyncIO.h"
#include "util/thread/ScopedMutexLock.h"

#include <algorithm>
#include <ctime>

namespace {

// The shared handle locks: a fixed number of kernel objects however many connections exist.
// Never destroyed, because handles may still be released while the process exits.
ArThreadOnlyMutex* sharedLock()
{
    static ArThreadOnlyMutex* const* const locks = [] {
        auto** table = new ArThreadOnlyMutex*[ArIOHandle::kLockCount];
        for (int i = 0; i < ArIOHandle::kLockCount; ++i)
            table[i] = new ArThreadOnlyMutex(true);
        return table;
    }();
    static std::atomic<uint32_t> counter{0};
    // The first handle takes lock 1, the 250th lock 0 and the 251st lock 1 again. Unrelated
    // handles can therefore share a lock, and a long hold delays them too.
    const uint32_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return locks[n % ArIOHandle::kLockCount];
}

uint32_t nextSerial()
{
    static std::atomic<uint32_t> serial{0};
    return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool tracing()
{
    // Exactly level 4; a higher level does not count.
    return arreport::verboseLevel() == 4;
}

} // namespace

int64_t ArIOHandle::now()
{
    return static_cast<int64_t>(::time(nullptr));
}

// m_startTime is declared before the other two times, so all three come from one clock reading.
// The state stays kNew until the connection's records point back at the handle, so a thread that
// sees kOpen also sees the finished wiring.
ArIOHandle::ArIOHandle(ArConnection* connection, IAsyncIO* owner)
    : m_lock(sharedLock()), m_connection(connection), m_owner(owner), m_startTime(now()),
      m_lastReadTime(m_startTime), m_lastWriteTime(m_startTime), m_serial(nextSerial())
{
    if (m_connection) {
        m_id.store(static_cast<uint32_t>(m_connection->getSocket()), std::memory_order_relaxed);
        m_connection->setHandle(ArObjectPtr(this));
        m_connection->readRequest().m_handle = this;
        m_connection->writeRequest().m_handle = this;
    }
    m_state.store(kOpen, std::memory_order_release);
}

ArIOHandle::~ArIOHandle()
{
    {
        ScopedMutexLock guard(m_lock);
        delete m_connection;
        m_connection = nullptr;
    }
    // Done outside the lock, since the cookie's last release may run its destructor and other
    // handles share this lock.
    m_cookie.reset();
}

// ---- reads ------------------------------------------------------------------------------------

bool ArIOHandle::readAsync(ArBuffer& into)
{
    {
        ScopedMutexLock guard(m_lock);
        if (getState() != kOpen || !m_connection)
            return false;
        // No second read starts and `into` is left untouched, although the answer is true.
        if (isReadPending())
            return true;
        // Set before the connection is asked, because the read may complete on another thread
        // before the call returns; a mark set afterwards would undo the completion's clearing.
        m_readPending.store(1, std::memory_order_release);
        m_lastReadTime.store(now(), std::memory_order_relaxed);
    }
    // Called without the lock. The pointer stays valid because only the destructor deletes the
    // connection, and the caller's reference to the handle holds that off.
    if (m_connection->readAsync(into))
        return true;
    {
        // Both marks are cleared before close, which would otherwise see a pending read and stop
        // at kClosing.
        ScopedMutexLock guard(m_lock);
        m_readPending.store(0, std::memory_order_release);
        m_connection->readRequest().m_readPending.store(0, std::memory_order_release);
    }
    // The caller reports the failure (a false queueRead), which leads to the removal.
    close(true);
    return false;
}

int ArIOHandle::readSync(ArBuffer& into)
{
    bool marked = false;
    if (!beginSync(m_readPending, m_lastReadTime, marked))
        return -1;
    const int n = m_connection->readSync(into);
    const bool stillOpen = endSync(m_readPending, marked);
    // A result of 0 does not close by itself. If another thread closed the handle during the read,
    // it saw the mark and stopped at kClosing, so this call has to take the handle on to kClosed.
    if (n == -1 || !stillOpen)
        closeAfterFailure();
    return n;
}

// ---- asynchronous writes ----------------------------------------------------------------------

bool ArIOHandle::beginAsyncWrite(InFlightReport report)
{
    ScopedMutexLock guard(m_lock);
    if (getState() != kOpen || !m_connection)
        return false;
    if (isWritePending()) {
        // Reusing the record now would release the blocks of the write in flight and send
        // corrupt bytes: the second write is refused.
        if ((report == InFlightReport::kBugAndCheck || report == InFlightReport::kBug) && tracing())
            arreport::trace(u"Bug!!!");
        if (report == InFlightReport::kBugAndCheck || report == InFlightReport::kCheck)
            AR_CHECK_FAILED();
        return false;
    }
    // The check above and this mark share one hold of the lock, so of two threads starting a write
    // only one gets true.
    m_writePending.store(1, std::memory_order_release);
    m_lastWriteTime.store(now(), std::memory_order_relaxed);
    return true;
}

// With a read still pending, an open handle only reaches kClosing, and the owner gets
// onClosePending instead of close. With nothing pending it becomes kClosed and the owner is asked
// to close the id.
void ArIOHandle::failedAsyncWrite()
{
    {
        ScopedMutexLock guard(m_lock);
        m_writePending.store(0, std::memory_order_release);
        m_connection->writeRequest().m_writePending.store(0, std::memory_order_release);
    }
    if (close(true))
        m_owner->close(getId(), true);
}

template <class Write> bool ArIOHandle::runAsyncWrite(InFlightReport report, Write write)
{
    if (!beginAsyncWrite(report))
        return false;
    // A successful start leaves the mark set, because it stands for the write in flight;
    // clearWritePending takes it away.
    if (write(*m_connection))
        return true;
    failedAsyncWrite();
    return false;
}

bool ArIOHandle::writeAsync(ArBuffer& data)
{
    return runAsyncWrite(InFlightReport::kBugAndCheck, [&](ArConnection& c) { return c.writeAsync(data); });
}

bool ArIOHandle::writeAsync(ArGatherBuffer& data)
{
    return runAsyncWrite(InFlightReport::kCheck, [&](ArConnection& c) { return c.writeAsync(data); });
}

bool ArIOHandle::writeAsync(ArGatherBuffer& data, ArFileRange& range)
{
    return runAsyncWrite(InFlightReport::kCheck, [&](ArConnection& c) { return c.writeAsync(data, range); });
}

// A write already in flight is at most traced here; it raises no failed check.
bool ArIOHandle::writeAsyncTo(ArBuffer& data, const SockAddrStore& destination)
{
    return runAsyncWrite(InFlightReport::kBug,
                         [&](ArConnection& c) { return c.writeAsyncTo(data, destination); });
}

// The one asynchronous form that refuses a second write silently, with neither trace nor failed
// check.
bool ArIOHandle::writeAsyncTo(ArGatherBuffer& data, const SockAddrStore& destination)
{
    return runAsyncWrite(InFlightReport::kNothing,
                         [&](ArConnection& c) { return c.writeAsyncTo(data, destination); });
}

// ---- synchronous I/O --------------------------------------------------------------------------

bool ArIOHandle::beginSync(std::atomic<uint8_t>& mark, std::atomic<int64_t>& stamp, bool& marked)
{
    ScopedMutexLock guard(m_lock);
    if (getState() != kOpen || !m_connection)
        return false;
    // An asynchronous request of the same direction keeps its own mark.
    marked = mark.exchange(1, std::memory_order_acq_rel) == 0;
    stamp.store(now(), std::memory_order_relaxed);
    return true;
}

// Only the call that set the mark clears it. If an asynchronous write was in flight, beginSync
// found 1 and gave `marked` as false, and the mark must outlast this call. The state is read in
// the same hold, so a close that ran during the I/O shows in the answer.
bool ArIOHandle::endSync(std::atomic<uint8_t>& mark, bool marked)
{
    ScopedMutexLock guard(m_lock);
    if (marked)
        mark.store(0, std::memory_order_release);
    return getState() == kOpen;
}

void ArIOHandle::closeAfterFailure()
{
    if (close(true))
        m_owner->close(getId(), true);
}

template <class Write> int ArIOHandle::runSyncWrite(bool addressed, Write write)
{
    bool marked = false;
    // A refusal answers 0 as a failed write does, but closes nothing.
    if (!beginSync(m_writePending, m_lastWriteTime, marked))
        return 0;
    int n = write(*m_connection);
    const bool stillOpen = endSync(m_writePending, marked);
    // If the handle was closed while 500 bytes were being written, a form without an address
    // answers 0 and an addressed one still answers 500; the closing below runs for both.
    if (!stillOpen && !addressed)
        n = 0;
    if (n == 0 || !stillOpen)
        closeAfterFailure();
    return n;
}

int ArIOHandle::writeSync(ArBuffer& data, bool blocking)
{
    return runSyncWrite(false, [&](ArConnection& c) { return c.writeSync(data, blocking); });
}

int ArIOHandle::writeSync(ArGatherBuffer& data, bool blocking)
{
    return runSyncWrite(false, [&](ArConnection& c) { return c.writeSync(data, blocking); });
}

int ArIOHandle::writeSync(const char* data, unsigned length, bool blocking)
{
    return runSyncWrite(false, [&](ArConnection& c) { return c.writeSync(data, length, blocking); });
}

int ArIOHandle::writeSyncTo(ArBuffer& data, const SockAddrStore& destination)
{
    return runSyncWrite(true, [&](ArConnection& c) { return c.writeSyncTo(data, destination); });
}

int ArIOHandle::writeSyncTo(ArGatherBuffer& data, const SockAddrStore& destination)
{
    return runSyncWrite(true, [&](ArConnection& c) { return c.writeSyncTo(data, destination); });
}

int ArIOHandle::writeSyncTo(const char* data, unsigned length, const SockAddrStore& destination)
{
    return runSyncWrite(true, [&](ArConnection& c) { return c.writeSyncTo(data, length, destination); });
}

// ---- closing ----------------------------------------------------------------------------------

int ArIOHandle::closeLocked(bool graceful, bool& onClosePending)
{
    onClosePending = false;
    const int state = getState();
    // The marks are set under this same lock, so no operation can slip in between this look and
    // the change of state.
    const bool pending = isReadPending() || isWritePending();
    // The socket is closed only on leaving kOpen. With a read pending, the first close goes from 1
    // to 2 and sets onClosePending; a repeat changes nothing while the mark stands, and one after
    // it is cleared goes to 3. The owner therefore hears of pending I/O at most once.
    if (state == kOpen) {
        if (m_connection) {
            if (graceful)
                m_connection->close();
            else
                m_connection->closeSocket();
        }
        if (pending) {
            m_state.store(kClosing, std::memory_order_release);
            onClosePending = true;
        } else {
            m_state.store(kClosed, std::memory_order_release);
        }
    } else if (state == kClosing && !pending) {
        m_state.store(kClosed, std::memory_order_release);
    }
    return getState();
}

void ArIOHandle::notifyClosePending()
{
    if (!m_owner)
        return;
    // Holds a reference of its own, so the handle survives if the owner drops its reference during
    // the callback.
    ArIOHandlePtr self(this);
    m_owner->onClosePending(self);
}

bool ArIOHandle::close(bool graceful)
{
    bool pendingCall = false;
    int state;
    {
        ScopedMutexLock guard(m_lock);
        state = closeLocked(graceful, pendingCall);
    }
    if (pendingCall)
        notifyClosePending();
    // Several callers can get true, since a handle that is already closed answers it again, while
    // a finished one answers false. Where the removal must happen once, use closeAndClaim.
    return state == kClosed || state == kNew;
}

bool ArIOHandle::closeAndClaim(bool graceful)
{
    bool pendingCall = false;
    bool claimed = false;
    {
        ScopedMutexLock guard(m_lock);
        // When two threads close an idle handle together, the first turns 3 into 4 and gets true;
        // the second finds 4 and gets false.
        if (closeLocked(graceful, pendingCall) == kClosed) {
            m_state.store(kFinished, std::memory_order_release);
            claimed = true;
        }
    }
    if (pendingCall)
        notifyClosePending();
    return claimed;
}

bool ArIOHandle::finalize()
{
    // The records may hold the last references; the handle must outlive this call.
    ArIOHandlePtr self(this);
    // Declared after `self`, so the lock is released before `self` drops what may be the last
    // reference and the destructor runs.
    ScopedMutexLock guard(m_lock);
    if (!m_connection)
        return true;
    // Both calls are made before the answers are combined, so a pending read does not keep the
    // write record from letting go.
    const bool read = m_connection->releaseReadHandle();
    const bool write = m_connection->releaseWriteHandle();
    return read && write;
}

// Clearing the mark does not advance the state: when the answer is kClosing, a further close or
// closeAndClaim is needed to reach kClosed.
int ArIOHandle::clearReadPending()
{
    ScopedMutexLock guard(m_lock);
    m_readPending.store(0, std::memory_order_release);
    if (m_connection)
        m_connection->readRequest().m_readPending.store(0, std::memory_order_release);
    return getState();
}

int ArIOHandle::clearWritePending()
{
    ScopedMutexLock guard(m_lock);
    m_writePending.store(0, std::memory_order_release);
    if (m_connection)
        m_connection->writeRequest().m_writePending.store(0, std::memory_order_release);
    // Read in the same hold as the clearing, so the caller learns of any close that found the mark
    // still set.
    return getState();
}

// ---- getters ----------------------------------------------------------------------------------

ArObjectPtr ArIOHandle::getCookie() const
{
    ScopedMutexLock guard(m_lock);
    // The returned pointer takes its reference under the lock, so a concurrent setCookie cannot
    // release the cookie in between.
    return m_cookie;
}

void ArIOHandle::setCookie(const ArObjectPtr& cookie)
{
    ArObjectPtr old;
    {
        ScopedMutexLock guard(m_lock);
        old = m_cookie;
        m_cookie = cookie;
    }
    // The old cookie's last release runs outside the lock.
}

int64_t ArIOHandle::getLastActivityTime() const
{
    // Both times are stamped when an operation starts, not when it completes. A last read at 100
    // and a last write at 130 give 130.
    return std::max(getLastReadTime(), getLastWriteTime());
}

bool ArIOHandle::isSecure() const
{
    ScopedMutexLock guard(m_lock);
    return m_connection && m_connection->isSecure();
}

bool ArIOHandle::canSendFile() const
{
    ScopedMutexLock guard(m_lock);
    return m_connection && m_connection->canSendFile();
}

ArString ArIOHandle::getPeerAddress() const
{
    ScopedMutexLock guard(m_lock);
    return m_connection ? m_connection->getPeerAddressText() : ArString();
}

ArStringA ArIOHandle::getPeerAddressA() const
{
    ScopedMutexLock guard(m_lock);
    return m_connection ? m_connection->getPeerAddressText().toUTF8() : ArStringA();
}

const SockAddrStore* ArIOHandle::getPeerAddressRecord() const
{
    ScopedMutexLock guard(m_lock);
    // The pointer leads into the connection and is used after the lock is released, so the caller
    // must keep the handle referenced while it reads the record.
    return m_connection ? &m_connection->peerAddress() : nullptr;
}

uint16_t ArIOHandle::getPeerPort() const
{
    ScopedMutexLock guard(m_lock);
    return m_connection ? m_connection->getLocalPort() : 0;
}
