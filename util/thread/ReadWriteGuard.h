// ReadWriteGuard: holds a ReadWriteLock for the guard's scope, as a reader or as the writer.
#pragma once

#include "util/thread/ReadWriteLock.h"

namespace wdx::util {

class ReadWriteGuard {
public:
    static constexpr int Read = 0;
    static constexpr int Write = 1;

    // Read takes a read lock, Write the write lock; any other mode takes nothing.
    ReadWriteGuard(ReadWriteLock& lock, int mode);
    // Gives up what the constructor took.
    ~ReadWriteGuard();
    ReadWriteGuard(const ReadWriteGuard&) = delete;
    ReadWriteGuard& operator=(const ReadWriteGuard&) = delete;

private:
    ReadWriteLock* m_lock;
    int m_mode;
};

} // namespace wdx::util
