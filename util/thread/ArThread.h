// ArThread: the thread object of a thread started through the common thread entry.
//
// It is the thread's IWorker (the thread suspends on its wake flag and is resumed by setting
// it) and its entry in the thread registry, and it carries one 64-bit value for the owner's
// use. The delegate part takes its own lock only inside suspend and resume, so an ArThread may
// be destroyed on any thread: a reference from the registry may outlive the thread.
#pragma once

#include "util/core/ArPtr.h"
#include "util/thread/WdxThreadMutexDelegate.h"

#include <atomic>
#include <cstdint>

class ArThread : public WdxThreadMutexDelegate {
public:
    // Stands for the calling thread: its thread id and process id, value 0.
    ArThread();
    // A fresh worker (not woken, nothing to wait for) with the other's ids and value.
    ArThread(const ArThread& other);
    // Copies the ids and the value; this object's waiting state stays its own.
    ArThread& operator=(const ArThread& other);
    ~ArThread() override;

    // KindThread.
    int getKind() const override;

    uint32_t getThreadId() const;
    uint32_t getProcessId() const;

    // The owner's value; any thread may set or read it.
    void setValue(uint64_t value);
    uint64_t getValue() const;

    // Compare the thread ids as unsigned numbers.
    bool operator==(const ArThread& other) const;
    bool operator!=(const ArThread& other) const;
    bool operator<(const ArThread& other) const;
    bool operator>(const ArThread& other) const;

private:
    uint32_t m_threadId;
    uint32_t m_processId;
    std::atomic<uint64_t> m_value;
};

AR_DECLARE_PTR(ArThread);

// Orders thread pointers by the address of the object held (sets and maps of threads).
struct ArThreadPtrLess {
    bool operator()(const ArThreadPtr& a, const ArThreadPtr& b) const;
};
