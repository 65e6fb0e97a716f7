// DzBufferedTransport: the transport of one connection that buffers its output and writes it
// with at most one write in flight.
//
// Writes from any thread are appended to the pending output by block reference (nothing is
// copied but small pieces); a send due now runs on the writing thread (a delayed one on the
// root's APC pool) and hands the whole pending output to one gathered writeAsync. A transport can be coupled to a peer: what it reads is
// written to the peer with itself as the producer, and when the peer's pending output passes
// its high-water mark the peer pauses this transport's reads until that output has been
// written. When one side disconnects, the other closes once its output is written.
//
// A write may end in a file range (writeFile): where the connection can send a file, the
// pending pieces and the range go to one writeAsync that sends the range from the file;
// elsewhere each send reads up to 16 pooled 4 KiB blocks of the range with one readv and
// sends them behind the pieces as one gathered write. Output written while a range is still
// to go waits behind it. The owner learns after each completion what it carried of the
// range (takeFileRangeOutcome).
//
// Locks: the flush lock before the buffer lock, never the reverse; the read state under a lock
// of its own, which is never held while calling out. The write state changes atomically. The
// send holds the flush lock from its start through the writeAsync call (which never completes
// inline), so no second write can start between the in-flight test and the flag.
#pragma once

#include "util/core/ArBuffer.h"
#include "util/core/ArPtr.h"
#include "util/core/ArSegments.h"
#include "util/net/ArFileRange.h"
#include "util/net/ArGatherBuffer.h"
#include "util/net/ArTransport.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <atomic>
#include <cstdint>

class IAsyncIO;
class DzBufferedTransport;
AR_DECLARE_PTR(DzBufferedTransport);

class DzBufferedTransport : public ArTransport {
public:
    static constexpr uint32_t kDefaultHighWaterMark = 8192;
    // Entries of a pending-output table; the first eight stay free in front.
    static constexpr uint32_t kTableEntries = 128;

    enum WriteState : int32_t { kOpen = 0, kCloseWhenDrained = 1, kClosing = 2, kDetached = 3 };
    enum ReadState : int32_t { kIdle = 0, kReading = 1, kPaused = 2, kPausedReading = 3 };
    // The send schedule: none, an immediate send queued, or a delayed send's event id (>= 0).
    static constexpr int kNoSend = -1;
    static constexpr int kSendQueued = -2;
    // The most of a range one send reads into blocks where the file cannot be sent as it is.
    static constexpr uint32_t kReadBlocks = 16;
    static constexpr uint32_t kReadBlockSize = 4096;
    static constexpr uint32_t kReadRangeBytes = kReadBlocks * kReadBlockSize;
    // A range this short is read into blocks even where the file could be sent as it is: one
    // gathered write of the pieces and a few blocks costs less than a corked write and a sendfile.
    static constexpr uint32_t kSmallRangeBytes = 16384;

    // What a completed write carried of a file range.
    struct FileRangeOutcome {
        // The write carried (a part of) a range; all else is 0 or false when not.
        bool carried = false;
        // The range is over: every byte out, or ended early.
        bool finished = false;
        // It ended before its length: its file ended or could not be read.
        bool shortRange = false;
        // File bytes the write carried.
        uint32_t fileBytes = 0;
    };

    // `owner` serves the connection (not counted; it outlives the transport's connection).
    DzBufferedTransport(IAsyncIO* owner, bool secure);
    ~DzBufferedTransport() override;

    void setHighWaterMark(uint32_t bytes) { m_highWaterMark.store(bytes); }
    // Replaces the peer (null: none). Reads go to the peer's write with this as producer.
    void setPeer(const DzBufferedTransportPtr& peer);

    // Appends the unread bytes of `data` (by block reference) to the pending output; dropped
    // after detach. The first write onto an empty output starts a send when connected; a later
    // one that takes the pending total past the high-water mark pauses `producer`'s reads
    // until the output has drained. Without a producer nothing pauses.
    void write(const ArBuffer& data, DzBufferedTransport* producer);
    // The same for gathered pieces: onto an empty output the pieces are taken over whole,
    // otherwise appended by reference (the caller keeps its own).
    void write(ArGatherBuffer& data, DzBufferedTransport* producer);
    // The unread pieces of `pieces`, then the bytes of `range` (both taken over; either may be
    // empty). False, nothing taken, while an earlier range is still to go (a failed check)
    // or once detached.
    bool writeFile(ArGatherBuffer& pieces, ArFileRange& range);
    // For the owner's onWriteComplete, before this class's: what the write that completed with
    // `bytes` carried of a range. Asked once per completion; a second call answers nothing.
    FileRangeOutcome takeFileRangeOutcome(unsigned bytes);
    void write(const ArBuffer& data) { write(data, nullptr); }
    void write(ArGatherBuffer& data) { write(data, nullptr); }
    // A failed check.
    void notSupported();

    // 0 -> 1 atomically and a flush: 0. Any other state is left alone and returned.
    int closeWhenDrained();
    // With nothing pending (pieces or range) and no write in flight, 1 -> 2 and close (its
    // result, as 0 or 1); otherwise 0. Under the flush lock: a send between taking the output
    // and issuing its write counts as a write in flight.
    int closeIfDrained();
    // 0 -> 2, 1 -> 3 (an outstanding read keeps running).
    void pauseReads();
    // 2 -> 0, 3 -> 1, then a new read when idle (one that cannot be issued closes the
    // connection). Nothing when detached. Between a read completion and the engine's queueRead
    // after it, no read is issued here: that queueRead issues it.
    void resumeReads();
    // Sends when connected and nothing is in flight: at once, here, for a delay of 0; else
    // through the APC pool (none queued yet), or here when the pool refuses. Then closeIfDrained.
    void flush(uint64_t delayMs = 0);

    // ---- ITransport ----
    bool isSecure() override { return m_secure; }
    // The owner's answer for the connection, asked once; false while not connected.
    bool canSendFile() override;
    bool isConnected() override { return m_id.load() != 0; }
    // The owner's graceful close of the id; false when not connected or not finished now.
    bool close() override;
    void setConnectionId(unsigned id) override;
    // flush
    void onConnectionReady() override;
    // Resumes the paused producer, tells the peer to close when drained, drops both, and
    // answers detach.
    bool onDisconnect() override;
    // Id 0, write state 3, the pending output let go; true.
    bool detach() override;
    // 0 -> 1 and the owner's readAsync (its result). Otherwise (paused, or a read outstanding):
    // true while the write state is 0 or 1 (a close when drained waits for the last write,
    // whatever the reads do), false once closing or detached (the engine closes). Ends a read
    // completion (see resumeReads).
    bool queueRead() override;
    // 1 -> 0, 3 -> 2 (a read completion begins), then the peer's write with this as producer.
    void onReadComplete(ArBuffer& data, unsigned bytes) override;
    bool queueWrite() override { return true; }
    // Clears the in-flight flag and flushes.
    void onWriteComplete(unsigned bytes) override;
    // This transport writes through its own buffering: a failed check and false.
    bool writeGather(ArGatherBuffer& data) override;
    bool writeBuffer(const ArBuffer& data) override;
    // A failed check and true.
    bool onSpareEvent() override;
    bool isIdle(int64_t idleSeconds, int timeoutSeconds) override;

    // ---- state, for owners and tests ----
    unsigned getConnectionId() const { return m_id.load(); }
    uint32_t getHighWaterMark() const { return m_highWaterMark.load(); }
    int32_t getWriteState() const { return m_writeState.load(); }
    int32_t getReadState();
    bool isWriteInFlight() const { return m_writeInFlight.load(); }
    // Bytes waiting in the pending output (pieces; a range counts apart).
    uint32_t getPendingBytes();
    // Whether a file range (or the rest of one) is still to go.
    bool hasPendingRange();
    int getSendSchedule();
    // The pool of the pending output's table (null: a plain table, or no table).
    ArSegmentsPool* getPendingTablePool();
    IAsyncIO* getOwner() const { return m_owner; }

private:
    static void sendApc(ArObjectPtr& object, void* argument);
    // The send: the whole pending output to one writeAsync, or, with nothing pending, the
    // paused producer resumed.
    void send();
    // A fresh table for `into`: the owner engine's pool, else a plain one. Under the buffer
    // lock, or for a buffer of the send's own.
    void startPending(ArGatherBuffer& into);
    // Where writes go now: behind the range while one is open. Under the buffer lock.
    ArGatherBuffer& writeTarget() { return m_rangeOpen ? m_afterRange : m_pending; }
    // Pieces or a range still to go. Under the buffer lock.
    bool hasPendingLocked() const
    {
        return m_pending.total() > 0 || m_rangeOpen || m_afterRange.total() > 0;
    }
    // The range is handed over whole: what waited behind it becomes the pending output. Under
    // the buffer lock.
    void closeRangeLocked();
    // Reads up to kReadRangeBytes of `range` into pooled blocks appended to `out` with one
    // readv at the range's offset; the bytes read (0 on an error), `ended` when fewer than
    // asked for came.
    uint32_t readRange(const ArFileRange& range, ArGatherBuffer& out, bool& ended);
    // The body of both writes: nothing once detached; otherwise `append()` adds the bytes to the
    // pending output under the buffer lock, a send follows for the first bytes onto an empty,
    // attached output, and else the producer is paused once past the high-water mark.
    template <class Append> void appendPending(DzBufferedTransport* producer, const Append& append);
    // The read state back after a read that could not be issued.
    void revertRead();

    std::atomic<unsigned> m_id{0};
    IAsyncIO* const m_owner;
    DzBufferedTransportPtr m_peer;
    ArThreadOnlyMutex m_flushLock;
    std::atomic<bool> m_writeInFlight{false};
    const bool m_secure;
    int64_t m_flushDeadline = 0;
    int m_sendSchedule = kNoSend;
    ArThreadOnlyMutex m_bufferLock;
    std::atomic<uint32_t> m_highWaterMark{kDefaultHighWaterMark};
    ArGatherBuffer m_pending;
    // The range behind m_pending, whether one (or its rest) is still to go, and the output
    // written meanwhile. Under the buffer lock.
    ArFileRange m_pendingRange;
    bool m_rangeOpen = false;
    ArGatherBuffer m_afterRange;
    // What the write in flight carries of a range. Under the flush lock.
    struct Flight {
        bool carries = false;
        bool byFile = false;       // the range went to the engine whole
        uint32_t pieceBytes = 0;   // the gathered pieces before the file bytes (byFile)
        uint32_t fileBytes = 0;    // byFile: the range's length; else the bytes read
        bool lastPart = false;     // read: the range is over with this write
        bool shortRead = false;    // read: the file ended early
    } m_flight;
    // The owner's canSendFile answer: -1 not asked yet, 0 or 1.
    std::atomic<int> m_fileSends{-1};
    DzBufferedTransportPtr m_pausedProducer;
    std::atomic<int32_t> m_writeState{kOpen};
    ArThreadOnlyMutex m_readLock;
    int32_t m_readState = kIdle;
    // Between onReadComplete and the engine's queueRead after it. Under the read-state lock.
    bool m_inReadCompletion = false;
};
