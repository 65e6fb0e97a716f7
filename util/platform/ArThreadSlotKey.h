// ArThreadSlotKey: the one process-wide thread-specific key that holds each thread's slot
// table.
//
// The key is created during static initialisation, before main and before any other thread
// can exist, so no caller ever races its creation. It has no destructor: a thread's table is
// cleaned up only by the code that started the thread. A key that could not be created makes
// every thread's slots unavailable.
#pragma once

namespace arplatform {

// True when the key exists (and no test refuses it).
bool slotKeyAvailable();

// The calling thread's value of the key; null when it has none or the key is unavailable.
void* slotKeyGet();

// Stores the calling thread's value; false when the key is unavailable or the store failed.
bool slotKeySet(void* value);

// Test hook: while refused, the key behaves as one that could not be created.
void setSlotKeyRefusedForTest(bool refused);

} // namespace arplatform
