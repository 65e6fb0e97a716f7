// ArPlatformThread: the Linux calls behind thread creation, process ids and sleeping.
//
// Threads are detached pthreads on glibc's default stack; nobody joins them. Every sleep and
// yield of the thread utilities passes through sleepMilliseconds, so a test can watch the
// requested times without measuring clocks.
#pragma once

#include <cstdint>

namespace arplatform {

using ThreadBody = void (*)(void* arg);

// Starts a detached thread that runs body(arg) and returns its kernel thread id (gettid).
// Waits until the new thread has published its id, so the id is known to be that thread's
// when this returns; body may already be running by then. On failure no thread exists, body
// never runs, 0 is returned and errno holds the reason.
uint32_t startThread(ThreadBody body, void* arg);

// The calling process's id.
uint32_t currentProcessId();

// Sleeps `milliseconds` on the monotonic clock, going back to sleep after a signal handler
// interrupts it, so the whole time passes. 0 or less only yields the processor (sched_yield).
void sleepMilliseconds(int64_t milliseconds);

// Test hooks. While failing, startThread creates nothing and fails with EAGAIN.
void setThreadStartFailsForTest(bool fail);

// The observer sees every requested time of sleepMilliseconds before the sleep starts and
// answers whether the sleep (or yield) still happens (null: no observer). Returns the previous
// observer.
using SleepObserver = bool (*)(int64_t milliseconds);
SleepObserver setSleepObserverForTest(SleepObserver observer);

} // namespace arplatform
