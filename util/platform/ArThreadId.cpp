#include "util/platform/ArThreadId.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

thread_local int32_t t_threadId = 0;

// fork copies the forking thread's cache into the child, which has an id of its own.
void forgetIdInChild()
{
    t_threadId = 0;
}

const int g_atforkRegistered = pthread_atfork(nullptr, nullptr, &forgetIdInChild);

} // namespace

int32_t arCurrentThreadId()
{
    (void)g_atforkRegistered;
    if (t_threadId == 0)
        t_threadId = static_cast<int32_t>(::gettid());
    return t_threadId;
}
