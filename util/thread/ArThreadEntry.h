// ArThreadEntry: starting threads, and the common entry every started thread runs in.
//
// A thread started with arCreateThread gets its ArThread (its IWorker, in slot 7) and is
// registered under its argument, runs the procedure, and on the way out leaves the registry,
// converts its fiber back to a plain thread and runs its slot clean-ups, in that order. Its
// own program exceptions (ArThrowable) and standard exceptions that escape the procedure are
// reported as an error event and the thread leaves normally; anything else thrown ends the
// process, as it would on any thread. A thread that ends through pthread_exit also leaves
// through the same steps.
#pragma once

#include "util/thread/ArThread.h"

#include <cstdint>

// A thread procedure: takes the argument given to arCreateThread, returns an exit code.
using ArThreadProc = int32_t (*)(void* argument);

// Starts a detached thread that runs `procedure(argument)` inside the common entry; `argument`
// is also the thread's owner in the registry. `flag` is kept with the thread and not read
// (callers pass 0 or 1). Returns the new thread's id (gettid), or 0 when no thread was started
// (a null procedure is also reported as a failed check); nothing is left behind then.
uint32_t arCreateThread(void* unused, ArThreadProc procedure, void* argument, int flag);

// Makes `thread` the calling thread's IWorker (slot 7, no reference and no clean-up: the
// caller keeps the object alive while the slot holds it). False when the thread's slots are
// unavailable.
bool arInitThread(const ArThreadPtr& thread);

// How many threads are inside a procedure started through the common entry right now.
int arRunningThreadCount();

// Turns the calling thread's own fiber back into the thread before its slots are cleaned up.
// Installed by the fiber layer; until then the entry has nothing to convert.
using ArFiberToThreadHook = bool (*)();
void arSetFiberToThreadHook(ArFiberToThreadHook hook);
ArFiberToThreadHook arFiberToThreadHook();
