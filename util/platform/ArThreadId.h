// ArThreadId: the calling thread's id, as the kernel numbers threads.
//
// Thread ids are what lock owners, thread registries and diagnostics compare. The id is read
// once per thread and kept; a forked child reads its own id afresh.
#pragma once

#include <cstdint>

// The calling thread's id (gettid), never 0. Not inline on purpose: the cached value lives in
// thread-local storage, and a fiber that moves between threads must not reuse a thread-local
// address computed on the previous thread.
int32_t arCurrentThreadId();
