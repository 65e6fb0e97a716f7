// ArWorkerSlots: which worker the calling code runs as, for ArFiberMutex.
//
// A fiber running on this thread is the worker; otherwise the thread's own worker is. Until the
// thread and fiber subsystems keep these in the per-thread slot table, no fiber ever runs, and
// the thread's worker is a WdxThreadMutexDelegate made on first use and released when the
// thread ends (or a worker the thread installed itself).
#pragma once

class IWorker;

namespace arworkers {

// The fiber running on the calling thread, or null.
IWorker* currentFiber();

// The calling thread's worker; creates the thread's WdxThreadMutexDelegate on first use.
IWorker* threadWorker();

// The calling thread's worker, or null when it has none yet (nothing is created).
IWorker* existingThreadWorker();

// Makes `worker` the calling thread's worker without taking a reference: the caller keeps it
// alive while it is installed. Null goes back to the thread's own delegate (made on next use).
void setThreadWorker(IWorker* worker);

} // namespace arworkers
