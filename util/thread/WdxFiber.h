// WdxFiber: a unit of work with its own small stack that stops in the middle of its code
// (suspend) and continues later, possibly on another thread (run, execute, resume).
//
// A fiber is the IWorker of the code on its stack, so an ArFiberMutex parks a waiting fiber
// without blocking the thread under it. The thread that switches a fiber in (start, run,
// execute) is its host for that turn: it holds the fiber's lock for the whole turn, from
// before the switch until its own switch back has returned, so a second thread that runs the
// same fiber waits for the turn to end and never continues a half-saved context. While
// switched in, the fiber is in slot 5 of its thread (with a reference); the slot's previous
// fiber (when a fiber runs another one) is put back afterwards.
//
// Rules for code that runs on a fiber, because it may continue on another thread after any
// suspend: reach per-thread state only through out-of-line calls (the slots, arCurrentThreadId),
// never keep a thread_local address or errno across a suspend, hold no ArThreadOnlyMutex (or
// anything else owned by a thread) across one, and never suspend inside a catch handler. A
// C++ exception never leaves a fiber: the entry catches ArThrowable and std::exception,
// reports them and the fiber is finished; any other exception ends the process.
//
// Held through WdxFiberPtr. Destroying a suspended fiber frees its stack without unwinding it
// (nothing on that stack is destroyed), so a fiber's owner lets it park where nothing it owns
// is live, as the pooled fibers do at the top of their loop.
#pragma once

#include "util/core/ArPtr.h"
#include "util/thread/ArThreadOnlyMutex.h"
#include "util/thread/IWorker.h"

#include <atomic>
#include <cstdint>

namespace arplatform {
struct FiberContext;
}

class WdxFiber : public IWorker {
public:
    using Routine = void (*)(void* arg);
    using Callback = void (*)(void* data);

    // No stack yet; state 0; liveFiberCount + 1.
    WdxFiber();
    // liveFiberCount - 1; frees the stack. Destroying the fiber that runs right now is a failed
    // check, and its stack is then left mapped (it is in use).
    ~WdxFiber() override;
    WdxFiber(const WdxFiber&) = delete;
    WdxFiber& operator=(const WdxFiber&) = delete;

    // State 0, no wait target. The routine and the callback stay.
    void reset();

    // Makes the stack (`reserveSize` bytes rounded up to pages, plus the guard page;
    // `commitSize` is kept for the settings and not used) and runs `routine(arg)` on it, on
    // the calling thread, until its first suspend. True when the stack exists. False without
    // running anything when the stack cannot be made, when the fiber was started before, or
    // when the calling thread cannot run fibers. The routine finds its fiber through current().
    bool start(int commitSize, int reserveSize, Routine routine, void* arg);
    // The same with fiberStackCommitSize and fiberStackReserveSize.
    bool start(Routine routine, void* arg);

    // Under the fiber's lock stores the callback and its data, then runs the fiber as run does.
    // This is how work is handed to a pooled fiber.
    void execute(Callback callback, void* data);

    // KindFiber.
    int getKind() const override;

    // On the fiber itself: switches back to the thread that switched it in; returns true when
    // some thread switches it in again. Does nothing (true) when the fiber has no host yet or
    // the calling thread runs no fibers; called from anywhere but the fiber's own stack it is a
    // failed check and returns false.
    bool suspend() override;

    // Takes over one reference the caller added for this (ArFiberMutex adds it in its wait) and
    // has the fiber run again elsewhere: on the resume pool while it is switched on, otherwise
    // on a thread started for that run. The run releases the reference. When neither can take
    // it: the reference is released, an error event is reported and the result is false.
    bool resume() override;

    // Continues the fiber on the calling thread until it suspends again. Returns at once when
    // the fiber was never started, has finished, or the calling thread cannot run fibers.
    void run() override;

    // Inspection only.
    void setState(int state) override;
    void setWaitTarget(void* target) override;
    int getState() const;
    void* getWaitTarget() const;

    Routine getRoutine() const;
    Callback getCallback() const;
    void* getCallbackData() const;

    // True once the routine has returned (or thrown); such a fiber never runs again.
    bool isFinished() const;

    // The fiber switched in on the calling thread (slot 5), or null.
    static WdxFiber* current();

private:
    // One turn on the calling thread; the caller holds m_lock.
    void takeTurn();
    bool bind(IWorker** previous);
    void unbind(IWorker* previous);
    void runRoutine();
    static void entry();

    mutable ArThreadOnlyMutex m_lock; // held by the host for a whole turn
    // The context that switched this fiber in last, and the fiber's own one. Written by the
    // host under m_lock before the switch; the fiber reads them during its turn.
    arplatform::FiberContext* m_host;
    arplatform::FiberContext* m_context;
    Routine m_routine;
    void* m_arg;
    Callback m_callback;
    void* m_callbackData;
    bool m_finished;                 // written by the fiber during a turn, read under m_lock
    std::atomic<bool> m_inTurn;      // between a host's switch in and its switch back
    std::atomic<int> m_state;        // inspection only
    std::atomic<void*> m_waitTarget; // inspection only
};

AR_DECLARE_PTR(WdxFiber);

// Makes the calling thread able to run fibers: its own context, in slot 6, made on first use.
// True when the thread has one (also from an earlier call), false when it cannot be made.
bool convertThreadToFiber();

// Frees the calling thread's own context at thread exit (the common thread entry calls it).
// True when there was nothing to free or it was freed; slot 6 keeps its old value, so a second
// call frees nothing and answers false, and the thread runs no fibers any more.
bool convertFiberToThread();
