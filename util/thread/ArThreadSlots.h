// ArThreadSlots: ten per-thread slots, each a value with an optional clean-up.
//
// The memory pools, the fibers and the mutex family keep their per-thread state here. A
// thread's table is made on its first store and cleaned up by the common thread entry when the
// thread leaves (util/thread/ArThreadEntry.h). The main thread and threads started some other
// way keep their tables, clean-ups unrun, for the life of the process.
//
// Slots are reached only through these out-of-line calls, never through thread_local
// variables: a fiber may move to another thread between two calls, and each call must see the
// table of the thread it runs on at that moment.
//
// Each table belongs to its thread; none of these calls takes a lock. Clean-ups run on the
// thread whose slot they clean and may use the slots themselves.
#pragma once

namespace arslot {

constexpr int kCount = 10;

// Who uses which slot, system-wide (4 and 9 are free).
constexpr int kMessagePoolCache = 0;  // this thread's cache of the message pool
constexpr int kSmallBlockCache = 1;   // caches of the memory pools of small blocks,
constexpr int kLargeBlockCache = 2;   //   large blocks
constexpr int kSegmentTableCache = 3; //   and segment tables
constexpr int kCurrentFiber = 5;      // the fiber switched in on this thread, as IWorker*
constexpr int kThreadFiber = 6;       // this thread's own fiber, no clean-up
constexpr int kWorker = 7;            // this thread's IWorker (util/thread/ArWorkerSlots.h)
constexpr int kLockCount = 8;         // lock tracking; stays empty while tracking is off

} // namespace arslot

using ArThreadSlotCleanup = void (*)(void* value);

struct ArThreadSlotTable;

// The value of slot `index` of the calling thread. Null when the index is outside 0 to 9, when
// the thread has no table (nothing was ever stored, or slots are unavailable), or when the slot
// is empty. Never makes a table.
void* threadSlotGet(int index);

// Stores `value` with `cleanup` (may be null) in slot `index`. When the slot already holds an
// entry, that entry's clean-up runs on its old value first, before the new entry is stored;
// also when the old value is `value` itself. False, with nothing changed and nothing run, when
// the index is outside 0 to 9 or the thread's table cannot be made (slots unavailable, or the
// thread's slots were already cleaned up).
bool threadSlotSet(int index, void* value, ArThreadSlotCleanup cleanup);

// The calling thread's table, made on first use; null when slots are unavailable or the
// thread's slots were already cleaned up.
ArThreadSlotTable* threadSlotTable();

// For the thread's last moments: empties slots 0 to 9 in that order, running each entry's
// clean-up once on its value, then frees the table. A clean-up that stores into a slot again
// is cleaned up after the first round. Afterwards the thread's slots are closed: reads give
// null and stores are refused.
void threadSlotsCleanup();
