// ReadWriteLock: many readers or one writer, writers first.
//
// A new reader waits as soon as one writer waits, so a stream of readers cannot starve a
// writer. When a writer leaves and no other writer waits, every reader waiting at that moment
// gets through: each reader that passes wakes the next. Not recursive and not owner-checked:
// every unlock pairs with a lock of the same kind. Non-copyable.
#pragma once

#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"

#include <cstdint>

namespace wdx::util {

class ReadWriteLock {
public:
    // No readers, no writer.
    ReadWriteLock();
    virtual ~ReadWriteLock();
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    // Blocks while a writer holds the lock or waits for it, then holds a share.
    void readLock();
    // Gives a share up; the last reader out lets a waiting writer in.
    void readUnlock();
    // Blocks until no reader and no other writer holds the lock, then holds it alone.
    void writeLock();
    // Gives the lock up: to the next waiting writer, else to every waiting reader.
    void writeUnlock();

    // Inspection, each read under the lock.
    int32_t getActiveReaders() const;
    int32_t getWaitingReaders() const;
    int32_t getWaitingWriters() const;
    bool isWriterActive() const;

private:
    mutable ArThreadOnlyMutex m_lock; // guards the counters
    ArConditionSignal m_readersSignal;
    ArConditionSignal m_writersSignal;
    int32_t m_activeReaders;
    int32_t m_waitingReaders;
    int32_t m_waitingWriters;
    bool m_writerActive;
};

} // namespace wdx::util
