/*
 * Under ThreadSanitizer both calls name one global byte as their sync object; otherwise they are
 * empty.
 */
#include "util/platform/ArCrossProcessOrder.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define AR_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define AR_UNDER_TSAN 1
#endif

#ifdef AR_UNDER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace arplatform {

#ifdef AR_UNDER_TSAN
namespace {
// Only its address is used; the byte's value is never read or written.
char g_crossProcess;
} // namespace

void crossProcessAcquire()
{
    __tsan_acquire(&g_crossProcess);
}

void crossProcessRelease()
{
    __tsan_release(&g_crossProcess);
}
#else
void crossProcessAcquire() {}
void crossProcessRelease() {}
#endif

} // namespace arplatform
