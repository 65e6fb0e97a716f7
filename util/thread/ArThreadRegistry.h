// ArThreadRegistry: the process-wide registry of the threads started through the common entry,
// grouped by owner (the argument each thread was started with).
//
// Every operation takes the registry's one lock once. The registry and its lock are made on
// first use and never destroyed, so threads may still register and leave while the process
// exits. A registered thread is held by the registry until it is unregistered.
#pragma once

#include "util/thread/ArThread.h"

#include <cstdint>
#include <set>

using ArThreadSet = std::set<ArThreadPtr, ArThreadPtrLess>;

// Registers `thread` (not null) under `owner`. A thread already registered is moved to
// `owner`; a thread registered under `owner` with the same thread id is replaced (and leaves
// the registry).
void arRegisterThread(const ArThreadPtr& thread, void* owner);

// Removes `thread` from the registry, and its owner too when it was that owner's last thread.
// A thread that is not registered is ignored.
void arUnregisterThread(const ArThreadPtr& thread);

// Sets the value of the registered thread with id `threadId` (owners searched in key order,
// the first match wins). An unknown id changes nothing.
void arSetThreadValue(uint32_t threadId, uint64_t value);

// Adds to `out` every registered thread of `owner`, or of every owner when `owner` is null.
void arGetThreads(ArThreadSet& out, void* owner);

// True while `owner` has at least one registered thread.
bool arIsThreadOwner(void* owner);
