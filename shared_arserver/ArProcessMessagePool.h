// ArProcessMessagePool: the one message pool of the process, for ArMessagePtr() and clone.
//
// The service root makes the pool at start-up (QrvConfUtils::createMessagePool) and installs
// it here once; until then, and when the configuration makes none, messages are unpooled. The
// root answers its getMessagePool with get() and runs collect() from the memory-pool job.
//
// Thread-safe: the pointer is an atomic, read without a lock by every allocation. The pool
// is never uninstalled while the process runs (messages keep a pointer to it).
#pragma once

#include "shared_arserver/ArMessage.h"

class ArProcessMessagePool {
public:
    // Installs `pool` (null allowed: nothing to install). True the first time; a later call
    // is a failed check and changes nothing.
    static bool install(ArMessagePool* pool);

    // The installed pool, null when there is none.
    static ArMessagePool* get();

    // The periodic collection of the installed pool; nothing without one.
    static void collect();

    // Test seam: stores `pool` (null: none) whatever was installed, and answers the previous
    // one. The caller keeps every pool alive while messages of it exist.
    static ArMessagePool* replaceForTest(ArMessagePool* pool);
};
