// ArWorkerSlots: which worker the calling code runs as, for ArFiberMutex.
//
// A fiber switched in on this thread (slot 5) is the worker; otherwise the thread's own worker
// (slot 7) is. A thread started through the common entry has its ArThread there. Any other
// thread (the main thread, a thread started some other way) gets a WdxThreadMutexDelegate on
// first use, held by its slot with a clean-up that releases it. Such threads never clean up
// their slots, so that delegate lives as long as the process.
#pragma once

class IWorker;

namespace arworkers {

// The fiber switched in on the calling thread, or null.
IWorker* currentFiber();

// The calling thread's worker; creates the thread's WdxThreadMutexDelegate on first use. Never
// null: when the thread's slots are unavailable, the delegate is kept for the thread elsewhere
// and released when the thread ends.
IWorker* threadWorker();

// The calling thread's worker, or null when it has none yet (nothing is created).
IWorker* existingThreadWorker();

// Makes `worker` the calling thread's worker without taking a reference: the caller keeps it
// alive while it is installed. Replacing the thread's own delegate releases it; null goes back
// to a new delegate of the thread's own, made on next use. Does nothing when the thread's slots
// are unavailable.
void setThreadWorker(IWorker* worker);

} // namespace arworkers
