// WdxFiberGlobals: the process-wide fiber settings and the pools the fibers use.
//
// The server root sets them once during start-up, before the first fiber is made: the stack
// sizes, then the fiber pool, then the resume pool before the switch that enables it. Every
// other user only reads them. Tests play the root with their own counter and pools.
#pragma once

#include <atomic>
#include <cstdint>

class ArThreadPool;
class WdxFiberPool;

// Whether connections run their callbacks on fibers (the Server.xml "Fibers" switch); on
// unless the root turns it off. The socket engine reads it.
extern std::atomic<bool> fibersEnabled;

// Bytes of stack committed for a fiber made through the pool; kept for the root's settings,
// the stack is mapped lazily by the kernel anyway.
extern int32_t fiberStackCommitSize;
// Bytes of stack a fiber made through the pool gets (whole pages, plus the guard page).
extern int32_t fiberStackReserveSize;
// Every WdxFiber that exists, pooled or not.
extern std::atomic<int32_t> liveFiberCount;
// The process fiber pool; null while fibers are off.
extern std::atomic<WdxFiberPool*> fiberPool;
// The thread pool that resumed fibers run on ...
extern std::atomic<ArThreadPool*> fiberResumePool;
// ... while this points to a counter that is not 0 (the root's running counter).
extern std::atomic<std::atomic<int32_t>*> fiberResumeSwitch;
