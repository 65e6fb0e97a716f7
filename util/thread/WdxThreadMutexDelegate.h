// WdxThreadMutexDelegate: the IWorker of a plain thread.
//
// The thread suspends on a wake flag guarded by the delegate's own lock and is woken by
// setting the flag and signalling. The own lock is taken only inside suspend and resume, so a
// resume that comes before the suspend is kept, a wake-up is never lost, and the object may be
// destroyed on any thread once nobody suspends or resumes it.
#pragma once

#include "util/thread/ArConditionSignal.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/IWorker.h"

#include <atomic>

class WdxThreadMutexDelegate : public IWorker {
public:
    // Not woken, no wait target.
    WdxThreadMutexDelegate();
    // A fresh delegate (own lock, signal, flag); nothing of the source's waiting state is copied.
    WdxThreadMutexDelegate(const WdxThreadMutexDelegate& other);
    // Keeps this delegate's waiting state; there is nothing else to copy.
    WdxThreadMutexDelegate& operator=(const WdxThreadMutexDelegate& other);
    ~WdxThreadMutexDelegate() override;

    // KindThreadDelegate. Derived thread objects answer their own kind.
    int getKind() const override;

    // On the thread this delegate stands for: waits until the wake flag is set, then clears
    // it; true. Returns at once when a resume came first.
    bool suspend() override;

    // From any thread: sets the wake flag and signals; true.
    bool resume() override;

    // The same as resume.
    void run() override;

    // Does nothing.
    void setState(int state) override;

    void setWaitTarget(void* target) override;
    void* getWaitTarget() const;

private:
    ArThreadOnlyMutex m_lock; // guards m_woken
    ArConditionSignal m_wake;
    bool m_woken;
    std::atomic<void*> m_waitTarget;
};
