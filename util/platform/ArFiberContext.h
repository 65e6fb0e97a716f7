// ArFiberContext: execution contexts that one thread switches between, and that may continue
// on another thread, on ucontext with mmap'd stacks.
//
// A thread context stands for a thread's own stack; a fiber context has a stack of its own with
// a PROT_NONE guard page at its low end, so running off the stack is a SIGSEGV and never a
// silent overwrite. Every switch saves the general registers, the stack, MXCSR, the x87 control
// word and the signal mask of the context left, and restores those of the context entered; a
// thread that runs fibers therefore keeps the process's one signal mask. Switches are annotated
// for AddressSanitizer and ThreadSanitizer when the build uses them.
//
// Each thread keeps a pointer to the context it runs right now (null until it starts running
// contexts). It is read and written only through these out-of-line calls, never cached across
// a switch, because the code after a switch may run on another thread.
#pragma once

#include <cstddef>

namespace arplatform {

struct FiberContext;

// What a fiber context runs when it is first switched to. It must never return: when it has
// nothing left to do, it switches away for good.
using FiberEntry = void (*)();

// A context for the calling thread's own stack; null when it cannot be made. Not made current.
FiberContext* newThreadContext();

// A context that runs `entry` on a new stack of `stackBytes` (rounded up to whole pages, at
// least one) plus the guard page. Null when the stack cannot be mapped (or a test refuses it).
FiberContext* newFiberContext(size_t stackBytes, FiberEntry entry);

// Frees a context that no thread runs right now; a suspended fiber context's stack is unmapped
// without unwinding it. Null is ignored.
void deleteContext(FiberContext* context);

// The calling thread's current context, or null.
FiberContext* currentContext();
void setCurrentContext(FiberContext* context);

// Makes `to` the calling thread's current context and continues it; the context left is the
// calling thread's current one, which must not be null or `to`. Returns when some thread
// switches back to the context left (possibly another thread).
void switchTo(FiberContext* to);

// Called first thing by a fiber entry, on the new stack, to finish the switch that started it.
void enteredFiber();

// Usable bytes of a fiber context's stack (0 for a thread context).
size_t stackSize(const FiberContext* context);

// Test hook: while set, newFiberContext fails as if the stack could not be mapped.
void setFiberStackFailsForTest(bool fail);

} // namespace arplatform
