// ArCrossProcessOrder: tells the race detector about ordering it cannot see.
//
// Two threads of this process may pass data through shared memory with another process in
// between: one releases a shared lock, the other process takes it, changes the data and
// releases another shared lock, which the second thread then takes. The race detector sees
// only this process's side, so every shared lock or event counts as ordered after every
// earlier release of any of them. Without ThreadSanitizer both calls do nothing.
#pragma once

namespace arplatform {

// After a shared lock was taken or an event passed.
void crossProcessAcquire();
// Before a shared lock is given up or an event set.
void crossProcessRelease();

} // namespace arplatform
