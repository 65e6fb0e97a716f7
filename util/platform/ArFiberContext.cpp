#include "util/platform/ArFiberContext.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AR_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define AR_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define AR_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define AR_FIBER_TSAN 1
#endif

#if defined(AR_FIBER_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(AR_FIBER_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace arplatform {

struct FiberContext {
    ucontext_t context;
    // The whole mapping (guard page included) of a fiber context; null for a thread context.
    void* mapping;
    size_t mappingBytes;
    // The usable stack: [stackLow, stackLow + stackBytes). For a thread context, the thread's
    // own stack as the thread library reports it (known to the sanitizers, never freed here).
    void* stackLow;
    size_t stackBytes;
    bool ownStack;
    // AddressSanitizer's fake stack of this context while it is switched out.
    void* fakeStack;
    // ThreadSanitizer's context; for a thread context the thread's own.
    void* tsanFiber;
};

namespace {

std::atomic<bool> g_stackFails{false};

// Read and written only through the out-of-line accessors below, so no caller keeps a
// thread-local address across a switch.
thread_local FiberContext* t_current = nullptr;

size_t pageBytes()
{
    static const size_t bytes = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(4096);
    }();
    return bytes;
}

// The calling thread's stack bounds; false when the thread library cannot tell.
bool ownStackBounds(void** low, size_t* bytes)
{
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0)
        return false;
    const bool ok = ::pthread_attr_getstack(&attr, low, bytes) == 0;
    ::pthread_attr_destroy(&attr);
    return ok;
}

void beginSwitch([[maybe_unused]] FiberContext* from, [[maybe_unused]] FiberContext* to)
{
#if defined(AR_FIBER_ASAN)
    __sanitizer_start_switch_fiber(&from->fakeStack, to->stackLow, to->stackBytes);
#endif
#if defined(AR_FIBER_TSAN)
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
}

void endSwitch([[maybe_unused]] FiberContext* back)
{
#if defined(AR_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(back->fakeStack, nullptr, nullptr);
#endif
}

} // namespace

FiberContext* newThreadContext()
{
    FiberContext* context = new (std::nothrow) FiberContext{};
    if (context == nullptr)
        return nullptr;
    if (!ownStackBounds(&context->stackLow, &context->stackBytes)) {
        delete context;
        return nullptr;
    }
#if defined(AR_FIBER_TSAN)
    context->tsanFiber = __tsan_get_current_fiber();
#endif
    return context;
}

FiberContext* newFiberContext(size_t stackBytes, FiberEntry entry)
{
    if (entry == nullptr || g_stackFails.load(std::memory_order_relaxed))
        return nullptr;
    const size_t page = pageBytes();
    if (stackBytes > SIZE_MAX / 2)
        return nullptr;
    const size_t usable = stackBytes == 0 ? page : (stackBytes + page - 1) / page * page;
    const size_t total = usable + page;

    FiberContext* context = new (std::nothrow) FiberContext{};
    if (context == nullptr)
        return nullptr;
    void* mapping =
        ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        delete context;
        return nullptr;
    }
    // Stacks grow down: the guard is the lowest page.
    if (::mprotect(mapping, page, PROT_NONE) != 0 || ::getcontext(&context->context) != 0) {
        ::munmap(mapping, total);
        delete context;
        return nullptr;
    }
    context->mapping = mapping;
    context->mappingBytes = total;
    context->stackLow = static_cast<char*>(mapping) + page;
    context->stackBytes = usable;
    context->ownStack = true;
    context->context.uc_stack.ss_sp = context->stackLow;
    context->context.uc_stack.ss_size = usable;
    context->context.uc_link = nullptr;
    ::makecontext(&context->context, entry, 0);
#if defined(AR_FIBER_TSAN)
    context->tsanFiber = __tsan_create_fiber(0);
#endif
    return context;
}

void deleteContext(FiberContext* context)
{
    if (context == nullptr)
        return;
    if (context->ownStack) {
#if defined(AR_FIBER_ASAN)
        // Frames left on a stack that is never unwound keep their poisoned red zones; the
        // memory may be mapped again for anything.
        ASAN_UNPOISON_MEMORY_REGION(context->stackLow, context->stackBytes);
#endif
#if defined(AR_FIBER_TSAN)
        __tsan_destroy_fiber(context->tsanFiber);
#endif
        ::munmap(context->mapping, context->mappingBytes);
    }
    delete context;
}

__attribute__((noinline)) FiberContext* currentContext()
{
    return t_current;
}

__attribute__((noinline)) void setCurrentContext(FiberContext* context)
{
    t_current = context;
}

__attribute__((noinline)) void switchTo(FiberContext* to)
{
    FiberContext* from = currentContext();
    setCurrentContext(to);
    beginSwitch(from, to);
    ::swapcontext(&from->context, &to->context);
    // Possibly on another thread now: only `from` (a value on this stack) is used from here.
    endSwitch(from);
}

__attribute__((noinline)) void enteredFiber()
{
#if defined(AR_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
}

size_t stackSize(const FiberContext* context)
{
    return context != nullptr && context->ownStack ? context->stackBytes : 0;
}

void setFiberStackFailsForTest(bool fail)
{
    g_stackFails.store(fail, std::memory_order_relaxed);
}

} // namespace arplatform
